// bench/speed_limit: the speed limits of the library (CD_SetSpeedLimit,
// CD_SetProcessSpeedLimit) measured on loopback, as bench/run's scenario
// "speed-limit" runs it. Prints one Markdown table on standard error (the
// library's diagnostics go to standard output) and exits 0 when every
// goal holds, 1 when one does not, 2 when a download failed.
//
//   A  one job limited to L for about 20 s: its average within 2 % of L,
//      no second (sliding 1 s windows, 100 ms apart) above 1.25 L;
//   B  two jobs under a process-wide total T: each within 10 % of T/2,
//      their sum within 2 % of T;
//   C  two jobs without a limit, then a limit set on a third job that runs
//      beside them: their rate afterwards at least 90 % of before.
//
// Usage: speed_limit [L_MiB [T_MiB [connections]]]   (defaults 4, 6, 16)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"
#include "test_util.h"
#include "vantrel/vantrel.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t MiB = 1048576;
constexpr int kJobs = 3;
constexpr double kSampleSeconds = 0.1;

std::atomic<std::int64_t> g_done[kJobs];

template <int N>
void progress(std::int64_t done, std::int64_t) {
    g_done[N].store(done, std::memory_order_relaxed);
}
const CD_ProgressCallBack kCallbacks[kJobs] = {&progress<0>, &progress<1>, &progress<2>};

// One job on a thread of its own.
struct Job {
    CD_HANDLE h = nullptr;
    std::thread thread;
    std::atomic<int> rc{1};
    std::atomic<bool> ended{false};
};

void start(Job& job, int slot, const std::string& url, const std::string& path, int connections,
           std::int64_t limit) {
    g_done[slot].store(0);
    job.h = CD_CreateDownlaoder();
    const std::u16string wide = vtest::toU16(path);
    CD_SetBasicInfo(job.h, url.c_str(), reinterpret_cast<const CD_WCHAR*>(wide.c_str()));
    CD_SetDownlaodThreadMaxCount(job.h, connections);
    CD_SetDownloadPartialLen(job.h, 4 * MiB);
    CD_RegisterProgressCallBack(job.h, kCallbacks[slot]);
    CD_SetSpeedLimit(job.h, limit);
    job.thread = std::thread([&job] {
        job.rc = CD_Start(job.h);
        job.ended = true;
    });
}

bool finish(Job& job, const std::string& path, const std::string& body) {
    job.thread.join();
    CD_ReleaseDownloader(job.h);
    const bool ok = job.rc == CD_OK && vtest::readFile(path) == body;
    std::remove(path.c_str());
    return ok;
}

// Bytes of each job every 100 ms while `go_on` holds.
template <typename Until>
std::vector<std::vector<std::int64_t>> sample(int jobs, Until go_on) {
    std::vector<std::vector<std::int64_t>> s(jobs);
    auto next = Clock::now();
    while (go_on()) {
        for (int j = 0; j < jobs; ++j) s[j].push_back(g_done[j].load());
        next += std::chrono::milliseconds(static_cast<int>(kSampleSeconds * 1000));
        std::this_thread::sleep_until(next);
    }
    for (int j = 0; j < jobs; ++j) s[j].push_back(g_done[j].load());
    return s;
}

// Average rate over samples [from, to) of one job.
double rate(const std::vector<std::int64_t>& s, std::size_t from, std::size_t to) {
    return static_cast<double>(s[to] - s[from]) / (static_cast<double>(to - from) * kSampleSeconds);
}

double highestSecond(const std::vector<std::int64_t>& s) {
    const std::size_t w = static_cast<std::size_t>(1.0 / kSampleSeconds + 0.5);
    double top = 0;
    for (std::size_t i = 0; i + w < s.size(); ++i) top = std::max(top, rate(s, i, i + w));
    return top;
}

double mib(double bytes) { return bytes / MiB; }

