/*
 * Builds the short texts of the progress display from raw byte counts, rates and seconds. Sizes
 * and rates share one scaling routine, while percent and etaSeconds do the arithmetic and give
 * nullopt for a figure that cannot be known, which the line builders replace by a placeholder or a
 * shorter line. The board and total lines are assembled in full and then cut by code points, not
 * bytes. Only WaitNote keeps state from one call to the next.
 */
#include "human_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vantrel/vantrel.h"

namespace vget {

namespace {

std::string scaled(double v, const char* suffix) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    char buf[64];
    if (v < 1024.0) {
        // Floored because %.0f rounds: a rate of 1023.7 shows as "1023 B/s", not "1024 B/s".
        std::snprintf(buf, sizeof buf, "%.0f B%s", std::floor(v), suffix);
        return buf;
    }
    std::size_t u = 0;
    v /= 1024.0;
    // Move on while the value would be printed as 1024.0 or more.
    while (v >= 1023.95 && u + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
        // 1048575 bytes are 1023.999 KiB, above the limit, so they become "1.0 MiB". The bound on
        // u keeps the index inside kUnits; larger values stay in EiB.
        v /= 1024.0;
        ++u;
    }
    std::snprintf(buf, sizeof buf, "%.1f %s%s", v, kUnits[u], suffix);
    return buf;
}

}  // namespace

std::string formatBytes(int64_t bytes) {
    if (bytes < 0) return "?";
    return scaled(static_cast<double>(bytes), "");
}

std::string countBytes(int64_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string formatRate(double bytesPerSecond) {
    // The negated comparison catches NaN too, since every comparison with NaN is false.
    if (!(bytesPerSecond >= 0.0) || std::isinf(bytesPerSecond)) return "?/s";
    return scaled(bytesPerSecond, "/s");
}

std::string formatEta(double seconds) {
    if (!(seconds >= 0.0) || std::isinf(seconds)) return "--:--";
    // Rounded up, so 0.2 s left shows "0:01" and "0:00" appears only when nothing is left.
    double r = std::ceil(seconds);
    // The limit is 359999 s, or 99:59:59. Testing it before the cast also keeps the value within a
    // 32-bit long.
    if (r > 99.0 * 3600 + 59 * 60 + 59) return ">99h";
    long s = static_cast<long>(r);
    char buf[32];
    if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    }
    return buf;
}

std::string formatEta(std::optional<double> seconds) {
    return seconds ? formatEta(*seconds) : std::string("--:--");
}

std::string formatElapsed(double seconds) {
    if (!(seconds >= 0.0) || std::isinf(seconds)) return "?";
    char buf[48];
    // The limits sit where rounding would add a digit: 9.994 prints "9.99 s" and 9.995 goes on to
    // "10.0 s". Likewise 59.95 goes on to "1m00s", so "60.0 s" never appears.
    if (seconds < 9.995) {
        std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    } else if (seconds < 59.95) {
        std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    } else {
        // Rounded by hand, not with lround: the program then needs nothing of
        // libm. Capped where a 32-bit long ends (about 31 years).
        const long s = seconds < 1e9 ? static_cast<long>(seconds + 0.5) : 999999999L;
        if (s < 3600) {
            std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
        } else {
            std::snprintf(buf, sizeof buf, "%ldh%02ldm%02lds", s / 3600, (s / 60) % 60, s % 60);
        }
    }
    return buf;
}

std::optional<double> etaSeconds(int64_t done, int64_t total, double bytesPerSecond) {
    if (total <= 0 || done < 0 || done > total) return std::nullopt;
    // Tested before the rate, so a finished download has 0 seconds left even when its rate is zero
    // or unusable.
    if (done == total) return 0.0;
    if (!(bytesPerSecond > 0.0) || std::isinf(bytesPerSecond)) return std::nullopt;
    return static_cast<double>(total - done) / bytesPerSecond;
}

std::optional<double> percent(int64_t done, int64_t total) {
    if (total <= 0) return std::nullopt;
    // Converted to double before dividing: integer division would drop the fraction, and 100 *
    // done could overflow for huge counts.
    double p = 100.0 * static_cast<double>(done) / static_cast<double>(total);
    if (p < 0.0) p = 0.0;
    if (p > 100.0) p = 100.0;
    return p;
}

std::string formatProgressLine(int64_t done, int64_t total, std::optional<double> bytesPerSecond) {
    std::string rate = bytesPerSecond ? formatRate(*bytesPerSecond) : std::string("--.- B/s");
    std::string line;
    if (auto p = percent(done, total)) {
        char pct[16];
        // Never show 100.0% before the last byte is in.
        double shown = (done<total&& * p> 99.9) ? 99.9 : *p;
        std::snprintf(pct, sizeof pct, "%5.1f%%", shown);
        line += pct;
        line += "  " + formatBytes(done) + " / " + formatBytes(total);
        line += "  " + rate;
        // Passing 0.0 for an unknown rate gives "--:--", except when done equals total: then the
        // ETA is "0:00".
        line += "  ETA " + formatEta(bytesPerSecond ? etaSeconds(done, total, *bytesPerSecond)
                                                    : etaSeconds(done, total, 0.0));
    } else {
        line += formatBytes(done) + "  " + rate;
    }
    return line;
}

