#include "engine/sources.h"

#include <algorithm>
#include <cctype>

#include "engine/downloader.h"
#include "engine/source_probe.h"
#include "platform/diagnostic.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "resume/work_files.h"

namespace vantrel {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool allHex(const std::string& text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

int digestBytes(const std::string& algorithm) {
    const platform::digest::Algorithm* a = platform::digest::find(algorithm);
    return a && platform::digest::known(a->name) ? a->bytes : 0;
}

bool setExpectedDigest(Downloader& d, const char* algorithm, const char* hex) {
    ExpectedDigest next;
    if (algorithm && *algorithm) {
        const std::string digits = hex ? hex : "";
        const int bytes = digestBytes(algorithm);
        if (bytes == 0 || digits.size() != static_cast<size_t>(2 * bytes) || !allHex(digits))
            return false;
        next.algorithm = platform::digest::find(algorithm)->name;
        next.hex = lower(digits);
    }
    return d.idle([&] { d.sources.digest = next; });
}

namespace {

platform::digest::Outcome digestOf(const Downloader& d, const WideString& path) {
    return platform::digest::ofFile(utf16ToUtf8Lossy(path), d.sources.digest.algorithm);
}

}  // namespace

// A departure from putting every complete job in place: with a digest the
// file is read back first, and one that does not match never reaches the
// local path.
std::int32_t checkFinishedDigest(Downloader& d) {
    const ExpectedDigest& want = d.sources.digest;
    if (want.algorithm.empty()) return CD_OK;
    const platform::digest::Outcome got = digestOf(d, d.settings.tempPath);
    if (!got.ok) {
        d.noteFailure(CD_FAILURE_LOCAL_WRITE,
                      "cannot read " + utf16ToUtf8Lossy(d.settings.tempPath) +
                          " back to check its " + want.algorithm + ": " + got.error);
        return CD_START_FINISH_FAILED;
    }
    if (got.hex == want.hex) return CD_OK;
    const WideString bad = makeBadPath(d.settings.tempPath);
    removeSavedJob(d.settings.tempPath);  // nothing claims these bytes any more
    // A file that stands at the bad name may be the user's own (vantrel-get
    // moves a mismatching OUTPUT there before it fetches the file again):
    // it is never replaced, and the download then stays at its temporary
    // name, which the next start removes (nothing claims it).
    const bool taken = platform::pathExists(bad);
    const bool moved = !taken && platform::renameReplace(d.settings.tempPath, bad);
    d.noteFailure(
        CD_FAILURE_OTHER,
        "the " + want.algorithm + " of the download is " + got.hex + ", not " + want.hex +
            (moved ? ": kept as " + utf16ToUtf8Lossy(bad)
                   : ": it stays as " + utf16ToUtf8Lossy(d.settings.tempPath) +
                         (taken ? " (" + utf16ToUtf8Lossy(bad) + " stands already)" : "")));
    return CD_START_CHECKSUM_MISMATCH;
}

bool existingFileMatches(const Downloader& d, const WideString& finalPath) {
    if (d.sources.digest.algorithm.empty()) return true;
    const platform::digest::Outcome got = digestOf(d, finalPath);
    return got.ok && got.hex == d.sources.digest.hex;
}

bool addMirror(Downloader& d, const char* url) {
    if (!url || !*url) return false;
    const std::string text = url;
    return d.idle([&] { d.sources.mirrors.push_back(text); });
}

void clearMirrors(Downloader& d) {
    d.idle([&] { d.sources.mirrors.clear(); });
}

// ---- The sources of a job ----

double Source::ratePerConnection() const {
    const std::int64_t micros = busyMicros.load();
    return micros > 0 ? static_cast<double>(stored.load()) * 1e6 / static_cast<double>(micros) : -1;
}

void Source::quietFor(std::chrono::steady_clock::time_point until) {
    const auto ticks = until.time_since_epoch().count();
    auto now = quietUntil.load();
    while (now < ticks && !quietUntil.compare_exchange_weak(now, ticks)) {
    }
}

std::chrono::steady_clock::duration Source::quietLeft() const {
    const std::chrono::steady_clock::time_point until{
        std::chrono::steady_clock::duration(quietUntil.load())};
    const auto left = until - std::chrono::steady_clock::now();
    return left > std::chrono::steady_clock::duration::zero()
               ? left
               : std::chrono::steady_clock::duration::zero();
}

std::string sourceRefusal(const RemoteFile& reference, const RemoteFile& candidate,
                          bool haveDigest) {
    if (candidate.length != reference.length)
        return "its length is " + std::to_string(candidate.length) + ", not " +
               std::to_string(reference.length);
    if (!candidate.lastModified.empty() && !reference.lastModified.empty()) {
        if (candidate.lastModified == reference.lastModified) return std::string();
        return "its Last-Modified is " + candidate.lastModified + ", not " + reference.lastModified;
    }
    // A Last-Modified on one side only compares with nothing either.
    if (haveDigest) return std::string();
    return "it cannot be compared with the first (no Last-Modified on both) and no checksum was "
           "given";
}

namespace {

std::uint32_t askSource(void* raw) {
    auto* a = static_cast<MirrorProbes::Asking*>(raw);
    try {
        a->answer = probeSource(*a->d, a->url);
    } catch (...) {
        a->answer.length = -1;
        a->answer.why = "out of memory";
    }
    return 0;
}

}  // namespace

MirrorProbes::MirrorProbes(Downloader& d)
    : asked_(d.stopRequested() ? 0 : d.sources.mirrors.size()) {
    for (size_t i = 0; i < asked_.size(); ++i) {
        asked_[i].d = &d;
        asked_[i].url = d.sources.mirrors[i];
        threads_.push_back(std::make_unique<platform::JoinableThread>());
        if (!threads_.back()->start(askSource, &asked_[i], "vantrel-mirror")) askSource(&asked_[i]);
    }
}

MirrorProbes::~MirrorProbes() { join(); }

void MirrorProbes::join() {
    for (auto& t : threads_) t->join();
    threads_.clear();
}

const std::vector<MirrorProbes::Asking>& MirrorProbes::answers() {
    join();
    return asked_;
}

namespace {

std::unique_ptr<Source> makeSource(const std::string& url, const RemoteFile& remote,
                                   std::int32_t ceiling) {
    auto s = std::make_unique<Source>();
    s->url = url;
    s->remote = remote;
    s->limit.reset(ceiling);
    return s;
}

// The sources of a job being made, before the workers and the host see them.
struct NewSources {
    std::vector<std::unique_ptr<Source>> all;
    std::vector<std::string> reasons;
    std::int32_t reference = -1;

    void leaveOut(Downloader& d, size_t index, const std::string& why) {
        Source& s = *all[index];
        s.dropped = true;
        reasons[index] = why;
        platform::diagnostic("Source %s left out: %s", s.url.c_str(), why.c_str());
        d.noteFailure(CD_FAILURE_REFUSED_ANSWER, "source " + s.url + " left out: " + why);
    }
};

void publish(Downloader& d, NewSources& made) {
    platform::ScopedLock hold(d.sources.mutex);
    d.sources.all.swap(made.all);
    d.sources.reasons.swap(made.reasons);
    d.sources.reference = std::max<std::int32_t>(0, made.reference);
    d.sources.startedAt = std::chrono::steady_clock::now();
    d.sources.endedAt = {};
}

}  // namespace

void clearSources(Downloader& d) {
    NewSources none;
    publish(d, none);
}

void endSources(Downloader& d) {
    platform::ScopedLock hold(d.sources.mutex);
    d.sources.endedAt = std::chrono::steady_clock::now();
}

std::int64_t gatherSources(Downloader& d, std::int64_t length, MirrorProbes& probes) {
    clearSources(d);
    const std::vector<MirrorProbes::Asking>& asked = probes.answers();
    if (asked.empty() || d.stopRequested()) return length;
    const std::string firstFailure = length > 0 ? std::string() : d.lastFailure();
    const std::int32_t ceiling = std::max<std::int32_t>(1, d.settings.threadCount);
    NewSources made;
    made.all.push_back(
        makeSource(d.settings.url, length > 0 ? d.probe.remote : RemoteFile(), ceiling));
    made.all.front()->first = true;
    for (const MirrorProbes::Asking& a : asked)
        made.all.push_back(makeSource(a.url, a.answer.remote, ceiling));
    made.reasons.assign(made.all.size(), std::string());
    if (length > 0) made.reference = 0;
    for (size_t i = 0; i < asked.size() && made.reference < 0; ++i)
        if (asked[i].answer.length > 0) made.reference = static_cast<std::int32_t>(i + 1);
    if (made.reference < 0) return length;  // the first URL's failure stands
    if (length <= 0)
        made.leaveOut(d, 0, firstFailure.empty() ? "its length request failed" : firstFailure);
    const RemoteFile reference = made.all[static_cast<size_t>(made.reference)]->remote;
    const bool haveDigest = !d.sources.digest.algorithm.empty();
    for (size_t i = 1; i < made.all.size(); ++i) {
        if (static_cast<std::int32_t>(i) == made.reference) continue;
        const SourceAnswer& a = asked[i - 1].answer;
        const std::string why =
            a.length > 0 ? sourceRefusal(reference, a.remote, haveDigest) : a.why;
        if (!why.empty()) made.leaveOut(d, i, why);
    }
    if (length <= 0) {
        d.probe.remote = reference;
        d.work.rangeStart = 0;
        d.work.rangeEnd = reference.length;
    }
    publish(d, made);
    return reference.length;
}

void setSourceCeilings(Downloader& d, std::int32_t workers) {
    for (const auto& s : d.sources.all) s->limit.setCeiling(workers);
}

std::int32_t sourcesInUse(const Downloader& d) {
    std::int32_t n = 0;
    for (const auto& s : d.sources.all) n += s->dropped ? 0 : 1;
    return n;
}

bool dropSource(Downloader& d, Source& s, const std::string& why) {
    platform::ScopedLock hold(d.sources.mutex);
    if (s.dropped) return true;
    std::int32_t left = 0;
    for (const auto& other : d.sources.all) left += other->dropped ? 0 : 1;
    if (left <= 1) return false;
    for (size_t i = 0; i < d.sources.all.size(); ++i)
        if (d.sources.all[i].get() == &s) d.sources.reasons[i] = why;
    s.dropped = true;
    platform::diagnostic("Source %s dropped: %s", s.url.c_str(), why.c_str());
    return true;
}

namespace {

// A waiting worker looks this often whether a source's permit came free.
constexpr int kSourceWaitMs = 20;

// What one more connection to `s` would fetch a second, by its measured
// rate per connection (one not measured yet counts as `fastest`, so that
// every source is tried), shared with the workers already on it: equal
// sources get equal numbers of workers, and a source at a tenth of the
// others' rate gets one only when they have nine each (or take no more).
double worth(const Source& s, const Source* current, double fastest) {
    // One that asked to be left alone for a while comes after all others.
    if (s.quietLeft() > std::chrono::steady_clock::duration::zero()) return -1;
    const double rate = s.ratePerConnection();
    const std::int32_t others = s.workers.load() - (&s == current ? 1 : 0);
    return (rate > 0 ? rate : fastest) / (1.0 + std::max<std::int32_t>(0, others));
}

// The source for the next request and its permit, without waiting; null
// when none has a permit free. Of equals, `current` first.
Source* tryTake(Downloader& d, Source* current) {
    double fastest = 1;
    for (const auto& s : d.sources.all)
        if (!s->dropped) fastest = std::max(fastest, s->ratePerConnection());
    std::vector<std::pair<double, Source*>> order;
    if (current && !current->dropped)
        order.emplace_back(worth(*current, current, fastest), current);
    for (const auto& s : d.sources.all)
        if (!s->dropped && s.get() != current)
            order.emplace_back(worth(*s, current, fastest), s.get());
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [score, s] : order) {
        if (!s->limit.tryAcquire()) continue;
        if (s != current) {
            s->workers.fetch_add(1);
            if (current) current->workers.fetch_sub(1);
        }
        return s;
    }
    return nullptr;
}

}  // namespace

void leaveSource(Source* s) {
    if (s) s->workers.fetch_sub(1);
}

Source* takeSource(Downloader& d, Source* current) {
    for (;;) {
        if (sourcesInUse(d) == 0) return nullptr;
        {
            // One choice at a time: workers that choose together spread.
            platform::ScopedLock hold(d.sources.choosing);
            if (Source* s = tryTake(d, current)) return s;
        }
        if (!d.control.running || d.work.remoteChanged || d.work.rangeIgnored ||
            d.waitForStop(kSourceWaitMs))
            return nullptr;
    }
}

std::int32_t sourceState(const Downloader& d, std::int32_t index, std::string& url,
                         std::string& why, std::int64_t& bytesPerSecond) {
    const SourceSet& set = d.sources;
    platform::ScopedLock hold(set.mutex);
    if (index < 0 || static_cast<size_t>(index) >= set.all.size()) return -1;
    const Source& s = *set.all[static_cast<size_t>(index)];
    url = s.url;
    why = set.reasons[static_cast<size_t>(index)];
    const auto end = set.endedAt > set.startedAt ? set.endedAt : std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - set.startedAt).count();
    bytesPerSecond =
        seconds > 0 ? static_cast<std::int64_t>(static_cast<double>(s.stored.load()) / seconds) : 0;
    return s.dropped ? 0 : 1;
}

}  // namespace vantrel
