// The routine of each worker thread of a pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/range_answer.h"

typedef void CURL;

namespace vantrel {

class Downloader;
struct Segment;

// What one request of a worker is doing: the segment it fills and what the
// answer's headers said. It is the write data and header data of the handle.
struct TransferState {
    Downloader* job = nullptr;
    Segment* segment = nullptr;
    std::int64_t askedFrom = 0;  // first byte of the range asked for
    RangeAnswer answer;
    bool judged = false;
    AnswerVerdict verdict = AnswerVerdict::Discard;
    std::int64_t skip = 0;  // body bytes to drop before the segment's own

    // Prepares a request for `s` from its current position.
    void begin(Downloader& d, Segment& s);
};

struct WorkerContext {
    CURL* curl = nullptr;
    Downloader* downloader = nullptr;
    TransferState transfer;  // owned by the worker while it runs
};

// libcurl callbacks of the worker profile (write data / header data: a
// TransferState).
size_t workerWrite(char* data, size_t size, size_t count, void* transfer);
size_t workerHeader(char* data, size_t size, size_t count, void* transfer);

// The thread routine; its argument is a WorkerContext. Always returns 0.
std::uint32_t transferWorker(void* context);

}  // namespace vantrel
