// Unit tests of vantrel-get's pure logic (cli/exit_status.h, messages.h, output_name.h
// and the other topic files) and its option parser (cli/options.h). No network, no library calls.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "checksum.h"
#include "checksum_option.h"
#include "duration.h"
#include "exit_cause.h"
#include "exit_status.h"
#include "header_line.h"
#include "human_format.h"
#include "input_list.h"
#include "job_report.h"
#include "messages.h"
#include "options.h"
#include "output_name.h"
#include "program.h"
#include "size.h"
#include "speed_meter.h"
#include "text.h"
#include "vantrel/vantrel.h"

namespace {

using vget::Exit;

// ---- Output name derived from the URL ---------------------------------------

struct NameCase {
    const char* url;
    bool ok;
    std::string name;  // expected name when ok
};

// Each pair holds a URL and the form that may be printed. The mask is a fixed "***", so it doesn't
// give away the length of the password, and an empty password as in "u:@h" gets it too. A user
// name without a ':' comes back unchanged.
TEST(ShownUrl, HidesThePasswordOfTheUserInfoOnly) {
    // The rows fix where the user info ends: at the last '@' before the first '/' or '#'. In
    // "u:p@ss@h" a cut at the first '@' would leave "ss" readable, while in "h/x?to=a:b@c" a
    // search past the '/' would mask part of a query. The ':' of a port or of an IPv6 address must
    // not be taken for the one before a password.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://u:p4ss@h/x", "http://u:***@h/x"},
        {"HTTPS://U:P@[::1]:8443/a?b", "HTTPS://U:***@[::1]:8443/a?b"},
        {"http://u:p@ss@h/x", "http://u:***@h/x"},  // an unencoded @ in the password
        {"http://:p@h/", "http://:***@h/"},
        {"http://u:@h/", "http://u:***@h/"},
        {"http://u@h/x", "http://u@h/x"},  // no password
        {"http://h:8080/x", "http://h:8080/x"},
        {"http://h/x?to=a:b@c", "http://h/x?to=a:b@c"},  // an @ after the host is no user info
        {"http://h#u:p@x", "http://h#u:p@x"},
        {"http://u:p@h", "http://u:***@h"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(vget::shownUrl(c.first), c.second) << c.first;
}

TEST(OutputName, DerivedFromLastPathSegment) {
    // An escape without two hex digits behind it stays as written, so "100%" and "a%zzb" are
    // usable names. A '+' stays a '+', because it stands for a space in form data only, not in a
    // path. The hex digits may mix upper and lower case, as in "%E2%82%ac".
    const std::vector<NameCase> cases = {
        {"http://h/file.iso", true, "file.iso"},
        {"http://h/dir/sub/file.tar.gz", true, "file.tar.gz"},
        {"https://user@h:8080/p/q.bin", true, "q.bin"},
        {"HTTPS://H/X.bin", true, "X.bin"},
        // query and fragment are stripped, also when they contain '/'
        {"http://h/dir/file.iso?x=1&y=2", true, "file.iso"},
        {"http://h/file.iso#part", true, "file.iso"},
        {"http://h/file?next=/a/b.bin", true, "file"},
        {"http://h/file#x/y", true, "file"},
        // no segment: index.html
        {"http://h/dir/", true, "index.html"},
        {"http://h/", true, "index.html"},
        {"http://h", true, "index.html"},
        {"http://h?q=/x.bin", true, "index.html"},
        {"http://h#/x.bin", true, "index.html"},
        {"http://h/dir/?q=1", true, "index.html"},
        // percent-decoding
        {"http://h/a%20b.txt", true, "a b.txt"},
        {"http://h/%E2%82%ac.txt", true, "\xE2\x82\xAC.txt"},
        {"http://h/100%", true, "100%"},
        {"http://h/a%zzb", true, "a%zzb"},
        {"http://h/a%4", true, "a%4"},
        {"http://h/a+b", true, "a+b"},
        // dot segments before the last one don't matter: the name stays here
        {"http://h/../x", true, "x"},
        {"http://h/a/../../x.bin", true, "x.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        vget::NameResult r = vget::outputNameFromUrl(c.url);
        // ASSERT leaves the test at the first refused URL: the name means nothing when ok is
        // false. The trace set above adds the URL to whichever check fails.
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.name, c.name);
        EXPECT_TRUE(r.error.empty());
    }
}

// The refusal has to look at the decoded name. "%2e%2e" holds no dot before decoding but names the
// parent directory after it, and "a%2Fb" becomes a path with a directory in it. A decoded NUL
// would end the name early in any C call that opens the file.
TEST(OutputName, RefusesNamesThatLeaveTheCurrentDirectory) {
    const std::vector<const char*> refused = {
        "http://h/.",       "http://h/..",
        "http://h/%2e%2e",  "http://h/%2E%2E",
        "http://h/%2e",     "http://h/.%2e",
        "http://h/a%2Fb",   "http://h/a%2fb",
        "http://h/%2F",     "http://h/%2Fetc%2Fpasswd",
        "http://h/a%00b",                      // NUL
        "http://h/-rf",     "http://h/%2Drf",  // would read as an option
        "http://h/a%0Ab",   "http://h/a%1B%5B2J",
        "http://h/a%7Fb",                       // control characters
        "http://h/%FF.bin", "http://h/%C0%AF",  // not UTF-8 once decoded
    };
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        vget::NameResult r = vget::outputNameFromUrl(url);
        EXPECT_FALSE(r.ok) << "accepted as \"" << r.name << "\"";
        EXPECT_NE(r.error.find("give OUTPUT"), std::string::npos) << r.error;
    }
}

TEST(OutputName, LengthLimitLeavesRoomForTheWorkFileSuffix) {
    // The work files are named OUTPUT.tmp and OUTPUT.cfg, four bytes longer than the output. 251 +
    // 4 = 255, the usual limit for one file name, so 251 bytes is the longest name accepted and
    // 252 is already refused.
    const std::string longest(251, 'a');
    vget::NameResult ok = vget::outputNameFromUrl("http://h/" + longest);
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.name, longest);
    EXPECT_FALSE(vget::outputNameFromUrl("http://h/" + longest + "a").ok);
    // A long refused name is shown by its start only, cut between characters.
    const vget::NameResult huge =
        vget::outputNameFromUrl("http://h/" + std::string(9000, 'x') + "%0A");
    // The error text is only of interest if the name was refused, so this stops the test before
    // the checks on the wording.
    ASSERT_FALSE(huge.ok);
    EXPECT_LT(huge.error.size(), 200u) << huge.error;
    // The message quotes 60 bytes of the 9000 and then "...", which keeps it under the 200 bytes
    // checked above however long the URL is.
    EXPECT_NE(huge.error.find("\"" + std::string(60, 'x') + "...\""), std::string::npos)
        << huge.error;
    // The single 'a' shifts the two-byte characters to odd offsets. The 30th of them takes bytes
    // 59 and 60 counted from 0, so a plain cut after 60 bytes would fall in its middle. Without
    // the 'a' that cut would land between two characters and prove nothing.
    std::string accents = "a";
    for (int i = 0; i < 2000; ++i) accents += "\xc3\xa9";  // U+00E9, two bytes each
    const vget::NameResult wide = vget::outputNameFromUrl("http://h/" + accents + "%0A");
    ASSERT_FALSE(wide.ok);
    // "\xa9" is the second byte of the character, so finding it right before the dots shows that
    // the last character quoted is whole. The next check looks for the opposite, a lone first byte
    // "\xc3" before the dots.
    EXPECT_NE(wide.error.find("\xa9...\""), std::string::npos) << wide.error;
    EXPECT_EQ(wide.error.find("\xc3...\""), std::string::npos) << wide.error;
    // The limit is on the decoded bytes: 84 x "%E2%82%AC" is 252 bytes.
    std::string euros;
    for (int i = 0; i < 84; ++i) euros += "%E2%82%AC";
    EXPECT_FALSE(vget::outputNameFromUrl("http://h/" + euros).ok);
    // Nine characters are one whole "%E2%82%AC", so no broken escape is left behind. The text
    // still has 747 characters, far more than 251, and passes because just the 249 decoded bytes
    // count.
    euros.resize(euros.size() - 9);  // 83 x 3 = 249 bytes
    EXPECT_TRUE(vget::outputNameFromUrl("http://h/" + euros).ok);
}

// The decoder itself refuses nothing: "%00" and "%2F" turn into a NUL and a '/', and it is
// outputNameFromUrl that turns such names down.
TEST(PercentDecode, Table) {
    // The text is read once from left to right and the result isn't decoded again. In "%%41" the
    // first '%' is followed by "%4", which is no hex pair, so it stays, and the "%41" after it
    // becomes 'A': "%A". The expected NUL is built with a count, because a std::string made from
    // the literal "\0" would be empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"abc", "abc"},
        {"%41%62%63", "Abc"},
        {"%4a%4A", "JJ"},
        {"%", "%"},
        {"%4", "%4"},
        {"%G1", "%G1"},
        {"%%41", "%A"},
        {"a%2Fb", "a/b"},
        {"%00", std::string(1, '\0')},
        {"+", "+"},
    };
    for (const auto& c : cases) EXPECT_EQ(vget::percentDecode(c.first), c.second) << c.first;
}

TEST(UrlScheme, OnlyHttpAndHttps) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"http://h/x", true}, {"https://h/x", true}, {"HTTP://h/x", true}, {"HtTpS://h", true},
        {"ftp://h/x", false}, {"file:///x", false},  {"h/x", false},       {"http:/h/x", false},
        {"httpx://h", false}, {"", false},           {" http://h", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vget::hasHttpScheme(c.first), c.second) << c.first;
}

// ---- UTF-8 to UTF-16 ----------------------------------------------------------

TEST(Utf8ToUtf16, ValidInput) {
    // A code point above U+FFFF needs two UTF-16 units. U+1F600 less 0x10000 is 0xF600. Its upper
    // ten bits, 0x3D, are added to 0xD800 and its lower ten, 0x200, to 0xDC00, which gives D83D
    // DE00. U+FFFD is in the table because it is a legal character in the input and must not be
    // mistaken for a sign of a decoding error.
    const std::vector<std::pair<std::string, std::u16string>> cases = {
        {"", u""},
        {"plain.bin", u"plain.bin"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xEF\xBF\xBD", u"\uFFFD"},
        {"\xF0\x9F\x98\x80",
         std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},  // U+1F600: a surrogate pair
        {"\xF4\x8F\xBF\xBF", std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)}},  // U+10FFFF
    };
    for (const auto& c : cases) {
        auto r = vget::utf8ToUtf16(c.first);
        // The optional tells a failure from an empty result: "" converts to an empty string that
        // is present. The value is read on the next line, so a missing one has to end the test
        // here.
        ASSERT_TRUE(r.has_value()) << c.first;
        EXPECT_EQ(*r, c.second) << c.first;
    }
}

