// The checks of range answers, as tables of header lines and verdicts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/size_probe.h"
#include "http/content_disposition.h"
#include "http/range_answer.h"

using vantrel::AnswerVerdict;
using vantrel::RangeAnswer;
using vantrel::RemoteFile;

namespace {

// Feeds the lines in order to one fresh RangeAnswer, so each line acts on the state the earlier
// ones left. The return value of onHeaderLine is dropped. Lines may come with or without their
// CRLF: the header test passes it, the verdict tables leave it out.
RangeAnswer parse(const std::vector<std::string>& lines) {
    RangeAnswer a;
    for (const std::string& l : lines) a.onHeaderLine(l.data(), l.size());
    return a;
}

// A status counts only when exactly three digits follow the version and then end at a space or at
// the line end. Anything else leaves status at 0, so "0206" is not read as 206, nor "2060" cut
// down to it.
TEST(RangeAnswerTest, StatusIsExactlyThreeDigits) {
    struct Case {
        const char* line;
        int status;
    };
    const Case cases[] = {
        {"HTTP/1.1 206 Partial Content\r\n", 206},
        {"HTTP/2 200\r\n", 200},
        {"HTTP/1.1 404\r\n", 404},
        {"HTTP/1.1 0206 Partial\r\n", 0},
        {"HTTP/1.1 0200\r\n", 0},
        {"HTTP/1.1 20 OK\r\n", 0},
        {"HTTP/1.1 2060 OK\r\n", 0},
        {"HTTP/1.1 20x OK\r\n", 0},
        {"HTTP/1.1\r\n", 0},
        {"HTTP/1.1 +206 OK\r\n", 0},
    };
    for (const Case& c : cases) {
        RangeAnswer a;
        // A malformed status line still returns true: the line is accepted, and the bad status
        // shows only as 0, which the verdict later deals with.
        EXPECT_TRUE(a.onHeaderLine(c.line, std::strlen(c.line)));
        EXPECT_EQ(a.status, c.status) << c.line;
    }
    // The explicit count is needed because the constructor from a plain char pointer would stop at
    // the first NUL and leave a valid "HTTP/1.1 416". The literal has 18 characters, and 19 also
    // takes in its terminator. A NUL right after the three digits does not end the status, so the
    // result is 0.
    const std::string nul("HTTP/1.1 416\0\0 x\r\n", 19);
    RangeAnswer a;
    a.onHeaderLine(nul.data(), nul.size());
    EXPECT_EQ(a.status, 0);
}

// A redirect sends a whole header block of its own before the final one, and both reach the same
// RangeAnswer. A new status line must therefore drop what the block before it set, or the 302's
// type and ETag would be judged as those of the 206.
TEST(RangeAnswerTest, HeadersOfTheLastResponseOnly) {
    const RangeAnswer a =
        parse({"HTTP/1.1 302 Found\r\n", "Content-Type: text/html\r\n", "ETag: \"old\"\r\n",
               "Location: /x\r\n", "\r\n", "HTTP/1.1 206 Partial\r\n",
               "content-range:  bytes 0-9/10 \r\n", "CONTENT-LENGTH: 10\r\n",
               "Content-Encoding: IDENTITY\r\n", "Last-Modified: Tue, 01 Jun 2021 10:00:00 GMT\r\n",
               "Date: Tue, 01 Jun 2021 10:00:05 GMT\r\n", "\r\n"});
    EXPECT_EQ(a.status, 206);
    // The value was sent with two spaces before it and one after: both ends are trimmed, and the
    // header name matches in any case.
    EXPECT_EQ(a.contentRange, "bytes 0-9/10");
    EXPECT_EQ(a.contentLength, 10);
    // The value keeps the case it was sent in, so whoever compares it with "identity" has to
    // ignore case. The "IDENTITY coding" row of the verdict table depends on that.
    EXPECT_EQ(a.contentEncoding, "IDENTITY");
    // Only the 302 block carried a type and an ETag. Empty values here show that the second status
    // line cleared them.
    EXPECT_EQ(a.contentType, "");
    EXPECT_EQ(a.etag, "");
    EXPECT_EQ(a.lastModified, "Tue, 01 Jun 2021 10:00:00 GMT");
    EXPECT_EQ(a.date, "Tue, 01 Jun 2021 10:00:05 GMT");
    // A length with trailing junk is not read as 12. It becomes -1, the same value that stands for
    // no usable length, so 0 stays free for a genuinely empty body.
    EXPECT_EQ(parse({"HTTP/1.1 200 OK\r\n", "Content-Length: 12x\r\n"}).contentLength, -1);
}

// The unit matches in any case and may be followed by more than one space, but nothing may trail
// the total. The range is inclusive, so last must be below a known total: 0-99/100 passes and
// 0-100/100 does not.
TEST(RangeAnswerTest, ContentRangeForms) {
    struct Case {
        const char* value;
        bool ok;
        // A "*" total is reported as -1. In the rows with ok false these three numbers are not
        // compared.
        std::int64_t first, last, total;
    };
    const Case cases[] = {
        {"bytes 0-99/100", true, 0, 99, 100},
        {"BYTES 5-9/10", true, 5, 9, 10},
        {"Bytes  0-0/1", true, 0, 0, 1},
        {"bytes 0-99/*", true, 0, 99, -1},
        {"bytes 0-99", false, 0, 0, 0},
        {"bytes 0-100/100", false, 0, 0, 0},
        {"bytes 9-5/10", false, 0, 0, 0},
        {"bytes */100", false, 0, 0, 0},
        {"items 0-9/10", false, 0, 0, 0},
        {"bytes=0-9/10", false, 0, 0, 0},
        {"bytes 0-9/10 x", false, 0, 0, 0},
        {"bytes -1-9/10", false, 0, 0, 0},
        {"bytes 0-99999999999999999999/1", false, 0, 0, 0},
        // A span of last - first + 1 bytes must fit in 64 bits.
        {"bytes 0-9223372036854775807/*", false, 0, 0, 0},
        {"bytes 0-9223372036854775806/*", true, 0, 9223372036854775806, -1},
        {"bytes 0-9223372036854775807/9223372036854775807", false, 0, 0, 0},
        {"bytes 9223372036854775806-9223372036854775806/9223372036854775807", true,
         9223372036854775806, 9223372036854775806, 9223372036854775807},
    };
    for (const Case& c : cases) {
        std::int64_t first = 0, last = 0, total = 0;
        EXPECT_EQ(vantrel::parseContentRange(c.value, first, last, total), c.ok) << c.value;
        // The outputs are checked only after a successful parse. What they hold after a refusal is
        // not pinned down, so callers should not read them then.
        if (c.ok) {
            EXPECT_EQ(first, c.first) << c.value;
            EXPECT_EQ(last, c.last) << c.value;
            EXPECT_EQ(total, c.total) << c.value;
        }
    }
}

// The job: 262144 bytes of application/octet-stream; the range asked for
// starts at 0 unless the case says otherwise.
TEST(RangeAnswerTest, VerdictTable) {
    // The job has no ETag or Last-Modified, and no answer in this table carries one. The verdicts
    // therefore rest on status, range, length, type and coding alone; validators have a table of
    // their own further down.
    RemoteFile remote;
    remote.length = 262144;
    remote.contentType = "application/octet-stream";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::int64_t askedFrom;
        // True when the job is a single segment, which can take a complete 200 body. With false,
        // the same answer is RangeIgnored, because a body that starts at byte 0 does not fit one
        // segment among several.
        bool wholeFileJob;
        AnswerVerdict verdict;
        const char* why;  // a part of the reason text ("" for the stores)
        // Compared for Store rows only. StoreWholeFile rows leave it at 0 without claiming that
        // the judgement does the same.
        std::int64_t span;
    };
    const std::string type = "Content-Type: application/octet-stream";
    const std::string s206 = "HTTP/1.1 206 Partial Content";
    const std::string s200 = "HTTP/1.1 200 OK";
    // Rows to keep in mind when changing the order of checks: a 206 whose range spans 262144 bytes
    // but whose Content-Length is 126 is rejected, since the two must agree when both are present.
    // A 206 may omit the length, but a 200 may not while the job's length is known. A differing
    // total means RemoteChanged, not Reject. The type is checked before RangeIgnored, so an HTML
    // page of exactly the right length is not taken for a server that ignores ranges.
    const Case cases[] = {
        {"exact 206",
         {s206, "Content-Range: bytes 0-262143/262144", "Content-Length: 262144", type},
         0,
         false,
         AnswerVerdict::Store,
         "",
         262144},
        {"206 of a shorter span",
         {s206, "Content-Range: bytes 100-199/262144", "Content-Length: 100", type},
         100,
         false,
         AnswerVerdict::Store,
         "",
         100},
        {"206 without a length",
         {s206, "Content-Range: bytes 0-99/262144", type},
         0,
         false,
         AnswerVerdict::Store,
         "",
         100},
        {"206 with a * total",
         {s206, "Content-Range: bytes 0-99/*", "Content-Length: 100", type},
         0,
         false,
         AnswerVerdict::Store,
         "",
         100},
        {"type parameters and case do not count",
         {s206, "Content-Range: bytes 0-99/262144",
          "Content-Type: Application/Octet-Stream; charset=x"},
         0,
         false,
         AnswerVerdict::Store,
         "",
         100},
        {"IDENTITY coding",
         {s206, "Content-Range: bytes 0-99/262144", "Content-Encoding: IDENTITY", type},
         0,
         false,
         AnswerVerdict::Store,
         "",
         100},
        {"short error page behind a correct range",
         {s206, "Content-Range: bytes 0-262143/262144", "Content-Length: 126", type},
         0,
         false,
         AnswerVerdict::Reject,
         "Content-Length 126 for a Content-Range of 262144 bytes",
         0},
        {"long body",
         {s206, "Content-Range: bytes 0-99/262144", "Content-Length: 101", type},
         0,
         false,
         AnswerVerdict::Reject,
         "Content-Length 101",
         0},
        {"wrong start",
         {s206, "Content-Range: bytes 10-99/262144", "Content-Length: 90", type},
         0,
         false,
         AnswerVerdict::Reject,
         "starts elsewhere than 0",
         0},
        {"wrong total",
         {s206, "Content-Range: bytes 0-99/262145", "Content-Length: 100", type},
         0,
         false,
         AnswerVerdict::RemoteChanged,
         "total 262145, not 262144",
         0},
        {"garbled range",
         {s206, "Content-Range: bytes 0-99", "Content-Length: 100", type},
         0,
         false,
         AnswerVerdict::Reject,
         "malformed Content-Range",
         0},
        {"no range",
         {s206, "Content-Length: 100", type},
         0,
         false,
         AnswerVerdict::Reject,
         "no Content-Range",
         0},
        {"compressed 206",
         {s206, "Content-Range: bytes 0-99/262144", "Content-Encoding: gzip", type},
         0,
         false,
         AnswerVerdict::Reject,
         "compressed (Content-Encoding: gzip)",
         0},
        {"206 of another type",
         {s206, "Content-Range: bytes 0-99/262144", "Content-Type: text/html"},
         0,
         false,
         AnswerVerdict::Reject,
         "Content-Type text/html, not application/octet-stream",
         0},
        {"206 without a type",
         {s206, "Content-Range: bytes 0-99/262144"},
         0,
         false,
         AnswerVerdict::Reject,
         "Content-Type none",
         0},
        {"whole file for one segment",
         {s200, "Content-Length: 262144", type},
         0,
         true,
         AnswerVerdict::StoreWholeFile,
         "",
         0},
        {"whole file for a later part of one segment",
         {s200, "Content-Length: 262144", type},
         5000,
         true,
         AnswerVerdict::StoreWholeFile,
         "",
         0},
        {"whole file for a segmented job",
         {s200, "Content-Length: 262144", type},
         0,
         false,
         AnswerVerdict::RangeIgnored,
         "whole file",
         0},
        {"200 without a length",
         {s200, type},
         0,
         true,
         AnswerVerdict::Reject,
         "200 without a Content-Length",
         0},
        {"200 without a length, segmented",
         {s200, type},
         0,
         false,
         AnswerVerdict::Reject,
         "200 without a Content-Length",
         0},
        {"200 of another length",
         {s200, "Content-Length: 126", type},
         0,
         true,
         AnswerVerdict::Reject,
         "200 of 126 bytes, not 262144",
         0},
        {"200 of another type",
         {s200, "Content-Length: 262144", "Content-Type: text/html"},
         0,
         true,
         AnswerVerdict::Reject,
         "Content-Type text/html",
         0},
        {"captive portal instead of the whole file",
         {s200, "Content-Length: 262144", "Content-Type: text/html"},
         0,
         false,
         AnswerVerdict::Reject,
         "Content-Type text/html",
         0},
        {"compressed 200",
         {s200, "Content-Length: 262144", "Content-Encoding: br", type},
         0,
         true,
         AnswerVerdict::Reject,
         "compressed",
         0},
        {"204",
         {"HTTP/1.1 204 No Content", type},
         0,
         false,
         AnswerVerdict::Reject,
         "HTTP 204 is no answer",
         0},
        {"404",
         {"HTTP/1.1 404 Not Found", "Content-Type: text/html"},
         0,
         false,
         AnswerVerdict::Discard,
         "HTTP 404",
         0},
        {"leading zero",
         {"HTTP/1.1 0206 Partial", "Content-Range: bytes 0-99/262144", type},
         0,
         false,
         AnswerVerdict::Discard,
         "HTTP 0",
         0},
        {"a span beyond 64 bits",
         {s206, "Content-Range: bytes 0-9223372036854775807/*", type},
         0,
         false,
         AnswerVerdict::Reject,
         "malformed Content-Range",
         0},
        {"the largest span",
         {s206, "Content-Range: bytes 0-9223372036854775806/*", type},
         0,
         false,
         AnswerVerdict::Store,
         "",
         9223372036854775807},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Going through parse ties the two halves together: the "0206" row ends as Discard with
        // "HTTP 0" because the status parser gave 0, not because the judge looks at the text.
        const vantrel::Judgement j =
            vantrel::judgeRangeAnswer(parse(c.lines), c.askedFrom, remote, c.wholeFileJob);
        EXPECT_EQ(j.verdict, c.verdict);
        // Only a part of the reason is matched, so its wording around that part can change freely.
        // An empty string is found at position 0 of any text, so rows with an empty part check
        // nothing about the reason.
        EXPECT_NE(j.why.find(c.why), std::string::npos) << j.why;
        // The span is last - first + 1, whatever the start: bytes 100-199 give 100. It comes from
        // the range and not from Content-Length, which the row "206 without a length" leaves out.
        if (c.verdict == AnswerVerdict::Store) {
            EXPECT_EQ(j.span, c.span);
        }
    }
}

