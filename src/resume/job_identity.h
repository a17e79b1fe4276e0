// The identity of a job: what says that a saved job and the remote file of
// a new length request are one and the same file.
#pragma once

#include <cstddef>
#include <string>

#include "platform/wide.h"

namespace vantrel {

// The URL is kept in two halves, so that no secret of it stands in the
// clear in a file left on disk (a pre-signed URL carries its token in the
// query, user info may hold a name and a password): `url` is the URL
// without user info, query and fragment; `urlDigest` tells other user
// names, queries and fragments apart, and `pathDigest` other user names
// alone.
struct JobIdentity {
    std::string url;           // the URL without user info, query and fragment
    std::string urlDigest;     // hex SHA-256 of the whole URL without its password
    std::string etag;          // the entity tag as sent (quotes, W/ of a weak one); or empty
    std::string lastModified;  // as the server sent it; or empty
    // hex SHA-256 of the URL without its password, query and fragment; empty
    // in identities saved before it was kept
    std::string pathDigest;
};

// The identity of a job for `url`, without validators. A URL that libcurl
// cannot parse keeps no plain half: the digest alone tells it apart. A
// password is left out of both halves: another password for the same user
// fetches the same file.
JobIdentity urlIdentity(const std::string& url);

// True when both identities are of one URL. An empty digest (one that
// could not be computed) matches none.
bool sameUrl(const JobIdentity& saved, const JobIdentity& now);

// True when `saved` and `now` may name the same file: the same URL and,
// where either side has a validator, the same one (the entity tag when
// either has one, weak or strong, compared without its W/; else the date).
bool sameFile(const JobIdentity& saved, const JobIdentity& now);
// The same URL, and the same Last-Modified on both sides (not empty),
// whatever the ETags: the rule of a job of several servers, whose ETags are
// not comparable.
bool sameFileByDate(const JobIdentity& saved, const JobIdentity& now);

// The one difference of URL that a saved job survives: another query (or
// fragment, which is never sent). A pre-signed or tokenised link gets a new
// query each time it is handed out, and that is when a cut download needs
// to go on. It is taken for the same file only when a validator that the
// query cannot have chosen says so: the same strong ETag, or, where neither
// side has an ETag, the same Last-Modified (the caller also requires the
// same length). Another scheme, host, port, path or user name is another
// file; so is another query with no such validator (a query may pick the
// file, as in "get?id=2").
bool sameFileUnderAnotherQuery(const JobIdentity& saved, const JobIdentity& now);

// How an identity file is written: `Replace`, like the resume file (a
// sibling renamed over it); `New`, at its own name, for a fresh plan whose
// resume file and identity are gone: a write cut short leaves an identity
// without a resume file (which the next start deletes) or, when the resume
// file follows, one that cannot be read (which plans afresh).
enum class IdentityWrite { Replace, New };
// The identity file beside the resume file, local path + ".id": a version
// line, then one "name value" line each. False when it cannot be written,
// or when a value holds a line break (such a job has no identity).
bool saveJobIdentity(const WideString& tempPath, const JobIdentity& identity,
                     IdentityWrite how = IdentityWrite::Replace);

// What stands at the identity path of a saved job.
enum class SavedIdentityState {
    Absent,      // no file: a job saved before identity files existed
    Unreadable,  // a file that cannot be opened or is not whole (cut,
                 // garbled, over kMaxIdentityBytes, another version)
    Read,
};
struct SavedIdentity {
    SavedIdentityState state = SavedIdentityState::Absent;
    JobIdentity identity;  // when Read
};
// An identity file holds a URL and two validators: far less than this.
constexpr std::size_t kMaxIdentityBytes = 64 * 1024;
// Reads the identity file as saveJobIdentity writes it (or as the version
// before wrote it, without the path digest), and nothing else: the version
// line, the lines of the fields in their order, each ending with its line
// break, and no more.
SavedIdentity loadJobIdentity(const WideString& tempPath);

WideString makeIdentityPath(const WideString& tempPath);

}  // namespace vantrel
