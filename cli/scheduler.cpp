#include "scheduler.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "board.h"
#include "exit_status.h"
#include "job.h"
#include "output_name.h"
#include "platform/host.h"
#include "program.h"
#include "progress.h"
#include "signals.h"
#include "vantrel/vantrel.h"

namespace vget {

namespace {

namespace host = vantrel::platform::host;

// Idle connections that a finished download leaves for the next ones of the
// same server: enough for the downloads at once (-j) to hand each other a
// few connections each; the pool closes the oldest beyond this.
constexpr int32_t kReusedConnections = 32;

std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a download's lines show: the last part of its path.
std::string shownName(const Options& o) {
    return o.toStdout ? "(standard output)" : baseName(o.output);
}

// What happened to one download of several.
struct Result {
    bool started = false;
    DownloadOutcome outcome;
};

// The downloads of several, `jobs` at once: each worker thread takes the
// next download in the order given and runs it with its own progress slot.
class Scheduler {
public:
    Scheduler(const RunOptions& run, SignalWatcher& sw, Board* board, Reporter::Mode mode)
        : run_(run), sw_(sw), board_(board), mode_(mode), results_(run.downloads.size()) {
        for (std::size_t i = 0; i < run.downloads.size(); ++i)
            paths_[comparablePath(run.downloads[i].output)] = i;
    }

    // Runs them all; false when no worker thread could be made at all.
    bool runAll() {
        const std::size_t workers =
            std::min<std::size_t>(static_cast<std::size_t>(run_.jobs), run_.downloads.size());
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < workers; ++k) {
            try {
                threads.emplace_back([this, k] { work(static_cast<int>(k)); });
            } catch (const std::system_error&) {
                break;  // fewer at once, then
            }
        }
        for (std::thread& t : threads) t.join();
        return !threads.empty();
    }

    const std::vector<Result>& results() const { return results_; }

private:
    void work(int slot) {
        for (;;) {
            const std::size_t i = next_.fetch_add(1);
            if (i >= results_.size() || sw_.signalReceived() != 0) return;
            results_[i].started = true;
            results_[i].outcome = runOne(run_.downloads[i], static_cast<int>(i), slot);
        }
    }

    DownloadOutcome runOne(const Options& o, int id, int slot) {
        JobSetup setup;
        setup.signals = &sw_;
        setup.slot = slot;
        setup.mode = mode_;
        setup.label = shownName(o);
        setup.claim = [this, id](const std::string& path) {
            return claim(path, static_cast<std::size_t>(id));
        };
        if (board_ != nullptr) {
            Board* board = board_;
            setup.sink = [board](const std::string& line) { board->print(line); };
            board->add(id, setup.label, [slot] { return progressSnapshot(slot); });
            setup.renamed = [board, id](const std::string& path) {
                board->rename(id, baseName(path));
            };
        }
        DownloadOutcome out = runDownload(o, setup);
        if (board_ != nullptr) board_->remove(id);
        return out;
    }

    // Download `id` is to save to `path` (a name its server gave): false when
    // another download of the run saves there.
    // Its path from the URL, when it had one, is free then for another.
    bool claim(const std::string& path, std::size_t id) {
        std::lock_guard<std::mutex> lk(pathsMu_);
        const std::string key = comparablePath(path);
        const auto taken = paths_.emplace(key, id);
        if (taken.first->second != id) return false;
        const std::string before = comparablePath(run_.downloads[id].output);
        const auto old = paths_.find(before);
        if (before != key && old != paths_.end() && old->second == id) paths_.erase(old);
        return true;
    }

    const RunOptions& run_;
    SignalWatcher& sw_;
    std::mutex pathsMu_;
    std::map<std::string, std::size_t> paths_;  // guarded by pathsMu_: each download's path
    Board* board_;
    const Reporter::Mode mode_;
    std::vector<Result> results_;  // each written by the worker that took it, read after the join
    std::atomic<std::size_t> next_{0};
};

// The status of the run and, unless quiet, the summary.
int summarize(const RunOptions& run, const std::vector<Result>& results, int signal,
              const std::function<void(const std::string&)>& say) {
    int status = 0;
    int saved = 0, complete = 0, failed = 0, notStarted = 0;
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        const int s = r.started ? r.outcome.status : exitForSignal(signal);
        if (status == 0) status = s;
        if (!r.started) {
            ++notStarted;
        } else if (s != 0) {
            ++failed;
            failures.push_back("  failed: " + shownName(run.downloads[i]) + " (" +
                               run.downloads[i].urlShown + ", status " + std::to_string(s) +
                               "): " + r.outcome.failure);
        } else if (r.outcome.completeAlready) {
            ++complete;
        } else {
            ++saved;
        }
    }
    if (run.quiet) return status;
    std::string line = std::to_string(results.size()) + " downloads: " + std::to_string(saved) +
                       " saved, " + std::to_string(complete) + " skipped as complete already, " +
                       std::to_string(failed) + " failed";
    if (notStarted > 0) line += ", " + std::to_string(notStarted) + " not started (stopped)";
    say(line);
    for (const std::string& f : failures) say(f);
    return status;
}

}  // namespace

int runDownloads(const RunOptions& run) {
    const bool several = run.downloads.size() > 1;
    Reporter::Mode mode = displayMode(run.downloads.front(), several);
    // Without cursor control the board cannot be redrawn: plain lines then.
    if (mode == Reporter::Mode::kBoard && !host::enableCursorControl())
        mode = Reporter::Mode::kLines;
    std::unique_ptr<Board> board;
    if (mode == Reporter::Mode::kBoard)
        board = std::make_unique<Board>(static_cast<int>(run.downloads.size()));
    Board* b = board.get();
    const auto say = [b](const std::string& text) {
        const std::string line = programLine(text);
        if (b != nullptr)
            b->print(line);
        else
            host::writeToStderr(line + "\n");
    };
    if (run.maxOverallRate) CD_SetProcessSpeedLimit(*run.maxOverallRate);
    CD_SetConnectionReuse(kReusedConnections);
    SignalWatcher sw;
    if (b != nullptr) {
        // The board's thread prints the first signal's line among its own.
        SignalWatcher::announceLater();
        b->setNotes([] { return SignalWatcher::takeAnnouncement(); });
    }
    try {
        if (b != nullptr) b->start();
    } catch (const std::system_error& e) {
        say(std::string("could not start a thread: ") + e.what());
        return static_cast<int>(Exit::kInternal);
    }
    if (!several) {
        JobSetup setup;
        setup.signals = &sw;
        setup.mode = mode;
        return runDownload(run.downloads.front(), setup).status;
    }
    Scheduler scheduler(run, sw, b, mode);
    if (!scheduler.runAll()) {
        say("could not start a thread for the downloads");
        return static_cast<int>(Exit::kInternal);
    }
    if (b != nullptr) b->stop();
    return summarize(run, scheduler.results(), sw.signalReceived(), say);
}

}  // namespace vget