namespace {

// Code points of UTF-8 text (a continuation byte adds none).
std::size_t columnsOf(const std::string& s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the bit pattern 10xxxxxx, which the mask picks out.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The first `cols` code points of `s`.
std::string firstColumns(const std::string& s, std::size_t cols) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Cuts just before the first byte of the next code point, so no character is split.
            if (n == cols) return s.substr(0, i);
            ++n;
        }
    }
    return s;
}

// `name` cut to `cols` code points, '~' standing for what was cut.
std::string fittedName(const std::string& name, std::size_t cols) {
    // A short name is padded with spaces, which keeps the columns after it aligned. A long one
    // gives up its last place to the mark: "abcdef" in 4 columns becomes "abc~".
    if (columnsOf(name) <= cols) return name + std::string(cols - columnsOf(name), ' ');
    // Without this, cols - 1 would wrap around to a huge unsigned value.
    if (cols == 0) return std::string();
    return firstColumns(name, cols - 1) + "~";
}

}  // namespace

std::string WaitNote::at(double t, int64_t done, int32_t state, int32_t msLeft) {
    // lastDone_ starts at -1, so a first sample of 0 or more starts the clock. If done stays the
    // same from t = 3.0, the text is empty at 3.9 and shown from 4.0 on. The times must come from
    // one clock, in seconds.
    if (done != lastDone_) {
        lastDone_ = done;
        lastChangeT_ = t;
    }
    return t - lastChangeT_ >= 1.0 ? waitStateText(state, msLeft) : std::string();
}

std::string formatBoardLine(const std::string& name, int64_t done, int64_t total,
                            std::optional<double> bytesPerSecond, std::size_t columns,
                            const std::string& waiting) {
    const std::size_t width = columns > 1 ? columns - 1 : 0;
    std::string amount;
    if (auto p = percent(done, total)) {
        char pct[16];
        std::snprintf(pct, sizeof pct, "%5.1f%%", (done<total&& * p> 99.9) ? 99.9 : *p);
        amount = pct;
    } else {
        amount = formatBytes(done);
    }
    const std::string rate = bytesPerSecond ? formatRate(*bytesPerSecond) : std::string("--.- B/s");
    const std::string eta =
        !waiting.empty()
            ? waiting
            : "ETA " + formatEta(bytesPerSecond ? etaSeconds(done, total, *bytesPerSecond)
                                                : std::optional<double>());
    // The name keeps 10 columns at least; what does not fit then goes.
    constexpr std::size_t kMinName = 10;
    std::string tail = "  " + amount + "  " + rate + "  " + eta;
    // With 40 columns the width is 39: a tail of 29, such as "   42.0%  3.4 MiB/s  ETA 0:04", just
    // fits beside the 10 for the name. With 39 columns the ETA goes, the tail shrinks to 19 and
    // the name gets 19.
    if (columnsOf(tail) + kMinName > width) tail = "  " + amount + "  " + rate;
    if (columnsOf(tail) + kMinName > width) tail = "  " + amount;
    const std::size_t room = width > columnsOf(tail) ? width - columnsOf(tail) : 0;
    // The outer cut matters when even the amount alone is wider than the line; room is then 0 and
    // the name is empty.
    return firstColumns(fittedName(name, room) + tail, width);
}

std::string formatTotalLine(const BoardTotals& t, std::size_t columns) {
    const std::size_t width = columns > 1 ? columns - 1 : 0;
    // The rate first: it is what a short line keeps.
    std::string line = "total  " + formatRate(t.rate) + "  " + std::to_string(t.ended) + " of " +
                       std::to_string(t.all) + " ended, " + std::to_string(t.running) + " running";
    if (t.total > 0) line += "  " + formatBytes(t.done) + " / " + formatBytes(t.total);
    return firstColumns(line, width);
}

std::string waitStateText(int32_t state, int32_t msLeft) {
    // Milliseconds are rounded up to whole seconds: 7200 gives 8 and 1 gives 1. A negative
    // remainder counts as 0.
    const std::string in =
        " in " + std::to_string((std::max<int32_t>(msLeft, 0) + 999) / 1000) + " s";
    switch (state) {
        case CD_WAIT_BUSY:
            return "server busy, retrying" + in;
        case CD_WAIT_ERROR:
            return "request failed, retrying" + in;
        case CD_WAIT_REFUSED:
            return "answer refused, trying again" + in;
        default:
            // The empty text makes formatBoardLine show the ETA as usual.
            return std::string();
    }
}

}  // namespace vget