// A missing type is a value like any other: it equals a job that has none, yet is rejected as
// "none" when the job knows its type, as in the table above.
TEST(RangeAnswerTest, NoTypeOnBothSidesIsEqualAndAnUnknownLengthTakesAny200) {
    RemoteFile remote;
    remote.length = 100;
    EXPECT_EQ(vantrel::judgeRangeAnswer(
                  parse({"HTTP/1.1 206 Partial", "Content-Range: bytes 0-9/100"}), 0, remote, false)
                  .verdict,
              AnswerVerdict::Store);
    // A length of -1 means the job does not know the size. There is then nothing to compare a 200
    // with, so even one without a Content-Length is stored, which the table above rejects for a
    // known size.
    remote.length = -1;
    EXPECT_EQ(vantrel::judgeRangeAnswer(parse({"HTTP/1.1 200 OK"}), 0, remote, true).verdict,
              AnswerVerdict::StoreWholeFile);
}

}  // namespace

namespace {

// The job: 1000 bytes, strong ETag "v1", Last-Modified lm.
TEST(RangeAnswerTest, AnswersOfAnotherVersionOfTheFile) {
    RemoteFile remote;
    remote.length = 1000;
    remote.contentType = "application/octet-stream";
    remote.etag = "\"v1\"";
    remote.lastModified = "Tue, 01 Jun 2021 10:00:00 GMT";
    // The job variants are made by stripping copies in turn: noEtag still has Last-Modified, none
    // has neither, and weak keeps Last-Modified beside a weak tag. Each row can so choose which
    // validator is there to decide.
    RemoteFile noEtag = remote;
    noEtag.etag.clear();
    RemoteFile none = noEtag;
    none.lastModified.clear();
    RemoteFile weak = remote;
    weak.etag = "W/\"v1\"";
    const std::string type = "Content-Type: application/octet-stream";
    const std::string s206 = "HTTP/1.1 206 Partial Content", s200 = "HTTP/1.1 200 OK";
    const std::string range = "Content-Range: bytes 0-99/1000", len = "Content-Length: 100";
    struct Case {
        const char* name;
        // Points at one of the four local jobs above, which outlive the table.
        const RemoteFile* job;
        std::vector<std::string> lines;
        bool wholeFileJob;
        AnswerVerdict verdict;
        const char* why;
    };
    // The rows fix an order of precedence. Status comes first: a 404 is discarded whatever its
    // ETag. Type comes before validators, so an error page with its own ETag is rejected rather
    // than read as a changed file. Validators come before length, so 999 bytes with "v2" is
    // RemoteChanged. When both sides have an ETag it settles the matter and Last-Modified is
    // ignored; when the answer lacks one, Last-Modified is compared. Tags match by their opaque
    // part, so W/"v1" equals "v1" either way round.
    const Case cases[] = {
        {"200 with another ETag",
         &remote,
         {s200, "Content-Length: 1000", type, "ETag: \"v2\""},
         false,
         AnswerVerdict::RemoteChanged,
         "ETag \"v2\", not \"v1\""},
        {"200 with another ETag, one segment",
         &remote,
         {s200, "Content-Length: 1000", type, "ETag: \"v2\""},
         true,
         AnswerVerdict::RemoteChanged,
         "ETag"},
        {"200 of another length and ETag",
         &remote,
         {s200, "Content-Length: 999", type, "ETag: \"v2\""},
         false,
         AnswerVerdict::RemoteChanged,
         "ETag"},
        {"200 with the same ETag",
         &remote,
         {s200, "Content-Length: 1000", type, "ETag: \"v1\"",
          "Last-Modified: Wed, 02 Jun 2021 10:00:00 GMT"},
         false,
         AnswerVerdict::RangeIgnored,
         "whole file"},
        {"200 with the ETag weakened",
         &remote,
         {s200, "Content-Length: 1000", type, "ETag: W/\"v1\""},
         false,
         AnswerVerdict::RangeIgnored,
         "whole file"},
        {"206 with another weak ETag, the job's weak",
         &weak,
         {s206, range, len, type, "ETag: W/\"v2\""},
         false,
         AnswerVerdict::RemoteChanged,
         "ETag W/\"v2\", not W/\"v1\""},
        {"206 with another strong ETag, the job's weak",
         &weak,
         {s206, range, len, type, "ETag: \"v2\""},
         false,
         AnswerVerdict::RemoteChanged,
         "ETag \"v2\", not W/\"v1\""},
        {"206 with the same weak ETag",
         &weak,
         {s206, range, len, type, "ETag: W/\"v1\""},
         false,
         AnswerVerdict::Store,
         ""},
        {"206 with the job's weak ETag made strong",
         &weak,
         {s206, range, len, type, "ETag: \"v1\""},
         false,
         AnswerVerdict::Store,
         ""},
        {"200 without validators",
         &remote,
         {s200, "Content-Length: 1000", type},
         false,
         AnswerVerdict::RangeIgnored,
         "whole file"},
        {"error page with an ETag of its own",
         &remote,
         {s200, "Content-Length: 1000", "Content-Type: text/html", "ETag: \"page\""},
         false,
         AnswerVerdict::Reject,
         "Content-Type text/html"},
        {"200 with another Last-Modified",
         &noEtag,
         {s200, "Content-Length: 1000", type, "Last-Modified: Wed, 02 Jun 2021 10:00:00 GMT"},
         false,
         AnswerVerdict::RemoteChanged,
         "Last-Modified Wed, 02 Jun 2021 10:00:00 GMT, not Tue"},
        {"ETag decides over Last-Modified",
         &remote,
         {s206, range, len, type, "ETag: \"v1\"", "Last-Modified: Wed, 02 Jun 2021 10:00:00 GMT"},
         false,
         AnswerVerdict::Store,
         ""},
        {"Last-Modified when the answer has no ETag",
         &remote,
         {s206, range, len, type, "Last-Modified: Wed, 02 Jun 2021 10:00:00 GMT"},
         false,
         AnswerVerdict::RemoteChanged,
         "Last-Modified"},
        {"206 with another ETag",
         &remote,
         {s206, range, len, type, "ETag: \"v2\""},
         false,
         AnswerVerdict::RemoteChanged,
         "ETag \"v2\""},
        {"206 with another total",
         &none,
         {s206, "Content-Range: bytes 0-99/1001", len, type},
         false,
         AnswerVerdict::RemoteChanged,
         "Content-Range total 1001, not 1000"},
        {"206 with a * total",
         &none,
         {s206, "Content-Range: bytes 0-99/*", len, type},
         false,
         AnswerVerdict::Store,
         ""},
        {"416 of a shorter file",
         &none,
         {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */500"},
         false,
         AnswerVerdict::RemoteChanged,
         "Content-Range total 500, not 1000"},
        {"416 of the same length",
         &none,
         {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */1000"},
         false,
         AnswerVerdict::Discard,
         "HTTP 416"},
        {"404 with another ETag",
         &remote,
         {"HTTP/1.1 404 Not Found", "ETag: \"x\""},
         false,
         AnswerVerdict::Discard,
         "HTTP 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vantrel::Judgement j =
            vantrel::judgeRangeAnswer(parse(c.lines), 0, *c.job, c.wholeFileJob);
        EXPECT_EQ(j.verdict, c.verdict);
        EXPECT_NE(j.why.find(c.why), std::string::npos) << j.why;
    }
}

// If-Range must name a validator that changes whenever the bytes do, or a server could continue a
// different file. A weak ETag does not promise that. A Last-Modified does so only when it is older
// than the Date of the same answer, since a file can change twice within one second. An empty
// result means there is no value fit to send.
TEST(RangeAnswerTest, IfRangeValue) {
    const std::string lm = "Tue, 01 Jun 2021 10:00:00 GMT";
    struct Case {
        const char* name;
        const char* etag;
        std::string lastModified, date, expected;
    };
    // With lm at 10:00:00, a Date of 10:00:01 is enough, while an equal, earlier, missing or
    // unreadable Date gives an empty result. A weak ETag does not block the fallback: with a
    // usable date, lm is returned.
    const Case cases[] = {
        {"strong ETag first", "\"v1\"", lm, "Tue, 01 Jun 2021 11:00:00 GMT", "\"v1\""},
        {"never a weak ETag", "W/\"v1\"", lm, "Tue, 01 Jun 2021 11:00:00 GMT", lm},
        {"a weak ETag alone", "W/\"v1\"", "", "", ""},
        {"Last-Modified a second before the Date", "", lm, "Tue, 01 Jun 2021 10:00:01 GMT", lm},
        {"Last-Modified as the Date", "", lm, lm, ""},
        {"Last-Modified after the Date", "", lm, "Tue, 01 Jun 2021 09:00:00 GMT", ""},
        {"Last-Modified without a Date", "", lm, "", ""},
        {"unreadable dates", "", "yesterday", "today", ""},
        {"nothing", "", "", "", ""},
    };
    for (const Case& c : cases) {
        RemoteFile r;
        r.etag = c.etag;
        r.lastModified = c.lastModified;
        r.date = c.date;
        EXPECT_EQ(vantrel::ifRangeValue(r), c.expected) << c.name;
    }
    // Strong means a quoted string without the W/ prefix; the bare v1 has no quotes and fails.
    EXPECT_TRUE(vantrel::isStrongEtag("\"v1\""));
    EXPECT_FALSE(vantrel::isStrongEtag("W/\"v1\""));
    EXPECT_FALSE(vantrel::isStrongEtag("v1"));
    // A lone quote is both the first and the last character, so checking the two ends is not
    // enough without a minimum length of two.
    EXPECT_FALSE(vantrel::isStrongEtag("\""));
}

}  // namespace

// The file name of a Content-Disposition value, as the server sent it.
TEST(ContentDisposition, FileNames) {
    // Pairs of header value and expected name, in UTF-8. The filename* form wins over filename in
    // either order, but an unknown charset or a broken escape falls back to the plain one. Escapes
    // are decoded first and the charset applied after: %E9 in ISO-8859-1 is the byte E9, which
    // becomes C3 A9. Within quotes a semicolon is part of the name and a backslash escapes the
    // next character; a missing end quote takes the rest. No name at all gives an empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"attachment; filename=\"a.pdf\"", "a.pdf"},
        {"attachment; filename=a.pdf", "a.pdf"},
        {"attachment;filename=a.pdf ; size=3", "a.pdf"},
        {"attachment; filename=\"a; b.pdf\"", "a; b.pdf"},
        {"attachment; filename=\"a \\\"q\\\" \\\\ b\"", "a \"q\" \\ b"},
        {"attachment; FILENAME=\"A.PDF\"", "A.PDF"},
        {"attachment; filename=\"x.pdf\"; filename*=UTF-8''%E2%82%AC%20rates.pdf",
         "\xE2\x82\xAC rates.pdf"},
        {"attachment; filename*=utf-8'en'caf%C3%A9", "caf\xC3\xA9"},
        {"attachment; filename*=ISO-8859-1''caf%E9", "caf\xC3\xA9"},
        {"attachment; filename*=KOI8-R''%C1; filename=\"plain\"", "plain"},    // an unknown charset
        {"attachment; filename*=UTF-8''bad%G1; filename=\"plain\"", "plain"},  // a broken escape
        {"attachment; filename*=UTF-8''..%2F..%2Fx", "../../x"},  // as sent: the host checks it
        {"attachment", ""},
        {"inline; name=\"a\"", ""},
        {"", ""},
        {"attachment; filename=\"unterminated", "unterminated"},
    };
    // The result can still hold path parts such as "../../x", so a caller must check it before
    // using it as a file name.
    for (const auto& c : cases)
        EXPECT_EQ(vantrel::contentDispositionFileName(c.first), c.second) << c.first;
}
