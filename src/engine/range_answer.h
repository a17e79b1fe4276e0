// Tells whether the answer to a range request carries the bytes asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel {

// The headers of the last response of a request, as libcurl hands them over
// line by line (redirect responses included: each status line starts anew).
struct RangeAnswer {
    int status = 0;
    std::string contentRange;     // value, or empty
    std::string contentEncoding;  // value, or empty
    std::int64_t contentLength = -1;

    void reset() { *this = RangeAnswer(); }
    // One header line, with or without its CR LF. True when it was a status
    // line, which starts a new response.
    bool onHeaderLine(const char* line, std::size_t length);
};

enum class AnswerVerdict {
    Store,          // 206 with exactly the range asked for
    StoreWholeFile, // 200 with the whole file, for a job of one segment
    Discard,        // a status outside 200..299: the body is an error page
    Reject,         // a 2xx answer that does not carry the bytes asked for
    RangeIgnored,   // 200 with the whole file although a range was asked for
};

// `askedFrom` is the first byte requested, `totalLength` the remote length,
// and `wholeFileJob` whether the job is one segment over the whole file.
AnswerVerdict judgeRangeAnswer(const RangeAnswer& answer, std::int64_t askedFrom,
                               std::int64_t totalLength, bool wholeFileJob);

// Parses "bytes first-last/total" ("*" as total gives -1). False if malformed.
bool parseContentRange(const std::string& value, std::int64_t& first, std::int64_t& last,
                       std::int64_t& total);

}  // namespace vantrel