struct Verdicts {
    bool ok = true;
    void row(const char* what, double value, const char* goal, bool met) {
        std::fprintf(stderr, "| %s | %.3f | %s | %s |\n", what, value, goal,
                     met ? "met" : "**missed**");
        ok = ok && met;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const double L = (argc > 1 ? std::atof(argv[1]) : 4.0) * MiB;
    const double T = (argc > 2 ? std::atof(argv[2]) : 6.0) * MiB;
    const int n = argc > 3 ? std::atoi(argv[3]) : 16;
    const std::string dir = vtest::makeTempDir();
    vtest::TestServer server;
    // A: 20 s at L.
    vtest::Resource a;
    a.body = vtest::randomBytes(static_cast<std::size_t>(20 * L), 1);
    server.set("/a", a);
    // B: two files that last about 20 s at T/2 each.
    vtest::Resource b;
    b.body = vtest::randomBytes(static_cast<std::size_t>(10 * T), 2);
    server.set("/b1", b);
    server.set("/b2", b);
    // C: the server gives each connection 2 MiB/s, so that the unlimited
    // jobs have a rate the machine can hold steady.
    vtest::Resource c;
    c.body = vtest::randomBytes(static_cast<std::size_t>(200 * MiB), 3);
    c.rateBytesPerSec = 2 * MiB;
    server.set("/c1", c);
    server.set("/c2", c);
    server.set("/c3", c);

    std::fprintf(stderr, "| measure (MiB/s) | value | goal | |\n|---|---|---|---|\n");
    Verdicts v;
    bool failed = false;

    {  // A
        Job job;
        const auto t0 = Clock::now();
        start(job, 0, server.url("/a"), dir + "/a", n, static_cast<std::int64_t>(L));
        const auto s = sample(1, [&] { return !job.ended; });
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        failed |= !finish(job, dir + "/a", a.body);
        const double avg = static_cast<double>(a.body.size()) / seconds;
        std::fprintf(
            stderr,
            "| A: one job of %.0f MiB, %d connections, limit L = %.2f, took %.1f s | | | |\n",
            mib(static_cast<double>(a.body.size())), n, mib(L), seconds);
        v.row("A: average", mib(avg), "within 2 % of L", std::abs(avg - L) <= 0.02 * L);
        const double top = highestSecond(s[0]);
        v.row("A: highest second", mib(top), "at most 1.25 L", top <= 1.25 * L);
    }
    {  // B
        CD_SetProcessSpeedLimit(static_cast<std::int64_t>(T));
        Job j1, j2;
        start(j1, 0, server.url("/b1"), dir + "/b1", n, 0);
        start(j2, 1, server.url("/b2"), dir + "/b2", n, 0);
        const auto s = sample(2, [&] { return !j1.ended && !j2.ended; });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The whole time both ran, but the first second (the buckets start full).
        const std::size_t from = std::min<std::size_t>(10, s[0].size() - 1), to = s[0].size() - 1;
        const double r1 = rate(s[0], from, to), r2 = rate(s[1], from, to);
        CD_SetProcessSpeedLimit(0);
        failed |= !finish(j1, dir + "/b1", b.body);
        failed |= !finish(j2, dir + "/b2", b.body);
        std::fprintf(stderr,
                     "| B: two jobs of %.0f MiB, total T = %.2f, both running for %.1f s | | | |\n",
                     mib(static_cast<double>(b.body.size())), mib(T), (to - from) * kSampleSeconds);
        v.row("B: first job", mib(r1), "within 10 % of T/2", std::abs(r1 - T / 2) <= 0.1 * T / 2);
        v.row("B: second job", mib(r2), "within 10 % of T/2", std::abs(r2 - T / 2) <= 0.1 * T / 2);
        v.row("B: sum", mib(r1 + r2), "within 2 % of T", std::abs(r1 + r2 - T) <= 0.02 * T);
    }
    {  // C
        Job u1, u2, limited;
        start(u1, 0, server.url("/c1"), dir + "/c1", 4, 0);
        start(u2, 1, server.url("/c2"), dir + "/c2", 4, 0);
        start(limited, 2, server.url("/c3"), dir + "/c3", 4, 0);
        const auto for_seconds = [](int seconds) {
            const auto until = Clock::now() + std::chrono::seconds(seconds);
            return [until] { return Clock::now() < until; };
        };
        const auto before = sample(3, for_seconds(8));
        CD_SetSpeedLimit(limited.h, MiB);
        const auto after = sample(3, for_seconds(8));
        for (Job* j : {&u1, &u2, &limited}) CD_Stop(j->h);
        for (Job* j : {&u1, &u2, &limited}) {
            j->thread.join();
            failed |= j->rc != CD_OK;
            CD_ReleaseDownloader(j->h);
        }
        // Each phase but its first 2 s.
        const auto phase = [](const std::vector<std::int64_t>& s) {
            return rate(s, 20, s.size() - 1);
        };
        const double was = phase(before[0]) + phase(before[1]);
        const double is = phase(after[0]) + phase(after[1]);
        std::fprintf(stderr,
                     "| C: two jobs without a limit (4 connections, 2 MiB/s each from the server) "
                     "beside a third, "
                     "limited to 1 after 8 s | | | |\n");
        v.row("C: the two, before the limit", mib(was), "", true);
        v.row("C: the two, after it", mib(is), "at least 90 % of before", is >= 0.9 * was);
        v.row("C: the third, before", mib(phase(before[2])), "", true);
        v.row("C: the third, after", mib(phase(after[2])), "within 2 % of 1",
              std::abs(phase(after[2]) - MiB) <= 0.02 * MiB);
    }
    vtest::removeTree(dir);
    if (failed) {
        std::fprintf(stderr, "\nA download failed or its file differs.\n");
        return 2;
    }
    return v.ok ? 0 : 1;
}
