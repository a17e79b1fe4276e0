#include "resume/resume_file.h"

#include <algorithm>

#include "engine/downloader.h"
#include "platform/file.h"
#include "platform/locks.h"
#include "resume/work_files.h"

namespace vantrel {

namespace {

void putInt64(unsigned char* out, std::int64_t value) {
    const auto u = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(u >> (8 * i));
}

std::int64_t getInt64(const unsigned char* in) {
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return static_cast<std::int64_t>(u);
}

}  // namespace


std::vector<unsigned char> encodeResumeRecords(const std::vector<Segment>& segments) {
    std::vector<unsigned char> bytes(segments.size() * kResumeRecordSize);
    for (size_t i = 0; i < segments.size(); ++i) {
        putInt64(&bytes[i * kResumeRecordSize], segments[i].position);
        putInt64(&bytes[i * kResumeRecordSize + 8], segments[i].end);
    }
    return bytes;
}

namespace {

// One hold of the lock for a consistent copy; the disk is written after it
// is released.
std::vector<unsigned char> snapshot(const Downloader& d, std::vector<std::int64_t>* ends = nullptr) {
    platform::ScopedLock hold(platform::writeLock());
    // Splits append the back parts of segments to the table. Segments are
    // never empty, disjoint and adjacent, so their ends rise strictly in
    // range order: ordered by end, the records are in range order again.
    const auto byEnd = [](const Segment& a, const Segment& b) { return a.end < b.end; };
    std::vector<Segment> ordered;
    const bool inOrder = std::is_sorted(d.work.segments.begin(), d.work.segments.end(), byEnd);
    if (!inOrder) {
        // Only the persistent fields: the claim fields belong to claimLock.
        ordered.resize(d.work.segments.size());
        for (size_t i = 0; i < ordered.size(); ++i) {
            ordered[i].position = d.work.segments[i].position;
            ordered[i].end = d.work.segments[i].end;
        }
        std::stable_sort(ordered.begin(), ordered.end(), byEnd);
    }
    const std::vector<Segment>& table = inOrder ? d.work.segments : ordered;
    if (ends)
        for (const Segment& s : table) ends->push_back(s.end);
    return encodeResumeRecords(table);
}

bool writeResumeFile(const WideString& tempPath, const std::vector<unsigned char>& bytes) {
    return replaceFile(makeResumePath(tempPath), bytes.data(), bytes.size());
}

}  // namespace

ResumeCheckpoint::ResumeCheckpoint() = default;
ResumeCheckpoint::~ResumeCheckpoint() = default;

bool ResumeCheckpoint::keep(std::unique_ptr<platform::File> file, std::vector<std::int64_t> ends,
                            const std::vector<unsigned char>& bytes) {
    file_ = std::move(file);
    ends_ = std::move(ends);
    written_ = bytes;
    return file_ != nullptr;
}

// True when file_ is the resume file and has the length of `bytes`.
bool ResumeCheckpoint::holdsShape(const std::vector<std::int64_t>& ends, std::int64_t length) const {
    return file_ && ends == ends_ && file_->linked() && file_->size() == length;
}

void ResumeCheckpoint::save(Downloader& d) {
    std::vector<std::int64_t> ends;
    const std::vector<unsigned char> bytes = snapshot(d, &ends);
    write(d, std::move(ends), bytes);
}

void ResumeCheckpoint::write(Downloader& d, std::vector<std::int64_t> ends, const std::vector<unsigned char>& bytes) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    if (holdsShape(ends, length) && file_->writeAt(0, bytes.data(), bytes.size()) == length) {
        written_ = bytes;
        return;
    }
    close();
    if (!writeResumeFile(d.settings.tempPath, bytes)) return;
    keep(platform::File::open(makeResumePath(d.settings.tempPath), platform::OpenMode::Update), std::move(ends), bytes);
}

void ResumeCheckpoint::saveChanged(Downloader& d) {
    std::vector<std::int64_t> ends;
    const std::vector<unsigned char> bytes = snapshot(d, &ends);
    if (bytes == written_ && holdsShape(ends, static_cast<std::int64_t>(bytes.size()))) return;
    write(d, std::move(ends), bytes);
}

void ResumeCheckpoint::saveNew(Downloader& d) {
    std::vector<std::int64_t> ends;
    const std::vector<unsigned char> bytes = snapshot(d, &ends);
    close();
    auto file = platform::File::open(makeResumePath(d.settings.tempPath), platform::OpenMode::Write);
    if (file && file->writeAt(0, bytes.data(), bytes.size()) == static_cast<std::int64_t>(bytes.size()) &&
        keep(std::move(file), std::move(ends), bytes))
        return;
    save(d);  // the next best: a sibling renamed over it
}

void ResumeCheckpoint::close() {
    file_.reset();
    ends_.clear();
    written_.clear();
}

void saveResumeFile(Downloader& d) { writeResumeFile(d.settings.tempPath, snapshot(d)); }

namespace {

// Reads whole records into the table, at most as many as a plan of ours
// makes; a trailing piece is ignored. False when there are more: the file is
// not ours, and reading on could take without end (a device) or hold far
// more than any table.
bool readRecords(platform::File& file, std::vector<Segment>& segments) {
    unsigned char record[kResumeRecordSize];
    while (file.read(record, sizeof record) == sizeof record) {
        if (segments.size() == static_cast<size_t>(kMaxPlannedSegments)) return false;
        Segment s;
        s.position = getInt64(record);
        s.end = getInt64(record + 8);
        segments.push_back(s);
    }
    return true;
}

// rangeStart, rangeEnd and the totals from the loaded records.
void deriveTotals(Downloader& d) {
    std::int64_t remaining = 0;
    std::int64_t lastEnd = 0;
    for (const Segment& s : d.work.segments) {
        // Wrapping arithmetic: hostile values must not be undefined behaviour.
        remaining = static_cast<std::int64_t>(static_cast<std::uint64_t>(remaining) +
                                              (static_cast<std::uint64_t>(s.end) -
                                               static_cast<std::uint64_t>(s.position)));
        lastEnd = s.end;
    }
    if (!d.work.segments.empty()) d.work.rangeStart = d.work.segments.front().position;
    d.work.rangeEnd = lastEnd;
    d.work.totals.totalBytes = lastEnd;
    d.work.totals.downloadedBytes = static_cast<std::int64_t>(static_cast<std::uint64_t>(lastEnd) -
                                                         static_cast<std::uint64_t>(remaining));
}

}  // namespace

bool loadResumeFile(Downloader& d) {
    auto file = platform::File::open(makeResumePath(d.settings.tempPath), platform::OpenMode::Read);
    if (!file) return false;
    d.work.segments.clear();
    const bool ours = readRecords(*file, d.work.segments);
    file->close();
    if (ours) {
        deriveTotals(d);
        return true;
    }
    d.work.segments.clear();
    d.work.rangeEnd = 0;
    d.work.totals.totalBytes = kNotOurTable;
    d.work.totals.downloadedBytes = 0;
    return true;
}

bool isPlannedTable(const std::vector<Segment>& segments) {
    std::int64_t start = 0;
    for (const Segment& s : segments) {
        if (s.end <= start || s.position < start || s.position > s.end) return false;
        start = s.end;
    }
    return true;
}

std::int64_t claimedEnd(const std::vector<Segment>& segments) {
    std::int64_t start = 0, claimed = 0;
    for (const Segment& s : segments) {
        if (s.position > start) claimed = std::max(claimed, s.position);
        start = s.end;
    }
    return claimed;
}

}  // namespace vantrel
