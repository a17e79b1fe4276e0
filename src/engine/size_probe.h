// Learns the remote length with one headers-only request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/range_answer.h"

namespace vantrel {

class Downloader;

// The outcomes of probeSize other than a length. The driver maps each to a
// result of CD_Start (see probeResult in engine/driver.cpp).
// The request failed, or its answers gave no usable length.
constexpr std::int64_t kProbeFailed = -1;
// The request timed out five times in a row.
constexpr std::int64_t kProbeTimedOut = -2;
// The HEAD and the GET of the length request both answered 2xx, but neither
// gave a length.
constexpr std::int64_t kProbeNoLength = -3;

struct RangeAnswer;

// The answer's length when it is the whole file's (a 200 with a
// Content-Length, uncompressed); else -1.
std::int64_t wholeLength(const RangeAnswer& a);
// The length that the answer to "bytes=0-0" gives: the Content-Range total
// of a 206 that starts at 0, or that of a whole 200; else -1.
std::int64_t firstByteLength(const RangeAnswer& a);
// What the answer tells of the remote file, of `length` bytes.
RemoteFile remoteFileOf(const RangeAnswer& a, std::int64_t length);

// The remote length (> 0), with rangeStart = 0, rangeEnd = the length and
// `remote` filled; or kProbeNoLength, with `remote` filled but for its
// length; or kProbeFailed or kProbeTimedOut, with `remote` empty. The range is left as it was
// unless a length was learned.
//
// A HEAD comes first. When it is refused as a method (403, as pre-signed
// URLs answer it; 405; 501) or answers 2xx without a length, a GET for
// "Range: bytes=0-0" follows: the length is the Content-Range total of a
// 206, or the Content-Length of a 200 (whose body is not read). The type
// and validators are those of the answer that gave the length.
//
// After probeAhead, the next call gives what that one learned instead of
// asking again.
//
// With the downloader's rangedLengthRequest set and nothing at the local
// path, a GET for the first bytes takes the place of both (see FirstRange).
std::int64_t probeSize(Downloader& d);

// The length request of the next job, made now (on the host's thread,
// within a job bracket of its own); probeSize's result.
std::int64_t probeAhead(Downloader& d);

}  // namespace vantrel
