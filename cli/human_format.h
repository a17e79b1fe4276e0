// Sizes, rates, times and progress lines as people read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vget {

// "512 B", "1.0 KiB", "12.3 MiB", "2.0 GiB" (one decimal, 1024-based; a value
// that would round to 1024.0 of a unit is shown in the next unit).
// Negative input gives "?".
std::string formatBytes(int64_t bytes);

// The exact count: "1 byte", "0 bytes", "1048576 bytes".
std::string countBytes(int64_t bytes);

// formatBytes of a rate, with "/s". Negative, NaN or infinite gives "?/s".
std::string formatRate(double bytesPerSecond);

// An ETA or remaining time: "0:05", "12:34", "1:02:03"; "99:59:59" at most
// (longer shows ">99h"); negative/NaN/unknown gives "--:--".
std::string formatEta(double seconds);
std::string formatEta(std::optional<double> seconds);

// An elapsed time for the final line: "0.42 s", "12.3 s", "4m05s", "1h02m03s".
std::string formatElapsed(double seconds);

// Seconds left at `bytesPerSecond`; nullopt when the total is unknown
// (<= 0), done is outside 0..total, or the rate is not positive. 0 when done.
std::optional<double> etaSeconds(int64_t done, int64_t total, double bytesPerSecond);

// Percentage of done/total, clamped to 0..100; nullopt when total <= 0.
std::optional<double> percent(int64_t done, int64_t total);

// The progress line without any terminal control characters, e.g.
// " 42.0%  12.3 MiB / 25.0 MiB  3.4 MiB/s  ETA 0:04".
// An unknown total (<= 0) shows only the bytes and the rate; an unknown rate
// (nullopt) shows "--.- B/s".
std::string formatProgressLine(int64_t done, int64_t total, std::optional<double> bytesPerSecond);
// What a waiting worker is doing, for the progress line: "server busy,
// retrying in 8 s" and the like for a CD_WAIT_* state and the milliseconds
// left; empty for CD_WAIT_NONE.
std::string waitStateText(int32_t state, int32_t msLeft);
// The wait state a progress line shows: waitStateText once the count
// `done` has not moved for a second (a worker waits to retry while nothing
// comes in), "" before.
class WaitNote {
public:
    std::string at(double t, int64_t done, int32_t state, int32_t msLeft);

private:
    int64_t lastDone_ = -1;     // done at the last sample
    double lastChangeT_ = 0.0;  // when done last changed
};

// One download's line of the board of several, at most `columns` - 1
// characters wide (a code point counts as one): the name, cut with '~' to
// fit, then the percentage (or the bytes when the total is unknown), the
// rate and the ETA; the ETA, then the rate go first when the width is short.
// A `waiting` text (waitStateText) stands in the ETA's place and goes
// after the rate.
std::string formatBoardLine(const std::string& name, int64_t done, int64_t total,
                            std::optional<double> bytesPerSecond, std::size_t columns,
                            const std::string& waiting = std::string());

// The total line under them: "total  3.4 MiB/s  1 of 5 ended, 2 running
// 12.0 MiB / 40.0 MiB", cut to `columns` - 1 characters.
struct BoardTotals {
    int running = 0;
    int ended = 0;
    int all = 0;
    int64_t done = 0;
    int64_t total = 0;  // of the running downloads whose size is known
    double rate = 0.0;
};
std::string formatTotalLine(const BoardTotals& t, std::size_t columns);

}  // namespace vget
