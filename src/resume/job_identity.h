// The identity of a job: what says that a saved job and the remote file of
// a new length request are one and the same file.
#pragma once

#include <optional>
#include <string>

#include "platform/wide.h"

namespace vantrel {

struct JobIdentity {
    std::string url;
    std::string etag;          // a strong entity tag, with its quotes; or empty
    std::string lastModified;  // as the server sent it; or empty
};

// True when `saved` and `now` may name the same file: the same URL and,
// where either side has a validator, the same one (the entity tag when
// either has one, else the date).
bool sameFile(const JobIdentity& saved, const JobIdentity& now);

// The identity file beside the resume file, local path + ".id": a version
// line, then one "name value" line each. Written like the resume file (a
// sibling renamed over it). False when it cannot be written, or when a
// value holds a line break (such a job has no identity).
bool saveJobIdentity(const WideString& tempPath, const JobIdentity& identity);
// Nothing when there is none, or it is not one we wrote.
std::optional<JobIdentity> loadJobIdentity(const WideString& tempPath);

WideString makeIdentityPath(const WideString& tempPath);

// The URL as an identity keeps it: without the password of its user info,
// which has no place in a file left on disk. A URL that libcurl cannot parse
// is kept as it is.
std::string identityUrl(const std::string& url);

}  // namespace vantrel
