// Which certificate authorities the library's TLS connections trust.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace vantrel {

// The process-wide CA file (CD_SetCaFile): a PEM bundle that replaces the
// system's store, or empty for the system's store. The text is copied.
void setCaFile(const char* pemPath);
std::string caFile();

// Points `curl` at `pemPath` when it is not empty; the system's store (as
// libcurl is built to find it) otherwise. Peer verification is never touched.
CURLcode applyCaFile(CURL* curl, const std::string& pemPath);

// The trusted certificates of one job, read once, at its first TLS
// connection, and given to every connection of the job: parsing a whole
// bundle per connection costs milliseconds of CPU each, and OpenSSL 3's
// decoders serialise on global locks when many connections parse at once.
class CaStore {
public:
    // `pemPath` as for applyCaFile.
    explicit CaStore(std::string pemPath);
    ~CaStore();
    CaStore(const CaStore&) = delete;
    CaStore& operator=(const CaStore&) = delete;

    // Makes `curl`'s TLS connections verify against this store alone. False
    // when libcurl's TLS library cannot take a store from the outside (the
    // handle then stays as it was, and the caller uses applyCaFile).
    bool attach(CURL* curl);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