TEST(Utf8ToUtf16, InvalidInputIsRefused) {
    // A decoder that just joined the payload bits would turn C0 AF into 0x2F, a '/' that no check
    // on the raw bytes has seen. That is why overlong forms are refused and not converted. The
    // truncated rows make sure a lead byte isn't trusted to have its continuation bytes: in
    // "a\xE2\x82z" a 'z' stands where the third byte belongs.
    const std::vector<std::string> cases = {
        "\x80",              // stray continuation byte
        "\xFF",              // never valid
        "\xC0\xAF",          // overlong '/'
        "\xE0\x80\xAF",      // overlong '/'
        "\xED\xA0\x80",      // a UTF-16 surrogate encoded
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xE2\x82",          // truncated at the end
        "a\xE2\x82z",        // truncated in the middle
        "\xC3",              // truncated
    };
    for (const auto& c : cases)
        EXPECT_FALSE(vget::utf8ToUtf16(c).has_value()) << testing::PrintToString(c);
}

// ---- Sizes ---------------------------------------------------------------------

TEST(ParseSize, AcceptedValues) {
    // The units count in steps of 1024, so "10M" is 10 x 1048576 = 10485760. "K" and "KiB" mean
    // the same, in either case for the single letter. Leading zeros don't switch to octal: "007"
    // is 7.
    const std::vector<std::pair<const char*, int64_t>> cases = {
        {"123", 123},
        {"1", 1},
        {"007", 7},
        {"5B", 5},
        {"1k", 1024},
        {"1K", 1024},
        {"1KiB", 1024},
        {"10M", 10485760},
        {"10m", 10485760},
        {"10MiB", 10485760},
        {"1G", 1073741824},
        {"3g", 3221225472LL},
        {"2T", 2199023255552LL},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"8589934591G", 8589934591LL * 1073741824LL},  // the largest whole number of GiB
    };
    for (const auto& c : cases) {
        vget::SizeResult r = vget::parseSize(c.first);
        EXPECT_TRUE(r.ok) << c.first << ": " << r.error;
        EXPECT_EQ(r.bytes, c.second) << c.first;
    }
}

TEST(ParseSize, RejectedValues) {
    // Zero is refused as well as negative values, so a size that parses is at least 1. The limit
    // has to hold for the number and again after the unit is applied: 8589934592 fits easily in 64
    // bits, but with "G" it is 2^33 x 2^30 = 2^63, one more than an int64_t can hold. "10Mi" fails
    // because the long form needs its final 'B'.
    const std::vector<const char*> cases = {
        "",
        "0",
        "0K",
        "000",
        "-1",
        "-1M",
        "+5",
        " 10",
        "10 ",
        "1.5M",
        "10X",
        "10MB",  // ambiguous: 1000- or 1024-based
        "10KB",
        "10BiB",
        "10Mi",
        "K",
        "M10",
        "0x10",
        "9223372036854775808",   // INT64_MAX + 1
        "99999999999999999999",  // beyond uint64 too
        "18446744073709551626",  // 2^64 + 10: must not wrap round to 10
        "8589934592G",           // 2^63
        "8388608T",              // 2^63
    };
    for (const char* c : cases) {
        vget::SizeResult r = vget::parseSize(c);
        // The value is printed when a bad size is accepted, because it shows how the parse went
        // wrong, such as 10 for a number that wrapped at 2^64.
        EXPECT_FALSE(r.ok) << "\"" << c << "\" gave " << r.bytes;
        EXPECT_FALSE(r.error.empty()) << c;
    }
}

// ---- Human formatting ------------------------------------------------------------

TEST(Format, Bytes) {
    // The unit is chosen after rounding to one decimal. 1048473 / 1024 is 1023.899, shown as
    // "1023.9 KiB", but 1048575 / 1024 is 1023.999 and would print as 1024.0, so it moves up to
    // "1.0 MiB". A negative count, which stands for an unknown one, gives "?".
    const std::vector<std::pair<int64_t, const char*>> cases = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048473, "1023.9 KiB"},
        {1048575, "1.0 MiB"},  // would round to 1024.0 KiB
        {1048576, "1.0 MiB"},
        {12897485, "12.3 MiB"},
        {26214400, "25.0 MiB"},
        {1073741824, "1.0 GiB"},
        {5368709120LL, "5.0 GiB"},
        {1099511627776LL, "1.0 TiB"},
        {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
        {-1, "?"},
    };
    for (const auto& c : cases) EXPECT_EQ(vget::formatBytes(c.first), c.second) << c.first;
    // countBytes gives the exact number and is not scaled: 1048576 stays "1048576 bytes". Only a
    // count of 1 takes the singular.
    EXPECT_EQ(vget::countBytes(0), "0 bytes");
    EXPECT_EQ(vget::countBytes(1), "1 byte");
    EXPECT_EQ(vget::countBytes(1048576), "1048576 bytes");
}

