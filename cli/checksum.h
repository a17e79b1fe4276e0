// The digest of a local file, for --checksum (OpenSSL's EVP interface; the
// system's own hashes where the build has no OpenSSL).
#ifndef VANTREL_CLI_CHECKSUM_H
#define VANTREL_CLI_CHECKSUM_H

#include <string>

namespace vget {

struct DigestResult {
  bool ok = false;
  std::string hex;    // when ok: lower case
  std::string error;  // when !ok: the system's or OpenSSL's reason
};

// This build computes `algorithm`, one of the names of the checksum table.
bool checksum_available(const std::string& algorithm);

// Reads the whole file at `path` and digests it with `algorithm`, one of
// the names of the checksum table (cli_util.h).
DigestResult file_digest(const std::string& path, const std::string& algorithm);

}  // namespace vget

#endif  // VANTREL_CLI_CHECKSUM_H
