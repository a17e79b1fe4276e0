// Tells whether the answer to a range request carries the bytes asked for,
// and whether it shows that the remote file has changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel {

// What the length request learned of the remote file.
struct RemoteFile {
    std::int64_t length = -1;
    std::string contentType;   // as sent, or empty
    std::string etag;          // as sent (quotes, W/ of a weak one), or empty
    std::string lastModified;  // as sent, or empty
    std::string date;          // the answer's Date, for the If-Range rule
    std::string fileName;      // named by its Content-Disposition (UTF-8), or empty
};

// The headers of the last response of a request, as libcurl hands them over
// line by line (redirect responses included: each status line starts anew).
struct RangeAnswer {
    int status = 0;
    std::string contentRange;        // value, or empty
    std::string contentEncoding;     // value, or empty
    std::string contentType;         // value, or empty
    std::string etag;                // value as sent (quotes, W/), or empty
    std::string lastModified;        // value, or empty
    std::string date;                // value, or empty
    std::string contentDisposition;  // value, or empty
    std::int64_t contentLength = -1;

    void reset() { *this = RangeAnswer(); }
    // One header line, with or without its CR LF. True when it was a status
    // line, which starts a new response.
    bool onHeaderLine(const char* line, std::size_t length);
};

enum class AnswerVerdict {
    Store,           // 206 with the range asked for, of the job's file
    StoreWholeFile,  // 200 with the whole file, for a job of one segment
    Discard,         // a status outside 200..299: the body is an error page
    Reject,          // a 2xx answer that does not carry the bytes asked for
    RangeIgnored,    // 200 with the whole file although a range was asked for
    RemoteChanged,   // the answer is of another version of the remote file
};

struct Judgement {
    AnswerVerdict verdict = AnswerVerdict::Discard;
    std::string why;  // for every verdict but the two stores: one line
    // Store: the body bytes the answer's Content-Range spans.
    std::int64_t span = 0;
};

// `askedFrom` is the first byte requested, `remote` what the length request
// learned (its length is the job's), and `wholeFileJob` whether the job is
// one segment over the whole file.
Judgement judgeRangeAnswer(const RangeAnswer& answer, std::int64_t askedFrom,
                           const RemoteFile& remote, bool wholeFileJob);

// The checks of judgeRangeAnswer, one rule each. Each returns why the answer
// fails the rule, or an empty text when it passes.
std::string checkEncoding(const RangeAnswer& answer);
std::string checkContentType(const RangeAnswer& answer, const RemoteFile& remote);
std::string checkValidators(const RangeAnswer& answer, const RemoteFile& remote);
std::string checkTotal(const RangeAnswer& answer, const RemoteFile& remote);
std::string checkRange(const RangeAnswer& answer, std::int64_t askedFrom, const RemoteFile& remote,
                       std::int64_t& span);
std::string checkBodyLength(const RangeAnswer& answer, std::int64_t span);
std::string checkWholeFile(const RangeAnswer& answer, const RemoteFile& remote);

// The value of the If-Range header of every range request of the job, or
// empty when the remote file has no validator that may be used there.
std::string ifRangeValue(const RemoteFile& remote);

// A status of success, 200 to 299: only such an answer's body can be the file.
inline bool isSuccessStatus(long status) { return status >= 200 && status <= 299; }

// The status of an answer that is the whole file to a request without a
// Range: 200 only. Refused: a 206, because it is one part of the file, and
// the other 2xx (204 No Content, ...), because they carry no file at all.
inline bool isWholeFileStatus(long status) { return status == 200; }

// True for an entity tag that is not weak (no "W/" prefix).
bool isStrongEtag(const std::string& etag);
// True when two entity tags, weak or strong, have the same opaque part: the
// same version of the file (the weak comparison of HTTP).
bool sameOpaqueTag(const std::string& a, const std::string& b);

// Parses "bytes first-last/total" ("*" as total gives -1). False if
// malformed, and when last - first + 1 would not fit in 64 bits.
bool parseContentRange(const std::string& value, std::int64_t& first, std::int64_t& last,
                       std::int64_t& total);

}  // namespace vantrel
