// The other servers of a job's file (mirrors) and the digest the whole
// file must have: what the host gave for the downloader's jobs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wide.h"

namespace vantrel {

class Downloader;

// The digest the finished file must have before it is put in place.
struct ExpectedDigest {
    std::string algorithm;  // a name of digestBytes()'s table; "" for none
    std::string hex;        // lower case
};

// Set between jobs (Downloader::idle()), read without a lock by the job's
// threads.
struct SourceSet {
    // URLs of the same file beside the one of CD_SetBasicInfo, in the order
    // added.
    std::vector<std::string> mirrors;
    ExpectedDigest digest;
};

// The bytes of a digest of `algorithm` (case-insensitive; "sha-1" too), 0
// for one the library does not take or the system cannot compute.
int digestBytes(const std::string& algorithm);

// Sets the job's expected digest; null or "" algorithm clears it. False,
// nothing changed, when the algorithm is unknown, `hex` is not its length
// in hex digits, or a job runs.
bool setExpectedDigest(Downloader& d, const char* algorithm, const char* hex);

// With an expected digest: CD_OK when the finished temporary file has it.
// A file that does not is renamed to the local path + ".bad" (replacing an
// older one) with its saved job removed, and the result is
// CD_START_CHECKSUM_MISMATCH; one that cannot be read gives
// CD_START_FINISH_FAILED with the work files kept. Without one: CD_OK.
std::int32_t checkFinishedDigest(Downloader& d);
// A file standing at the local path counts as the finished download: it has
// the expected digest, or none was given.
bool existingFileMatches(const Downloader& d, const WideString& finalPath);

// Adds a mirror URL (false for null or "", or while a job runs), and clears
// them all.
bool addMirror(Downloader& d, const char* url);
void clearMirrors(Downloader& d);

}  // namespace vantrel
