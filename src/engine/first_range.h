// The length request of a fresh job as a GET for the first bytes of the
// file (CD_UseRangedLengthRequest): one request learns the length and brings
// the start of the first segment, so that a small file is complete after it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/range_answer.h"
#include "platform/memory.h"

namespace vantrel {

class Downloader;
namespace platform {
class File;
}

// A file of up to this much comes whole with the length request, and its
// body waits in memory only until the plan exists. The length request made
// ahead of a job asks for no more than this.
constexpr std::int64_t kFirstRangeMax = 1024 * 1024;

// What the ranged length request brought of the file, kept in the
// downloader from the length request to the fresh plan (the host's thread
// alone touches it).
struct FirstBytes {
    platform::Block bytes;   // the file's bytes from 0
    bool wholeFile = false;  // a 200: the server ignores ranges
};

// The length request's transfer of a file longer than kFirstRangeMax,
// paused at the first byte of its body, with the connection it runs on: the
// worker of the first segment goes on with it (see FirstRange). Kept in the
// downloader from the length request to the first pass (the host's thread
// alone touches it until then).
struct HeldTransfer {
    HeldTransfer() = default;
    HeldTransfer(const HeldTransfer&) = delete;
    HeldTransfer& operator=(const HeldTransfer&) = delete;
    // A transfer that no worker took is ended, with its connection.
    ~HeldTransfer();
    CURL* curl = nullptr;  // null once a worker owns the handle
    // The length request's header lines: the handle refers to them until
    // the worker gives it its own.
    curl_slist* headers = nullptr;
    RangeAnswer answer;         // the answer's headers, judged by the worker again
    std::int64_t askedEnd = 0;  // the exclusive end of the range asked for
    std::chrono::steady_clock::time_point askedAt;  // when the request was made
};

// The ranged length request of one probe: the handle's header and body go
// through it while the request runs.
class FirstRange {
public:
    // Asked for only when the setting is on and nothing stands at the local
    // path: no file, no saved job. Else the length request stays a HEAD, so
    // that nothing is fetched that may not be needed. `ahead`: the request
    // is made ahead of the job, whose local path may still change to the
    // name the answer gives; such an answer keeps none of the body.
    FirstRange(Downloader& d, bool ahead);
    bool wanted() const { return wanted_; }
    // Turns the probe handle's HEAD into "GET, Range: bytes=0-(asked-1)"
    // whose headers go to `answer`. `mayHold`: the request runs through
    // performPausable, so that a long file's transfer may be held for the
    // first worker.
    void apply(CURL* curl, RangeAnswer& answer, bool mayHold);
    // The transfer paused at its body, for the first worker (see HeldTransfer).
    bool held() const { return held_; }
    const bool* heldFlag() const { return &held_; }
    std::int64_t asked() const { return asked_; }
    // After the request: the remote length (> 0), kProbeNoLength, or -1
    // with the failure noted; a length also leaves the body in the
    // downloader's firstBytes. `performed` is what performRepeated gave.
    std::int64_t conclude(std::int64_t performed);

    // libcurl's callbacks (data: this).
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);

private:
    // Keep: the whole body; FirstPiece: the piece that came with the
    // headers; Hold: nothing, the transfer paused for the first worker.
    enum class State { Unjudged, Keep, FirstPiece, Hold, Cut };
    size_t take(const char* data, size_t length);
    void judge();
    bool namesAnotherFile(const RangeAnswer& a) const;
    std::int64_t lengthOfAnswer() const;

    Downloader& d_;
    bool ahead_ = false;
    bool wanted_ = false;
    bool mayHold_ = false;
    bool held_ = false;
    std::int64_t asked_ = 0;
    RangeAnswer* answer_ = nullptr;
    State state_ = State::Unjudged;
    std::int64_t expected_ = 0;  // body bytes to keep in all
    std::string why_;            // a refused answer's reason
    platform::Block body_;
};

// Stores what the ranged length request brought as the start of a fresh
// plan's first segment, on `file`, and reports the progress; after a 200 the
// plan becomes one segment over the whole file first. Clears firstBytes.
// A held transfer that does not fit the plan's first segment is dropped.
void storeFirstBytes(Downloader& d, platform::File& file);

// Gives the held transfer of the probe's handle `curl` (paused at its body)
// to the downloader, for the first worker; the handle and `headers` are
// then the HeldTransfer's.
void holdForFirstWorker(Downloader& d, CURL* curl, curl_slist* headers, const RangeAnswer& answer,
                        std::int64_t askedEnd, std::chrono::steady_clock::time_point askedAt);

}  // namespace vantrel