TEST(Format, Rate) {
    // Below 1 KiB/s the fraction is dropped, not rounded: 512.7 becomes "512 B/s". Negative, NaN
    // and infinite rates must be caught before any conversion to an integer, which C++ leaves
    // undefined for values that don't fit.
    const std::vector<std::pair<double, const char*>> cases = {
        {0.0, "0 B/s"},
        {512.7, "512 B/s"},
        {1024.0, "1.0 KiB/s"},
        {3.4 * 1048576, "3.4 MiB/s"},
        {-1.0, "?/s"},
        {std::nan(""), "?/s"},
        {std::numeric_limits<double>::infinity(), "?/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(vget::formatRate(c.first), c.second) << c.first;
}

TEST(Format, Eta) {
    // The hours field appears from 3600 s on, and minutes get a leading zero only when hours stand
    // before them: "59:59", then "1:00:00". The longest time written out is 99:59:59, which is
    // 359999 s. 360000 s is 100 hours and becomes ">99h", so the field can't grow without bound.
    const std::vector<std::pair<double, const char*>> cases = {
        {0.0, "0:00"},           {4.2, "0:05"},  // rounded up: never promise too early
        {59.0, "0:59"},          {60.0, "1:00"},
        {3599.0, "59:59"},       {3600.0, "1:00:00"},
        {3723.0, "1:02:03"},     {99.0 * 3600 + 59 * 60 + 59, "99:59:59"},
        {360000.0, ">99h"},      {-1.0, "--:--"},
        {std::nan(""), "--:--"}, {std::numeric_limits<double>::infinity(), "--:--"},
    };
    for (const auto& c : cases) EXPECT_EQ(vget::formatEta(c.first), c.second) << c.first;
    // The overload for an optional lets the result of etaSeconds be passed straight on: an empty
    // one prints like an invalid number, and 61 s prints as "1:01".
    EXPECT_EQ(vget::formatEta(std::optional<double>()), "--:--");
    EXPECT_EQ(vget::formatEta(std::optional<double>(61.0)), "1:01");
}

TEST(Format, Elapsed) {
    // The precision falls as the time grows: 9.99 keeps two decimals, 12.34 keeps one, and from a
    // minute on whole seconds are shown. The form depends on the rounded value: 59.96 would read
    // "60.0 s" with one decimal, so it becomes "1m00s". The cap of 999999999 s splits into 277777
    // h (999997200 s), 46 min (2760 s) and 39 s.
    const std::vector<std::pair<double, const char*>> cases = {
        {0.0, "0.00 s"},
        {0.42, "0.42 s"},
        {9.99, "9.99 s"},
        {12.34, "12.3 s"},
        {59.9, "59.9 s"},
        {245.0, "4m05s"},
        {3723.0, "1h02m03s"},
        {-1.0, "?"},
        // rounded to the nearest second, half up; capped at 999999999 s
        {59.96, "1m00s"},
        {245.5, "4m06s"},
        {1e12, "277777h46m39s"},
    };
    for (const auto& c : cases) EXPECT_EQ(vget::formatElapsed(c.first), c.second) << c.first;
}

TEST(Format, Percent) {
    // The share is held within 0 to 100, so 300 of 200 gives 100 and not 150. Comparing the
    // optional with a number succeeds only if it holds a value, so these lines also check that a
    // result is there.
    EXPECT_EQ(vget::percent(0, 100), 0.0);
    EXPECT_EQ(vget::percent(50, 200), 25.0);
    EXPECT_EQ(vget::percent(200, 200), 100.0);
    EXPECT_EQ(vget::percent(300, 200), 100.0);
    EXPECT_EQ(vget::percent(-5, 200), 0.0);
    // With a total of zero or less there is nothing to divide by. The empty result lets the caller
    // leave the percentage out instead of showing 0.
    EXPECT_FALSE(vget::percent(5, 0).has_value());
    EXPECT_FALSE(vget::percent(5, -1).has_value());
}

TEST(Format, ProgressLine) {
    const double mib = 1048576.0;
    // Each row holds the bytes done, the total, the rate and the whole line. In the first,
    // 13316915 bytes are left at 3565158 B/s, about 3.7 s, shown as 0:04. The percentage is padded
    // to one width so that the columns stay put while it grows from "  0.0%" to "100.0%". For
    // 999999 of 1000000 normal rounding would say 100.0%, so the value is cut to 99.9. A total of
    // 0 or -1 leaves just the count and the rate.
    const std::vector<std::tuple<int64_t, int64_t, std::optional<double>, const char*>> cases = {
        {12897485, 26214400, 3.4 * mib, " 49.2%  12.3 MiB / 25.0 MiB  3.4 MiB/s  ETA 0:04"},
        {0, 26214400, std::nullopt, "  0.0%  0 B / 25.0 MiB  --.- B/s  ETA --:--"},
        {26214400, 26214400, std::nullopt, "100.0%  25.0 MiB / 25.0 MiB  --.- B/s  ETA 0:00"},
        {26214400, 26214400, 0.0, "100.0%  25.0 MiB / 25.0 MiB  0 B/s  ETA 0:00"},
        // a stalled transfer: no ETA
        {1024, 2048, 0.0, " 50.0%  1.0 KiB / 2.0 KiB  0 B/s  ETA --:--"},
        // 100.0% only once the last byte is in
        {999999, 1000000, 10.0, " 99.9%  976.6 KiB / 976.6 KiB  10 B/s  ETA 0:01"},
        // unknown total (--simple)
        {12897485, -1, 3.4 * mib, "12.3 MiB  3.4 MiB/s"},
        {512, 0, std::nullopt, "512 B  --.- B/s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vget::formatProgressLine(std::get<0>(c), std::get<1>(c), std::get<2>(c)),
                  std::get<3>(c));
    }
}

TEST(ProgressLine, WaitStates) {
    // The wait is given in milliseconds and shown in seconds, rounded up: 7001 ms reads "8 s" and
    // 1 ms reads "1 s", so the text doesn't say 0 while there is still time to wait. CD_WAIT_NONE
    // and a state it doesn't know, such as 99, give an empty text, whatever the time.
    EXPECT_EQ(vget::waitStateText(CD_WAIT_NONE, 5000), "");
    EXPECT_EQ(vget::waitStateText(CD_WAIT_BUSY, 7001), "server busy, retrying in 8 s");
    EXPECT_EQ(vget::waitStateText(CD_WAIT_BUSY, 8000), "server busy, retrying in 8 s");
    EXPECT_EQ(vget::waitStateText(CD_WAIT_ERROR, 1), "request failed, retrying in 1 s");
    EXPECT_EQ(vget::waitStateText(CD_WAIT_REFUSED, 0), "answer refused, trying again in 0 s");
    EXPECT_EQ(vget::waitStateText(99, 1000), "");
}

TEST(Eta, Seconds) {
    struct Case {
        int64_t done, total;
        double rate;
        // Empty means that no estimate is possible, which differs from 0.0 for a download that is
        // done.
        std::optional<double> want;
    };
    // The estimate is (total - done) / rate: 50 bytes left at 10 B/s take 5 s. The finished case
    // has to be decided before the rate is looked at, since 100 of 100 at rate 0 would otherwise
    // be 0 / 0 or count as stalled. A count below zero or above the total gives no estimate,
    // because the numbers contradict each other.
    const std::vector<Case> cases = {
        {0, 100, 10.0, 10.0},
        {50, 100, 10.0, 5.0},
        {100, 100, 0.0, 0.0},  // done: 0 whatever the rate
        {0, 0, 10.0, std::nullopt},
        {0, -1, 10.0, std::nullopt},
        {0, 100, 0.0, std::nullopt},
        {0, 100, -3.0, std::nullopt},
        {150, 100, 10.0, std::nullopt},
        {-1, 100, 10.0, std::nullopt},
        {0, 100, std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = vget::etaSeconds(c.done, c.total, c.rate);
        EXPECT_EQ(got.has_value(), c.want.has_value())
            << c.done << "/" << c.total << " at " << c.rate;
        // Both sides must hold a value before they are dereferenced. If just one does, the check
        // above has already reported it, and the loop goes on with the next row.
        if (got && c.want) {
            EXPECT_DOUBLE_EQ(*got, *c.want);
        }
    }
}

// ---- Speed -----------------------------------------------------------------------

TEST(SpeedMeter, NeedsAQuarterSecondOfSamples) {
    // The argument is the length of the window in seconds. add takes a time in seconds and the
    // total count so far, not the bytes since the last call.
    vget::SpeedMeter m(1.5);
    EXPECT_FALSE(m.rate().has_value());
    m.add(0.0, 0);
    EXPECT_FALSE(m.rate().has_value());
    m.add(0.1, 1000);
    EXPECT_FALSE(m.rate().has_value());
    // The samples now span 0.3 s, enough for a rate: 3000 bytes / 0.3 s = 10000 B/s. At 0.1 s the
    // span was too short, and one early burst would have given a wild figure.
    m.add(0.3, 3000);
    ASSERT_TRUE(m.rate().has_value());
    EXPECT_NEAR(*m.rate(), 10000.0, 1e-6);
}

TEST(SpeedMeter, SteadyRate) {
    vget::SpeedMeter m(1.5);
    // 51 samples, 0.1 s apart, cover 5 s, more than three windows, so old samples have to be
    // dropped on the way without disturbing the result: 104857 bytes per step is 1048570 B/s. The
    // check allows a small difference because 0.1 has no exact binary form.
    for (int i = 0; i <= 50; ++i) m.add(i * 0.1, static_cast<int64_t>(i) * 104857);  // ~1 MiB/s
    ASSERT_TRUE(m.rate().has_value());
    EXPECT_NEAR(*m.rate(), 1048570.0, 1.0);
}

TEST(SpeedMeter, BytesBeforeTheFirstSampleDoNotCount) {
    // A continued job: the first report already says 5 GiB.
    vget::SpeedMeter m(1.5);
    // The rate must come from the difference to the first sample: ten steps of 10240 bytes in 1 s
    // give 102400 B/s. If the first count were taken as bytes just received, a continued job would
    // seem to run at several GiB/s.
    const int64_t base = 5368709120LL;
    for (int i = 0; i <= 10; ++i) m.add(i * 0.1, base + static_cast<int64_t>(i) * 10240);
    ASSERT_TRUE(m.rate().has_value());
    EXPECT_NEAR(*m.rate(), 102400.0, 1e-3);
}

TEST(SpeedMeter, OnlyTheLastWindowCounts) {
    vget::SpeedMeter m(1.5);
    int64_t bytes = 0;
    double t = 0.0;
    // The time runs on from this loop into the next, so the stall begins at about t = 2.0. The
    // count is raised after each sample, which makes the first one report 0 bytes.
    for (int i = 0; i < 20; ++i, t += 0.1) {  // 2 s at 10 MB/s
        m.add(t, bytes);
        bytes += 1000000;
    }
    ASSERT_TRUE(m.rate().has_value());
    EXPECT_NEAR(*m.rate(), 1e7, 1.0);
    // These samples cover about t = 2.0 to 3.9 with the same count. The window of 1.5 s at the end
    // starts at 2.4, inside the stall, so none of the fast part is left in it.
    for (int i = 0; i < 20; ++i, t += 0.1) m.add(t, bytes);  // then 2 s stalled
    ASSERT_TRUE(m.rate().has_value());
    // An exact comparison is right here: the counts at both ends of the window are equal, so their
    // difference is 0 and no rounding comes in.
    EXPECT_EQ(*m.rate(), 0.0);
}

TEST(SpeedMeter, RateSpansExactlyTheWindow) {
    // 10 MB/s during the first second, then nothing: at t = 2 s the rate is
    // what arrived in (0.5 s, 2 s] over 1.5 s.
    vget::SpeedMeter m(1.5);
    // std::min stops the count at 10000000 from t = 1.0 on. The window at t = 2.0 opens at 0.5,
    // where the count was 5000000, so 5000000 bytes arrived in 1.5 s, about 3333333 B/s. A rate
    // taken over the full 2 s would give 5000000 B/s and fail.
    for (int i = 0; i <= 20; ++i) m.add(i * 0.1, std::min(i, 10) * 1000000LL);
    ASSERT_TRUE(m.rate().has_value());
    EXPECT_NEAR(*m.rate(), 5e6 / 1.5, 1.0);
}

TEST(SpeedMeter, DroppingCountStartsAfresh) {
    vget::SpeedMeter m(1.5);
    m.add(0.0, 1000000);
    m.add(0.5, 2000000);
    // A lower count can't belong to the same run, and mixing it with the old samples would give a
    // negative rate. The meter forgets them and keeps this one as its new start, so there is no
    // rate again until a second sample is far enough away.
    m.add(1.0, 100);  // a new job started from a lower count
    EXPECT_FALSE(m.rate().has_value());
    m.add(1.5, 5100);
    ASSERT_TRUE(m.rate().has_value());
    // Only the two samples since the drop count: (5100 - 100) bytes over 0.5 s is 10000 B/s.
    EXPECT_NEAR(*m.rate(), 10000.0, 1e-6);
}

// ---- Durations and checksums -------------------------------------------------

TEST(ParseDuration, AcceptedValues) {
    // A number alone means seconds. With units the parts add up: "1h30m" is 3600 + 1800 = 5400,
    // and a unit in the middle may be left out, as in "1h1s". 596523 h is 2147482800 s and just
    // fits in an int32_t, whose largest value is 2147483647. Zero is accepted here, unlike in
    // parseSize.
    const std::vector<std::pair<const char*, int32_t>> cases = {
        {"0", 0},
        {"0s", 0},
        {"00", 0},
        {"1", 1},
        {"90", 90},
        {"3s", 3},
        {"90s", 90},
        {"5m", 300},
        {"1h", 3600},
        {"1h30m", 5400},
        {"2m30s", 150},
        {"1h0m1s", 3601},
        {"1h1s", 3601},
        {"5M", 300},
        {"2H", 7200},
        {"2147483647", 2147483647},
        {"596523h", 596523 * 3600},
    };
    for (const auto& c : cases) {
        vget::DurationResult r = vget::parseDuration(c.first);
        EXPECT_TRUE(r.ok) << c.first << ": " << r.error;
        EXPECT_EQ(r.seconds, c.second) << c.first;
    }
}

TEST(ParseDuration, RejectedValues) {
    // Units must go from large to small and appear once each, which rules out "30s1m" and "1m1m".
    // After a part with a unit the next number needs one too, so "1m30" isn't guessed to mean 90
    // s. The overflow rows fail at different steps: 596524 x 3600 = 2147486400 and 35791395 x 60 =
    // 2147483700 are too large after the multiplication, while "99999999999999999999" is too large
    // as a number.
    const std::vector<const char*> cases = {
        "",          "s",    "m5",     "-1",   "+5",         " 5",      "5 ",
        "1.5",       "1.5m", "10ms",   "1d",   "5x",         "30s1m",   "1m1m",
        "1s1s",      "1m30", "1h 30m", "0x10", "2147483648", "596524h", "99999999999999999999",
        "35791395m",  // above INT32_MAX seconds
    };
    for (const char* c : cases) {
        vget::DurationResult r = vget::parseDuration(c);
        EXPECT_FALSE(r.ok) << "\"" << c << "\" gave " << r.seconds;
        EXPECT_FALSE(r.error.empty()) << c;
    }
}

TEST(Checksum, ParseAcceptsKnownAlgorithmsWithTheirDigestLength) {
    const std::string h64(64, 'a');
    struct Case {
        std::string text, algorithm, hex;
    };
    // The digest is stored in lower case and the algorithm under one spelling, so "SHA256" and
    // "sha-1" come out as "sha256" and "sha1". Later code can then compare plain strings. The
    // lengths are two hex digits per byte of the digest, 64 for the 32 bytes of sha256.
    const std::vector<Case> cases = {
        {"sha256=" + h64, "sha256", h64},
        {"SHA256=" + std::string(64, 'F'), "sha256", std::string(64, 'f')},
        {"sha512=" + std::string(128, '0'), "sha512", std::string(128, '0')},
        {"sha224=" + std::string(56, '9'), "sha224", std::string(56, '9')},
        {"MD5=" + std::string(32, 'A'), "md5", std::string(32, 'a')},
        {"sha-1=" + std::string(40, 'd'), "sha1", std::string(40, 'd')},
        {"sha384=" + std::string(96, 'b'), "sha384", std::string(96, 'b')},
        {"Sha3-256=" + h64, "sha3-256", h64},
        {"sha3-512=" + std::string(128, 'c'), "sha3-512", std::string(128, 'c')},
    };
    for (const auto& c : cases) {
        vget::ChecksumResult r = vget::parseChecksum(c.text);
        ASSERT_TRUE(r.ok) << c.text << ": " << r.error;
        EXPECT_EQ(r.expected.algorithm, c.algorithm);
        EXPECT_EQ(r.expected.hex, c.hex);
    }
}

TEST(Checksum, ParseRefusesUnknownAlgorithmsAndMalformedHex) {
    const std::string h64(64, 'a');
    // The second string is a part that the error must contain. The text is split at the first '=',
    // so in the last row the extra '=' belongs to the digest. That digest is 65 characters long,
    // yet the complaint is about hexadecimal, so the characters are checked before the length. The
    // rows with 'g', a blank or "0x" keep the length at 64, so that only the character check can
    // catch them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"md4=" + std::string(32, 'a'), "unknown algorithm \"md4\""},
        {"=" + h64, "unknown algorithm"},
        {h64, "ALGO=HEX"},
        {"sha256:" + h64, "ALGO=HEX"},
        {"sha256=", "64 hex digits, not 0"},
        {"sha256=" + h64 + "a", "not 65"},
        {"sha256=" + h64.substr(1), "not 63"},
        {"sha512=" + h64, "128 hex digits"},
        {"sha256=" + h64.substr(1) + "g", "hexadecimal"},
        {"sha256= " + h64.substr(1), "hexadecimal"},
        {"sha256=0x" + h64.substr(2), "hexadecimal"},
        {"sha256=" + h64 + "=", "hexadecimal"},
    };
    for (const auto& c : cases) {
        vget::ChecksumResult r = vget::parseChecksum(c.first);
        EXPECT_FALSE(r.ok) << c.first;
        EXPECT_NE(r.error.find(c.second), std::string::npos) << c.first << ": " << r.error;
    }
    // The list of known algorithms is in the refusal.
    EXPECT_NE(vget::parseChecksum("md4=00").error.find(vget::checksumAlgorithmNames()),
              std::string::npos);
}

TEST(Checksum, FileDigestsMatchTheStandardVectors) {
    // mkdtemp writes the name it chose over the X's, so it needs a writable array and not a
    // pointer to a literal. It also creates the directory, which keeps runs at the same time out
    // of each other's files.
    char dir_template[] = "/tmp/vget-digest-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // The lambda returns a value, and the ASSERT macros work only in functions that return void,
    // so it uses EXPECT and guards the file pointer by hand. "wb" writes the bytes unchanged,
    // which a digest depends on.
    auto write = [&](const std::string& name, const std::string& data) {
        const std::string path = dir + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
            std::fclose(f);
        }
        return path;
    };
    const std::string empty = write("empty", "");
    const std::string abc = write("abc", "abc");
    const std::string million = write("million", std::string(1000000, 'a'));  // several read chunks
    struct Case {
        std::string path, algorithm, hex;
    };
    // These are the well-known digests of the empty message, of "abc" and of a million times 'a'.
    // The empty file checks the case where the read loop gets no data at all. The sha512 digest is
    // written as three adjacent literals, which the compiler joins into 128 digits.
    const std::vector<Case> cases = {
        {empty, "sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {abc, "sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {abc, "sha512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
         "3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {million, "sha256", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {abc, "sha3-256", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {abc, "md5", "900150983cd24fb0d6963f7d28e17f72"},
        {abc, "sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {million, "sha1", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        vget::DigestResult d = vget::fileDigest(c.path, c.algorithm);
        ASSERT_TRUE(d.ok) << c.path << " " << c.algorithm << ": " << d.error;
        EXPECT_EQ(d.hex, c.hex) << c.path << " " << c.algorithm;
    }
    // Every algorithm of the table is known to OpenSSL, with the table's length.
    for (const std::string name : {"md5", "sha1", "sha-1", "sha224", "sha256", "sha384", "sha512",
                                   "sha3-224", "sha3-256", "sha3-384", "sha3-512"}) {
        // The lookup accepts the spelling "sha-1" too, but fileDigest is called with the name from
        // the table entry it finds, which is the one that has to be known to OpenSSL.
        const vget::ChecksumAlgorithm* a = vget::findChecksumAlgorithm(name);
        ASSERT_NE(a, nullptr) << name;
        vget::DigestResult d = vget::fileDigest(abc, a->name);
        ASSERT_TRUE(d.ok) << name << ": " << d.error;
        // parseChecksum demands this many hex digits. If the table gave another length than the
        // real digest, a correct checksum from the user would be turned down.
        EXPECT_EQ(d.hex.size(), 2 * static_cast<size_t>(a->bytes)) << name;
    }
    vget::DigestResult missing = vget::fileDigest(dir + "/none", "sha256");
    EXPECT_FALSE(missing.ok);
    // The error is the bare text of the system, without the path, so a caller can put the file
    // name before it.
    EXPECT_EQ(missing.error, "No such file or directory");
    // The files have to go first, because rmdir removes an empty directory only.
    for (const char* name : {"empty", "abc", "million"}) std::remove((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

// ---- Exit statuses ---------------------------------------------------------------

TEST(ExitStatus, TableIsCompleteOrderedAndUnique) {
    std::size_t n = 0;
    // The table comes back as a pointer to its first row, with the number of rows stored through
    // the argument. Both are needed to walk it, as no end marker is relied on here.
    const vget::ExitInfo* t = vget::exitTable(&n);
    ASSERT_NE(t, nullptr);
    // The expected codes, in the order of the table. A new status has to be added here at its
    // place by number, or the count and order checks below fail.
    const std::vector<Exit> all = {
        Exit::kOk,
        Exit::kUsage,
        Exit::kProbeFailed,
        Exit::kProbeTimeout,
        Exit::kIncomplete,
        Exit::kOpenFailed,
        Exit::kFinishFailed,
        Exit::kSimpleTimeout,
        Exit::kSimpleHttp,
        Exit::kSimpleTransfer,
        Exit::kVerifyFailed,
        Exit::kInternal,
        Exit::kGaveUp,
        Exit::kWriteFailed,
        Exit::kPathLocked,
        Exit::kChecksumMismatch,
        Exit::kCutShort,
        Exit::kHttp4xx,
        Exit::kHttp5xx,
        Exit::kRefused,
        Exit::kConnectFailed,
        Exit::kNameNotResolved,
        Exit::kTlsNotTrusted,
        Exit::kTimeout,
        Exit::kSigHup,
        Exit::kSigInt,
        Exit::kSigTerm,
    };
    // The loop below indexes the table and this list with the same i, so unequal lengths must stop
    // the test here or it would read past the end of one of them.
    ASSERT_EQ(n, all.size());
    std::set<int> seen;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(t[i].code, all[i]);
        // insert returns a pair whose second part is false if the number was already in the set,
        // so two statuses that share a number fail here.
        EXPECT_TRUE(seen.insert(static_cast<int>(t[i].code)).second);
        EXPECT_TRUE(t[i].meaning != nullptr && t[i].meaning[0] != '\0');
        if (i > 0) {
            EXPECT_LT(static_cast<int>(t[i - 1].code), static_cast<int>(t[i].code));
        }
    }
    // Pinned: scripts rely on these numbers.
    const std::vector<std::pair<Exit, int>> pinned = {
        {Exit::kOk, 0},
        {Exit::kUsage, 1},
        {Exit::kInternal, 11},
        {Exit::kGaveUp, 12},
        {Exit::kWriteFailed, 13},
        {Exit::kPathLocked, 14},
        {Exit::kChecksumMismatch, 15},
        {Exit::kCutShort, 16},
        {Exit::kHttp4xx, 17},
        {Exit::kHttp5xx, 18},
        {Exit::kConnectFailed, 20},
        {Exit::kNameNotResolved, 21},
        {Exit::kRefused, 19},
        {Exit::kTlsNotTrusted, 22},
        {Exit::kTimeout, 23},
        {Exit::kSigInt, 130},
        {Exit::kSigTerm, 143},
    };
    for (const auto& p : pinned) EXPECT_EQ(static_cast<int>(p.first), p.second);

    const std::string text = vget::exitTableText();
    for (std::size_t i = 0; i < n; ++i) {
        // A line of the printed table is the number, two blanks, the meaning and a line break. The
        // search is for a part of the text, so anything before the number, such as padding,
        // doesn't disturb it.
        const std::string line =
            std::to_string(static_cast<int>(t[i].code)) + "  " + t[i].meaning + "\n";
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST(ExitStatus, StartResults) {
    // Codes the program doesn't know, here -77 and the positive 1, become kInternal and must not
    // pass for success. CD_START_HTTP_STATUS gives kHttp4xx from the code alone, because no HTTP
    // status is passed to this function. exitForFailure, tested further down, takes the cause into
    // account as well.
    const std::vector<std::pair<int32_t, Exit>> cases = {
        {CD_OK, Exit::kOk},
        {CD_START_PROBE_FAILED, Exit::kProbeFailed},
        {CD_START_PROBE_TIMEOUT, Exit::kProbeTimeout},
        {CD_START_TEMP_OPEN_FAILED, Exit::kOpenFailed},
        {CD_START_FINISH_FAILED, Exit::kFinishFailed},
        {CD_START_WRITE_FAILED, Exit::kWriteFailed},
        {CD_START_GAVE_UP, Exit::kGaveUp},
        {CD_START_BUSY, Exit::kInternal},
        {CD_START_PATH_LOCKED, Exit::kPathLocked},
        {CD_START_INTERNAL, Exit::kInternal},
        {CD_START_CUT_SHORT, Exit::kCutShort},
        {CD_START_HTTP_STATUS, Exit::kHttp4xx},
        {CD_START_REFUSED, Exit::kRefused},
        {-77, Exit::kInternal},
        {1, Exit::kInternal},
    };
    for (const auto& c : cases) EXPECT_EQ(vget::exitForStart(c.first), c.second) << c.first;
}

TEST(ExitStatus, SimpleResults) {
    // The one-request mode has its own set of codes and its own statuses, apart from a failed
    // setup, which shares kOpenFailed with a normal job. Unknown values become kInternal here too.
    const std::vector<std::pair<int32_t, Exit>> cases = {
        {CD_OK, Exit::kOk},
        {CD_SIMPLE_SETUP_FAILED, Exit::kOpenFailed},
        {CD_SIMPLE_TIMEOUT, Exit::kSimpleTimeout},
        {CD_SIMPLE_HTTP_STATUS, Exit::kSimpleHttp},
        {CD_SIMPLE_TRANSFER_FAILED, Exit::kSimpleTransfer},
        {-5, Exit::kInternal},
        {7, Exit::kInternal},
    };
    for (const auto& c : cases) EXPECT_EQ(vget::exitForSimple(c.first), c.second) << c.first;
}

TEST(ExitStatus, Signals) {
    // The status is 128 plus the signal number, the convention of shells, so 128 + 2 = 130 for an
    // interrupt. Signal 9 has no entry in the exit table and still follows the sum.
    EXPECT_EQ(vget::exitForSignal(2), 130);   // SIGINT
    EXPECT_EQ(vget::exitForSignal(15), 143);  // SIGTERM
    EXPECT_EQ(vget::exitForSignal(1), 129);   // SIGHUP
    EXPECT_EQ(vget::exitForSignal(9), 137);
}

TEST(ExitStatus, MessagesNameTheUrlOrPath) {
    const std::string url = "http://h/file.bin";
    const std::string out = "dir/file.bin";
    // Fills a StartFailure, whose members are given by position, so a change in their order must
    // be followed here. The defaults stand for a job with a limit of 60 s and no recorded cause.
    auto start = [&](int32_t rc, const std::string& reason = std::string(), int32_t giveUp = 60,
                     int32_t kind = 0, int32_t detail = 0) {
        return vget::messageForStart(
            vget::StartFailure{rc, url, out, reason, giveUp, kind, detail});
    };
    // Success has no message, so an empty text can be taken to mean that there is nothing to
    // print.
    EXPECT_EQ(start(CD_OK), "");
    EXPECT_EQ(vget::messageForSimple(CD_OK, url, out), "");
    struct Case {
        int32_t rc;
        std::string reason;
        std::vector<std::string> parts;  // each must appear in the message
        // Zero stands for no recorded cause, which lets most rows leave out this field and the
        // next.
        int32_t kind = 0;                // CD_GetLastFailureKind
        int32_t detail = 0;
    };
    // An empty reason must still give a full sentence, so most codes have a row without one. For a
    // failed write the library's text "cannot write dir/file.bin.tmp: ..." is cut down to the
    // system's part and put after "cannot save to". The advice to free some space appears for
    // CD_WRITE_NO_SPACE; a read-only file system gets "once that is fixed" instead.
    const std::vector<Case> cases = {
        {CD_START_PROBE_FAILED, "", {"could not get the length of " + url, "status was not 200"}},
        {CD_START_PROBE_FAILED,
         "HTTP 404 for the length request",
         {url + ": HTTP 404 for the length request"}},
        {CD_START_PROBE_TIMEOUT, "", {"could not get the length of " + url, "five times"}},
        {CD_START_TEMP_OPEN_FAILED, "", {out + ".tmp"}},
        {CD_START_FINISH_FAILED, "", {out + ".tmp could not be renamed to " + out}},
        {CD_START_WRITE_FAILED,
         "cannot write dir/file.bin.tmp: No space left on device",
         {"cannot save to " + out + ": No space left on device (the work files " + out +
          ".tmp and " + out + ".cfg are kept: free some space and run the same command again)"},
         CD_FAILURE_LOCAL_WRITE,
         CD_WRITE_NO_SPACE},
        {CD_START_WRITE_FAILED,
         "cannot write dir/file.bin.tmp: Read-only file system",
         {"cannot save to " + out + ": Read-only file system (", "once that is fixed"}},
        {CD_START_WRITE_FAILED, "", {"cannot save to " + out + ": a write failed"}},
        {CD_START_GAVE_UP,
         "HTTP 503 for range 0-1048575",
         {"gave up after 60 s without storing a byte of " + url + ": HTTP 503 for range 0-1048575",
          out + ".tmp and " + out + ".cfg are kept"}},
        {CD_START_GAVE_UP, "", {"gave up after 60 s", "no failed request was recorded"}},
        {CD_START_GAVE_UP,
         "the remote file changed 5 times during the job",
         {"gave up on " + url +
          ": the remote file changed 5 times during the job; nothing of it was kept"},
         CD_FAILURE_REMOTE_CHANGED},
        {CD_START_PATH_LOCKED,
         "",
         {out + " is being downloaded by another job", "nothing was touched"}},
        {CD_START_INTERNAL,
         "out of memory in a worker thread",
         {url + ": out of memory in a worker thread", "kept"}},
        {CD_START_CUT_SHORT,
         "the answer of unknown length did not end cleanly after 5000 bytes: transfer closed",
         {"the answer of unknown length from " + url +
              " was cut: the answer of unknown length did not end cleanly after 5000 bytes: "
              "transfer closed",
          "nothing was kept", out + ".tmp was removed", "cannot be continued"}},
        {CD_START_CUT_SHORT, "", {"was cut: the connection ended", "nothing was kept"}},
        {CD_START_HTTP_STATUS,
         "HTTP 404 for range 0-1048575",
         {url + " with a client error: HTTP 404 for range 0-1048575",
          out + ".tmp and " + out + ".cfg are kept"}},
        {CD_START_REFUSED,
         "refused answer for range 0-99: compressed (Content-Encoding: gzip)",
         {url + " were refused again and again: refused answer for range 0-99: compressed",
          "are kept"}},
        {-77, "", {"-77"}},
    };
    for (const auto& c : cases) {
        const std::string m = start(c.rc, c.reason, 60, c.kind, c.detail);
        for (const auto& part : c.parts)
            EXPECT_NE(m.find(part), std::string::npos) << c.rc << ": " << m;
    }
    // Three seconds instead of the usual 60 show that the number in the message comes from the
    // option and isn't fixed text.
    EXPECT_NE(start(CD_START_GAVE_UP, "x", 3).find("gave up after 3 s"), std::string::npos);
    // Without --give-up-after, only a Retry-After beyond what a job waits.
    const std::string asked =
        start(CD_START_GAVE_UP, "the server asks to wait 3600 s (Retry-After: 3600)", 0);
    EXPECT_NE(asked.find("gave up on " + url + ": the server asks to wait 3600 s"),
              std::string::npos)
        << asked;
    EXPECT_EQ(asked.find("gave up after"), std::string::npos) << asked;
    // A job that kept starting over did store bytes, and discarded them.
    const std::string kept_changing =
        start(CD_START_GAVE_UP, "the remote file changed 5 times during the job", 60,
              CD_FAILURE_REMOTE_CHANGED);
    // Both phrases belong to the ordinary message for giving up. When the remote file kept
    // changing they would mislead: bytes did arrive, and there are no work files to continue from.
    EXPECT_EQ(kept_changing.find("without storing"), std::string::npos) << kept_changing;
    EXPECT_EQ(kept_changing.find("are kept"), std::string::npos) << kept_changing;
    // The two failures of the length request need different words, since a server that doesn't
    // answer calls for something else than one that answers with an error.
    EXPECT_NE(start(CD_START_PROBE_TIMEOUT), start(CD_START_PROBE_FAILED));
    // A server that gives no length is fetched now: no advice to use --simple.
    for (const char* reason : {"", "no length in the answer to the length request (GET)"})
        EXPECT_EQ(start(CD_START_PROBE_FAILED, reason).find("--simple"), std::string::npos)
            << reason;
    // A setup failure is a local problem, so its message must name the output path. The other
    // three come from the request and must name the URL.
    const std::vector<std::pair<int32_t, std::string>> simple = {
        {CD_SIMPLE_SETUP_FAILED, out},
        {CD_SIMPLE_TIMEOUT, url},
        {CD_SIMPLE_HTTP_STATUS, url},
        {CD_SIMPLE_TRANSFER_FAILED, url},
    };
    for (const auto& c : simple) {
        const std::string m = vget::messageForSimple(c.first, url, out);
        EXPECT_NE(m.find(c.second), std::string::npos) << c.first << ": " << m;
        if (c.first == CD_SIMPLE_SETUP_FAILED) continue;
        // The request went beside an existing OUTPUT: nothing of it was removed or kept.
        const std::string beside = vget::messageForSimple(c.first, url, out, true);
        // With the last argument true, an OUTPUT was already there. The user must read that it is
        // untouched, and the usual words about partial data removed or kept must be gone, as they
        // could be taken to mean the old file.
        EXPECT_NE(beside.find(out + " was left as it was"), std::string::npos)
            << c.first << ": " << beside;
        EXPECT_EQ(beside.find("removed"), std::string::npos) << c.first << ": " << beside;
        EXPECT_EQ(beside.find("kept in"), std::string::npos) << c.first << ": " << beside;
    }
}

// Why a saved job is not continued, a start over, one connection: values of
// the library, each with its line.
TEST(JobReport, NoticeMessages) {
    // The codes before CD_NOTICE_REMOTE_CHANGED, apart from CONTINUING, explain why saved work
    // can't be used. An unknown code gives an empty text, so a value this program doesn't know
    // prints nothing odd.
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {CD_NOTICE_CONTINUING, ""},
        {CD_NOTICE_SAVED_OTHER_URL, "the saved job is for another URL, starting afresh"},
        {CD_NOTICE_SAVED_FILE_CHANGED,
         "the remote file changed since the job was saved, starting afresh"},
        {CD_NOTICE_SAVED_OTHER_LENGTH,
         "the saved job is for a file of another length, starting afresh"},
        {CD_NOTICE_SAVED_TEMP_SHORT,
         "the work file is shorter than its resume file claims (changed by something else), "
         "starting afresh"},
        {CD_NOTICE_SAVED_UNUSABLE, "the resume file holds no usable plan, starting afresh"},
        {CD_NOTICE_SAVED_IDENTITY_UNREADABLE,
         "the saved job's identity file cannot be read, starting afresh"},
        {CD_NOTICE_REMOTE_CHANGED, "the remote file changed during the download: starting over"},
        {CD_NOTICE_RANGES_IGNORED, "the server ignores ranges: going on with one connection"},
        {999, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vget::noticeMessage(c.first), c.second) << c.first;
        // The expected answer is read from the words in the table, so text and function can't
        // drift apart. "starting over" for a file that changed during the download doesn't count:
        // startsAfresh is about a saved job that was dropped at the start.
        EXPECT_EQ(vget::startsAfresh(c.first),
                  c.second.find("starting afresh") != std::string::npos)
            << c.first;
    }
    // The markers are those of curl -v: '>' for what is sent, '<' for what is received and '*' for
    // notes.
    EXPECT_EQ(vget::traceText(CD_TRACE_REQUEST, "GET / HTTP/1.1"), "> GET / HTTP/1.1");
    EXPECT_EQ(vget::traceText(CD_TRACE_RESPONSE, "HTTP/1.1 200 OK"), "< HTTP/1.1 200 OK");
    EXPECT_EQ(vget::traceText(CD_TRACE_INFO, "Connected"), "* Connected");
}

// The status and the first words of each cause of a failed job.
TEST(ExitCause, StatusAndWordsByCause) {
    const std::string url = "https://h/f";
    struct Case {
        // rc is what the start call returned, kind is the cause of the last failure and detail
        // belongs to the kind, for example the HTTP status 404.
        int32_t rc, kind, detail;
        vget::Exit exit;
        std::string first_words;
    };
    // The cause refines the code only where it says more. A failed length request with 404 becomes
    // kHttp4xx and with 500 kHttp5xx, but 302 is in neither range and keeps kProbeFailed. A job
    // that gave up on timeouts becomes kTimeout, while one that gave up on 503 stays kGaveUp.
    // CD_START_PROBE_TIMEOUT keeps its own status even with a timeout as cause. A status without a
    // known phrase, such as 599, is shown as the number alone.
    const std::vector<Case> cases = {
        {CD_START_PROBE_FAILED, CD_FAILURE_HTTP_STATUS, 404, vget::Exit::kHttp4xx,
         "the server answered 404 Not Found for " + url},
        {CD_START_PROBE_FAILED, CD_FAILURE_HTTP_STATUS, 401, vget::Exit::kHttp4xx,
         "the server answered 401 Unauthorized"},
        {CD_START_PROBE_FAILED, CD_FAILURE_HTTP_STATUS, 410, vget::Exit::kHttp4xx,
         "the server answered 410 Gone"},
        {CD_START_PROBE_FAILED, CD_FAILURE_HTTP_STATUS, 500, vget::Exit::kHttp5xx,
         "the server answered 500 Internal Server Error"},
        {CD_START_PROBE_FAILED, CD_FAILURE_HTTP_STATUS, 599, vget::Exit::kHttp5xx,
         "the server answered 599 for"},
        {CD_START_PROBE_FAILED, CD_FAILURE_HTTP_STATUS, 302, vget::Exit::kProbeFailed,
         "the server answered 302 for"},
        {CD_START_PROBE_FAILED, CD_FAILURE_CONNECT, 0, vget::Exit::kConnectFailed,
         "could not connect to the server of " + url},
        {CD_START_PROBE_FAILED, CD_FAILURE_RESOLVE, 0, vget::Exit::kNameNotResolved,
         "the host name of " + url + " could not"},
        {CD_START_PROBE_FAILED, CD_FAILURE_TLS_UNTRUSTED, 0, vget::Exit::kTlsNotTrusted,
         "the server's certificate is not trusted: why"},
        {CD_START_PROBE_FAILED, CD_FAILURE_TLS_HOST, 0, vget::Exit::kTlsNotTrusted,
         "the server's certificate is not trusted: why"},
        {CD_START_PROBE_FAILED, CD_FAILURE_TLS_OTHER, 0, vget::Exit::kProbeFailed,
         "the TLS connection to the server of"},
        {CD_START_PROBE_FAILED, CD_FAILURE_TIMEOUT, 0, vget::Exit::kTimeout,
         "the server of " + url + " did not answer in time"},
        {CD_START_PROBE_FAILED, CD_FAILURE_REFUSED_ANSWER, 0, vget::Exit::kProbeFailed,
         "could not get the length of " + url},
        {CD_START_PROBE_TIMEOUT, CD_FAILURE_TIMEOUT, 0, vget::Exit::kProbeTimeout,
         "could not get the length of " + url},
        {CD_START_GAVE_UP, CD_FAILURE_TIMEOUT, 0, vget::Exit::kTimeout,
         "gave up after 60 s without storing a byte of " + url + ": why"},
        {CD_START_GAVE_UP, CD_FAILURE_HTTP_STATUS, 503, vget::Exit::kGaveUp, "gave up after 60 s"},
        {CD_START_GAVE_UP, CD_FAILURE_REMOTE_CHANGED, 0, vget::Exit::kGaveUp,
         "gave up on " + url + ": why; nothing of it"},
        {CD_START_HTTP_STATUS, CD_FAILURE_HTTP_STATUS, 404, vget::Exit::kHttp4xx,
         "the server answered the range requests for " + url},
        {CD_START_REFUSED, CD_FAILURE_REFUSED_ANSWER, 0, vget::Exit::kRefused,
         "the server's answers for " + url + " were refused"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vget::exitForFailure(c.rc, vget::FailureCause{c.kind, c.detail}), c.exit)
            << c.first_words;
        // The fixed reason "why" makes it visible in the expected texts where the message inserts
        // the library's words. The output is just "f", the last part of the URL.
        const std::string m =
            vget::messageForStart(vget::StartFailure{c.rc, url, "f", "why", 60, c.kind, c.detail});
        // Position 0 means that the message begins with these words, which is stricter than
        // finding them somewhere in it.
        EXPECT_EQ(m.find(c.first_words), 0u) << m;
    }
}

TEST(ExitStatus, WriteFailureCauseIsTheSystemText) {
    // The prefix to remove is built from the output path and not found by looking for the first ":
    // ". For the path "a: b" such a search would return "b.tmp: File too large". If the text names
    // another file, nothing is cut and the whole text is kept, so no information is lost.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"cannot write o.bin.tmp: No space left on device", "o.bin", "No space left on device"},
        {"cannot write a: b.tmp: File too large", "a: b", "File too large"},  // a ": " in the path
        {"cannot write other.tmp: Input/output error", "o.bin",
         "cannot write other.tmp: Input/output error"},
        {"", "o.bin", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vget::writeFailureCause(std::get<0>(c), std::get<1>(c)), std::get<2>(c))
            << std::get<0>(c);
}

TEST(ExitStatus, VerifyFinishedFiles) {
    struct Case {
        bool tmp, cfg, file, replaced;
        // A value of -1 means not known: no file to measure, no report received or, for the total,
        // an answer without a length.
        int64_t size, done, total;
        Exit want;
    };
    // Work files come first: if either one is left the job is unfinished, even with a
    // complete-looking OUTPUT beside it. Otherwise OUTPUT must exist and have the reported total
    // as its size. When no total is known the size proves nothing, so it matters that this run put
    // the file in place: 1000 bytes replaced pass, while 14 bytes not replaced are an older file
    // and fail.
    const std::vector<Case> cases = {
        {false, false, true, true, 1000, 1000, 1000, Exit::kOk},
        {false, false, true, true, 1000, -1, -1, Exit::kOk},  // put in place without a report
        {false, false, true, false, 1000, 1000, 1000,
         Exit::kOk},  // found complete: reported, left alone
        {false, false, true, true, 999, 999, 1000, Exit::kVerifyFailed},  // short
        {false, false, true, true, 1001, 1000, 1000, Exit::kVerifyFailed},
        {false, false, false, true, -1, 1000, 1000, Exit::kVerifyFailed},  // missing
        {false, false, true, false, 14, -1, -1,
         Exit::kVerifyFailed},  // an older OUTPUT, stopped before a byte
        {false, false, true, false, 14, 4096, -1,
         Exit::kVerifyFailed},  // stopped in an answer of unknown length
        {false, false, true, false, 14, 500, 1000, Exit::kVerifyFailed},
        {true, true, false, true, -1, 500, 1000, Exit::kIncomplete},
        {true, false, false, true, -1, 500, 1000, Exit::kIncomplete},
        {false, true, false, true, -1, 500, 1000, Exit::kIncomplete},
        {true, true, true, false, 1000, 500, 1000,
         Exit::kIncomplete},  // an old OUTPUT beside a new unfinished job
    };
    for (const auto& c : cases) {
        vget::FinishedFiles f;
        f.tmpExists = c.tmp;
        f.cfgExists = c.cfg;
        f.outputIsFile = c.file;
        f.outputReplaced = c.replaced;
        f.outputSize = c.size;
        f.reportedDone = c.done;
        f.reportedTotal = c.total;
        EXPECT_EQ(vget::verifyFinished(f), c.want)
            << "tmp=" << c.tmp << " cfg=" << c.cfg << " file=" << c.file
            << " replaced=" << c.replaced << " size=" << c.size << " done=" << c.done
            << " total=" << c.total;
    }
}

// ---- Options -------------------------------------------------------------------------

vget::ParseOutcome parse(std::vector<std::string> args, vget::Options& o) {
    // The program's name goes in front, as in a real argv where the options start at index 1. The
    // pointers below are taken only after this insert, which may move the strings.
    args.insert(args.begin(), "vantrel-get");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return vget::parseOptions(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(Options, Accepted) {
    // One Options object is used for the whole test, so each call must also reset what the one
    // before it set. A quiet left over from "-q" would clash with "--verbose", and a leftover "-n"
    // would clash with "--simple".
    vget::Options o;

    auto r = parse({"http://h/dir/f.bin?x=1"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.url, "http://h/dir/f.bin?x=1");
    EXPECT_EQ(o.output, "f.bin");
    // The output name was derived from the URL. This flag keeps the difference, which the name
    // alone wouldn't show.
    EXPECT_FALSE(o.outputGiven);
    EXPECT_FALSE(o.connections.has_value());  // the library's default stays
    EXPECT_FALSE(o.segmentSize.has_value());
    EXPECT_FALSE(o.simple || o.quiet || o.verbose);
    EXPECT_TRUE(o.headers.empty());
    EXPECT_EQ(o.giveUpSeconds, 60);
    EXPECT_FALSE(o.checksum.has_value());

    r = parse({"-n", "8", "-k", "1M", "-q", "http://h/f", "out/x.bin"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.connections, 8);
    EXPECT_EQ(o.segmentSize, 1048576);
    EXPECT_EQ(o.output, "out/x.bin");
    EXPECT_TRUE(o.outputGiven);
    EXPECT_TRUE(o.quiet);

    // The long form with '=' and the extremes: 100 is the largest number of connections accepted,
    // and a segment may be as small as 1 byte.
    r = parse({"--connections=100", "--segment-size=1", "--verbose", "http://h/f"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.connections, 100);
    EXPECT_EQ(o.segmentSize, 1);
    EXPECT_TRUE(o.verbose);

    r = parse({"-n", "1", "http://h/f"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.connections, 1);
    EXPECT_EQ(o.urlShown, "http://h/f");

    r = parse({"http://u:pw@h/f"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.url, "http://u:pw@h/f");  // the request still sends it
    // urlShown is the form for messages, made the way shownUrl does it, so the password can't end
    // up on the screen or in a log.
    EXPECT_EQ(o.urlShown, "http://u:***@h/f");

    r = parse({"--simple", "-H", "X-Token: abc", "http://h/f"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_TRUE(o.simple);
    EXPECT_EQ(o.headers, std::vector<std::string>{"X-Token: abc"});

    r = parse(
        {"--give-up-after", "5m", "--checksum", "SHA256=" + std::string(64, 'A'), "http://h/f"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.giveUpSeconds, 300);
    ASSERT_TRUE(o.checksum.has_value());
    EXPECT_EQ(o.checksum->algorithm, "sha256");
    // The digest was given in capitals. The option goes through the same normalising as
    // parseChecksum, so it arrives in lower case.
    EXPECT_EQ(o.checksum->hex, std::string(64, 'a'));

    r = parse({"--give-up-after=0", "http://h/f"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.giveUpSeconds, 0);  // never

    r = parse({"--simple", "--checksum", "sha512=" + std::string(128, '1'), "http://h/f"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.checksum->algorithm, "sha512");

    // A name refused from the URL is fine when given explicitly.
    r = parse({"http://h/%2e%2e", "../up.bin"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.output, "../up.bin");

    // "--" lets OUTPUT start with '-'.
    r = parse({"http://h/f", "--", "-odd"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.output, "-odd");
}

TEST(Options, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-n", "8"},  // no URL
        {"ftp://h/f"},
        {"h/f"},
        {"http://h/f", "a", "b"},  // one OUTPUT at most
        {"--bogus", "http://h/f"},
        {"-n", "0", "http://h/f"},
        {"-n", "101", "http://h/f"},
        {"-n", "-3", "http://h/f"},
        {"-n", "abc", "http://h/f"},
        {"-n", "http://h/f"},
        {"-k", "0", "http://h/f"},
        {"-k", "-1", "http://h/f"},
        {"-k", "10X", "http://h/f"},
        {"-k", "99999999999999999999", "http://h/f"},
        {"--simple", "-n", "4", "http://h/f"},
        {"--simple", "-k", "1M", "http://h/f"},
        {"-q", "-v", "http://h/f"},
        {"http://h/a%2Fb"},  // no usable name from the URL
        {"http://h/-rf"},
        {"http://h/f", ""},          // empty OUTPUT
        {"http://h/f", "\xFF.bin"},  // OUTPUT not UTF-8
        {"--give-up-after", "5x", "http://h/f"},
        {"--give-up-after", "-1", "http://h/f"},
        {"--give-up-after", "", "http://h/f"},
        {"--give-up-after", "1.5s", "http://h/f"},
        {"--simple", "--give-up-after", "5s", "http://h/f"},  // --simple has its own bound
        {"--checksum", "md4=" + std::string(32, 'a'), "http://h/f"},
        {"--checksum", "sha256=" + std::string(63, 'a'), "http://h/f"},
        {"--checksum", "sha256=" + std::string(63, 'a') + "z", "http://h/f"},
        {"--checksum", "sha256", "http://h/f"},
        {"--checksum", "sha256=" + std::string(64, 'a'), "--checksum",
         "sha256=" + std::string(64, 'b'), "http://h/f"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        vget::Options o;
        auto r = parse(args, o);
        EXPECT_FALSE(r.run);
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 can match only at the very start, so this tests a prefix without
        // searching the rest of the text.
        EXPECT_EQ(r.errText.rfind("vantrel-get: ", 0), 0u) << r.errText;
        EXPECT_EQ(r.errText.back(), '\n');
        // Usage errors must stay out of the normal output, where a script may be reading.
        EXPECT_TRUE(r.outText.empty());
    }
}

// -H in both modes: the lines in their order, or a usage error that names the
// rule broken (and never shows a value, which may be a secret).
TEST(Options, HeaderLines) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool ok;
        std::vector<std::string> headers;  // when ok
        std::string error;                 // when !ok: part of the message
    };
    // The lines are kept in the order given and repeated names are not merged, since HTTP allows a
    // header to appear twice. "Accept:" with no value is passed on as it is. In the normal mode
    // the number of lines isn't limited by these rows, but "--simple" takes one at most.
    const std::vector<Case> cases = {
        {"one line",
         {"-H", "Authorization: Bearer t0k", "http://h/f"},
         true,
         {"Authorization: Bearer t0k"},
         ""},
        {"several, in order",
         {"-H", "B: 2", "--header", "A: 1", "--header=C: 3", "http://h/f", "out"},
         true,
         {"B: 2", "A: 1", "C: 3"},
         ""},
        {"the same name twice",
         {"-H", "X: 1", "-H", "X: 2", "http://h/f"},
         true,
         {"X: 1", "X: 2"},
         ""},
        {"a name with an empty value leaves the header out",
         {"-H", "Accept:", "http://h/f"},
         true,
         {"Accept:"},
         ""},
        {"a reserved name passes the parser (the library refuses it)",
         {"-H", "Range: bytes=0-1", "http://h/f"},
         true,
         {"Range: bytes=0-1"},
         ""},
        {"one line with --simple", {"--simple", "-H", "X: y", "http://h/f"}, true, {"X: y"}, ""},
        {"empty", {"-H", "", "http://h/f"}, false, {}, "the header line is empty"},
        {"empty with --simple",
         {"--simple", "-H", "", "http://h/f"},
         false,
         {},
         "the header line is empty"},
        {"CR LF", {"-H", "X: y\r\nEvil: 1", "http://h/f"}, false, {}, "must not contain CR or LF"},
        {"a trailing LF",
         {"--simple", "-H", "X: y\n", "http://h/f"},
         false,
         {},
         "must not contain CR or LF"},
        {"a bare CR", {"-H", "X: y\rz", "http://h/f"}, false, {}, "must not contain CR or LF"},
        {"no colon", {"-H", "Authorization Bearer s3cret", "http://h/f"}, false, {}, "has no ':'"},
        {"no colon with --simple",
         {"--simple", "-H", "X-y", "http://h/f"},
         false,
         {},
         "has no ':'"},
        {"a bad line after a good one",
         {"-H", "A: 1", "-H", "B", "http://h/f"},
         false,
         {},
         "\"B\": expected"},
        {"two lines with --simple",
         {"--simple", "-H", "A: 1", "-H", "B: 2", "http://h/f"},
         false,
         {},
         "--simple sends one extra header line at most, not 2"},
        {"-H without a value", {"http://h/f", "-H"}, false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vget::Options o;
        const auto r = parse(c.args, o);
        EXPECT_EQ(r.run, c.ok) << r.errText;
        if (c.ok) {
            EXPECT_EQ(o.headers, c.headers);
            EXPECT_EQ(o.url, "http://h/f");  // -H took one value, not the URL
            // The checks that follow are about the error text, which an accepted line doesn't
            // have.
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errText.rfind("vantrel-get: ", 0), 0u) << r.errText;
        // For "-H without a value" the expected part is empty and matches anything, so only the
        // status and the prefix are tested there. The wording of that error isn't fixed by this
        // test.
        EXPECT_NE(r.errText.find(c.error), std::string::npos) << r.errText;
        // The row without a colon holds "Authorization Bearer s3cret". The message may quote the
        // name but must stop before the rest, as the user may have just mistyped a real token. The
        // line after it checks the same for text behind a line break.
        EXPECT_EQ(r.errText.find("s3cret"), std::string::npos) << r.errText;
        EXPECT_EQ(r.errText.find("Evil"), std::string::npos) << r.errText;
    }
}

TEST(HeaderLine, Rules) {
    // An empty result from headerLineProblem means that the line is fine. The only shape demanded
    // is a ':' somewhere, so even ":" passes. CR and LF are refused anywhere in the line, because
    // a line break in a request starts another header.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"X: y", true},    {"X:y", true},     {"X:", true},        {":", true},
        {"X: a:b", true},  {"", false},       {"X", false},        {"X y", false},
        {"X: y\r", false}, {"X: y\n", false}, {"\r\nX: y", false}, {"X\n: y", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vget::headerLineProblem(c.first).empty(), c.second)
            << testing::PrintToString(c.first);
}

TEST(HeaderLine, LabelShowsTheNameOnly) {
    // The label ends at the first ':' or, before that, at a blank or a line break, and "..." shows
    // that something was left out. "X\r\nEvil: 1" therefore stops after 'X' although a ':'
    // follows. The "\x01" is a literal of its own because the compiler would otherwise read the
    // 'A' as one more hex digit of the escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Authorization: Bearer secret", "Authorization: ..."},
        {"Authorization:", "Authorization:"},
        {"Authorization Bearer secret", "Authorization ..."},
        {"X-Key", "X-Key"},
        {"X\r\nEvil: 1", "X ..."},
        {"\x01"
         "A: b",
         "\\x01A: ..."},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vget::headerLineLabel(c.first), c.second) << testing::PrintToString(c.first);
    // Tab, CR and LF get their short names, and other control bytes become \x with two capital hex
    // digits. Printed this way, text from outside can't move the cursor or break a line.
    EXPECT_EQ(vget::printable("a\tb\r\n\x7f"), "a\\tb\\r\\n\\x7F");
}

// The HTTP options: what each gives, and what is refused before any request.
TEST(Options, HttpOptions) {
    vget::Options o;
    auto r = parse({"http://h/f"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.http.userAgent, std::string("vantrel-get/") + vget::kVersion);
    EXPECT_FALSE(o.http.user || o.http.password || o.http.netrc || o.http.timestamping);
    EXPECT_TRUE(o.http.remoteTime);  // on by default
    // These settings are optionals, so not given can be told from given but empty. The empty proxy
    // further down depends on that.
    EXPECT_FALSE(o.http.connectTimeout || o.http.proxy || o.http.noproxy || o.http.loadCookies ||
                 o.http.saveCookies);

    r = parse({"-U", "Agent/2", "-u", "ann:p:w", "--netrc", "--load-cookies", "in.txt",
               "--save-cookies", "out.txt", "--no-remote-time", "-N", "--connect-timeout", "1m",
               "--proxy", "", "--noproxy", "a,b", "http://h/f"},
              o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.http.userAgent, "Agent/2");
    EXPECT_EQ(o.http.user, "ann");
    // User names can't hold a ':' in this form but passwords can, so "ann:p:w" is split into "ann"
    // and "p:w".
    EXPECT_EQ(o.http.password, "p:w");  // split at the first ':'
    EXPECT_TRUE(o.http.netrc && o.http.timestamping);
    EXPECT_FALSE(o.http.remoteTime);
    EXPECT_EQ(o.http.loadCookies, "in.txt");
    EXPECT_EQ(o.http.saveCookies, "out.txt");
    EXPECT_EQ(o.http.connectTimeout, 60);
    // An empty proxy is a value of its own and must be kept as one. If it were treated as not
    // given, the user's choice would be lost.
    EXPECT_EQ(o.http.proxy, "");
    EXPECT_EQ(o.http.noproxy, "a,b");

    r = parse({"--user", "ann", "-R", "http://h/f"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.http.user, "ann");
    // The call before this one set a password on the same object. That it is empty now shows both
    // that "--user ann" alone gives none and that nothing was carried over.
    EXPECT_FALSE(o.http.password.has_value());  // asked for when the job starts
    EXPECT_TRUE(o.http.remoteTime);

    r = parse({"--simple", "-U", "Agent/3", "http://h/f"}, o);
    ASSERT_TRUE(r.run) << r.errText;
    EXPECT_EQ(o.http.userAgent, "Agent/3");

    // Each row pairs a command line with a part of its message. "--connect-timeout 0" gets its own
    // refusal, since parseDuration accepts 0 and "--give-up-after" gives it a meaning. With
    // "--simple" the message names the long form of the option, even if the short one was typed:
    // "-N" is reported as "--timestamping".
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"-u", ":pw", "http://h/f"}, "--user: the user name is empty"},
        {{"-R", "--no-remote-time", "http://h/f"}, "cannot be used together"},
        {{"--connect-timeout", "0", "http://h/f"}, "--connect-timeout must be 1 second or more"},
        {{"--connect-timeout", "soon", "http://h/f"}, "--connect-timeout: "},
        {{"--load-cookies", "", "http://h/f"}, "--load-cookies: the file name is empty"},
        {{"-U", "a\r\nX: y", "http://h/f"}, "--user-agent: "},
        {{"--simple", "-u", "a:b", "http://h/f"}, "--user cannot be used with --simple"},
        {{"--simple", "--netrc", "http://h/f"}, "--netrc cannot be used with --simple"},
        {{"--simple", "-N", "http://h/f"}, "--timestamping cannot be used with --simple"},
        {{"--simple", "--proxy", "http://p:1", "http://h/f"},
         "--proxy cannot be used with --simple"},
        {{"--simple", "--save-cookies", "c.txt", "http://h/f"},
         "--save-cookies cannot be used with --simple"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::PrintToString(c.first));
        r = parse(c.first, o);
        EXPECT_FALSE(r.run);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.errText.find(c.second), std::string::npos) << r.errText;
        // The first row passes the password "pw" with an empty user name. The error has to name
        // the problem without quoting the value.
        EXPECT_EQ(r.errText.find("pw"), std::string::npos) << r.errText;
    }
}

TEST(Options, HelpAndVersion) {
    vget::Options o;
    auto r = parse({"--version"}, o);
    // run is false although nothing is wrong. The caller must look at status to tell a request for
    // information, 0, from a usage error, 1.
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.outText, std::string("vantrel-get ") + vget::kVersion + "\n");
    EXPECT_TRUE(r.errText.empty());

    for (const char* flag : {"--help", "-h"}) {
        r = parse({flag}, o);
        EXPECT_FALSE(r.run) << flag;
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_TRUE(r.errText.empty()) << flag;
        // The help has to mention each option and some facts users look for, such as what happens
        // to a file whose checksum fails. An option added to the parser needs its entry here to be
        // covered.
        for (const char* want : {"Usage:",
                                 "--connections",
                                 "--segment-size",
                                 "--simple",
                                 "--header",
                                 "--quiet",
                                 "--verbose",
                                 "--version",
                                 "--give-up-after",
                                 "--checksum",
                                 "OUTPUT.bad",
                                 "several times",
                                 "no length",
                                 "status 16",
                                 "start over",
                                 "Exit status",
                                 "--user-agent",
                                 "--user",
                                 "--netrc",
                                 "--load-cookies",
                                 "--save-cookies",
                                 "--remote-time",
                                 "--no-remote-time",
                                 "--timestamping",
                                 "--connect-timeout",
                                 "--proxy",
                                 "--noproxy",
                                 "md5 and sha1 are weak"}) {
            EXPECT_NE(r.outText.find(want), std::string::npos) << flag << " lacks " << want;
        }
        // The footer carries the whole exit-status table and the algorithms.
        EXPECT_NE(r.outText.find(vget::exitTableText()), std::string::npos) << flag;
        // The help text must hold the very strings that the table functions return, so a new
        // status or algorithm can't be missing from it.
        EXPECT_NE(r.outText.find(vget::checksumAlgorithmNames()), std::string::npos) << flag;
    }
}

// ---- Input list (-i) and the board of several ------------------------------------

TEST(InputList, DownloadsAndTheirOptions) {
    const std::string sha(64, 'A');
    const auto r = vget::parseInputList(
        "# c\n\nhttp://h/a\n  out=x.bin\n\tdir=d\r\n  # note\nhttps://h/b\n"
        "  header=X: 1\n  header=Y: 2\n  checksum=sha256=" +
            sha + "\n",
        "list");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].urls, std::vector<std::string>{"http://h/a"});
    EXPECT_EQ(r.entries[0].line, 3);
    EXPECT_EQ(r.entries[0].out, std::optional<std::string>("x.bin"));
    // The line began with a tab and ended in CR LF. Either blanks or a tab mark an option line,
    // and the CR must be dropped or it would become part of the directory's name.
    EXPECT_EQ(r.entries[0].dir, std::optional<std::string>("d"));
    EXPECT_EQ(r.entries[1].line, 7);
    // A repeated header= adds a line and doesn't replace the one before, as with "-H" on the
    // command line.
    EXPECT_EQ(r.entries[1].headers, (std::vector<std::string>{"X: 1", "Y: 2"}));
    ASSERT_TRUE(r.entries[1].checksum.has_value());
    EXPECT_EQ(r.entries[1].checksum->hex, std::string(64, 'a'));
}

TEST(InputList, TheFirstBadLineIsNamedByItsNumber) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  out=x\nhttp://h/a\n", "list:1: an option line"},
        {"http://h/a\n  out\n", "list:2: expected KEY=VALUE"},
        {"http://h/a\n  out=\n", "list:2: out= is empty"},
        {"http://h/a\n  size=3\n", "list:2: unknown option \"size\""},
        {"http://h/a\n\n  header=X\n", "list:3: header=\"X\""},
        {"http://h/a\n  checksum=crc32=00\n", "list:2: checksum=: unknown algorithm"},
        {"http://h/a\n  checksum=md5=00\n",
         "list:2: checksum=: a md5 digest has 32 hex digits, not 2"},
        {"http://h/a\nh/b\n", "list:2: expected a URL"},
        {"http://h/a\t\thttp://m/a\n", "list:1: an empty source"},
        {"http://h/a\tm/a\n", "list:1: expected a URL"},
        {"http://h/a http://h/b\n", "list:1: a URL holds no blank"},
    };
    for (const auto& c : cases) {
        const auto r = vget::parseInputList(c.first, "list");
        EXPECT_FALSE(r.ok) << c.first;
        // A URL read before the bad line must not come back either, so a list with a mistake can't
        // be started halfway.
        EXPECT_TRUE(r.entries.empty());
        EXPECT_EQ(r.error.rfind(c.second, 0), 0u) << r.error;
    }
    // A list with no text is not an error of the parser.
    EXPECT_TRUE(vget::parseInputList("", "list").ok);
}

TEST(InputList, TabSeparatedUrlsAreTheSourcesOfOneFile) {
    const auto r =
        vget::parseInputList("http://h/a\thttps://m/a\thttp://n/a\n  out=x\nhttp://h/b\n", "list");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.entries.size(), 2u);
    // A tab inside a line separates sources, while a tab at its start marks an option. The three
    // URLs make one entry in the order written, and the out= below belongs to that entry as a
    // whole.
    EXPECT_EQ(r.entries[0].urls,
              (std::vector<std::string>{"http://h/a", "https://m/a", "http://n/a"}));
    EXPECT_EQ(r.entries[0].out, std::optional<std::string>("x"));
    EXPECT_EQ(r.entries[1].urls, (std::vector<std::string>{"http://h/b"}));
}

TEST(Board, LinesFitTheWidth) {
    // The two euro signs take three bytes each but show as one character, so a limit counted in
    // bytes and one counted in characters give different results.
    const std::string name = "a-rather-long-file-name-\xE2\x82\xAC\xE2\x82\xAC.tar.gz";
    for (std::size_t cols : {40u, 41u, 60u, 80u, 200u}) {
        const std::string line = vget::formatBoardLine(name, 512, 1024, 2048.0, cols);
        std::size_t points = 0;
        // Bytes of the form 10xxxxxx continue a character and are skipped, so the sum is the
        // number of code points. The loop variable is unsigned so that bytes above 0x7F don't turn
        // negative.
        for (unsigned char c : line) points += (c & 0xC0) != 0x80;
        // One column stays free, because many terminals wrap or delay the wrap when the last
        // column is written, and that would upset a board redrawn in place.
        EXPECT_LE(points, cols - 1) << line;
        EXPECT_NE(line.find(" 50.0%"), std::string::npos) << line;
        EXPECT_TRUE(vget::utf8ToUtf16(line).has_value()) << line;  // never cut inside a character
        vget::BoardTotals t{2, 1, 5, 512, 1024, 2048.0};
        EXPECT_LE(vget::formatTotalLine(t, cols).size(), cols - 1);
    }
    EXPECT_EQ(vget::formatBoardLine("f", 512, 1024, 2048.0, 80).rfind("f  ", 0), 0u);
    // 512 bytes are left at 2048 B/s, which is 0.25 s, rounded up to one second.
    EXPECT_NE(vget::formatBoardLine("f", 512, 1024, 2048.0, 80).find("ETA 0:01"),
              std::string::npos);
    // The '~' shows that the name was shortened to leave room for the figures. The percentage must
    // survive at 40 columns too, as the loop above checks.
    EXPECT_NE(vget::formatBoardLine(name, 512, 1024, 2048.0, 40).find("~"), std::string::npos);
    EXPECT_NE(vget::formatBoardLine("f", 512, -1, std::nullopt, 80).find("512 B  --.- B/s"),
              std::string::npos);
}

// A worker's wait shows on its download's line of the board, in the ETA's
// place, once the count has stood still for a second.
TEST(Board, TheWaitStateStandsInTheEtasPlace) {
    const std::string busy = vget::waitStateText(CD_WAIT_BUSY, 7001);
    const std::string line = vget::formatBoardLine("f", 512, 1024, 2048.0, 80, busy);
    // The wait text follows the rate directly, where "ETA ..." would stand. 512 of 1024 bytes give
    // the 50.0%, and 2048 B/s reads as "2.0 KiB/s".
    EXPECT_NE(line.find(" 50.0%  2.0 KiB/s  server busy, retrying in 8 s"), std::string::npos)
        << line;
    EXPECT_EQ(line.find("ETA"), std::string::npos) << line;
    // At 30 columns the text doesn't fit in full. The line is shortened to 29 and must not run
    // over.
    EXPECT_LE(vget::formatBoardLine("f", 512, 1024, 2048.0, 30, busy).size(), 29u);

    // The note keeps the last count and the time it changed, so the calls below depend on their
    // order. Its arguments are the time in seconds, the bytes so far, the wait state and the wait
    // in milliseconds.
    vget::WaitNote note;
    // The first call starts the clock at 0.0. Short pauses between requests are normal, so the
    // text waits until the count has been still for a full second, which is reached at 1.0 but not
    // at 0.9.
    EXPECT_EQ(note.at(0.0, 100, CD_WAIT_BUSY, 2000), "");
    EXPECT_EQ(note.at(0.9, 100, CD_WAIT_BUSY, 2000), "");
    EXPECT_EQ(note.at(1.0, 100, CD_WAIT_BUSY, 2000), "server busy, retrying in 2 s");
    // The count went from 100 to 200, so the clock starts again at 1.5 even though the state is
    // still busy: another connection may be bringing in data.
    EXPECT_EQ(note.at(1.5, 200, CD_WAIT_BUSY, 2000), "");  // bytes came in: none for a second
    // The count has now been still for 1.5 s, but without a wait state there is nothing to say.
    EXPECT_EQ(note.at(3.0, 200, CD_WAIT_NONE, 0), "");
}

}  // namespace
