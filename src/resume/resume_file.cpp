/*
 * Turns a job's table of segments into fixed-size records, keeps them current on disk and reads
 * them back. A save derives the segment ends and the encoded bytes from the table, then overwrites
 * the file it holds open or, when that is not possible, replaces the file through a sibling and
 * opens it again. The open file, its ends and its bytes are set together and dropped together, and
 * they decide which way the next save goes. Loading only decodes: whether the values make sense is
 * a separate test on the table.
 */
#include "resume/resume_file.h"

#include <algorithm>

#include "platform/file.h"
#include "resume/work_files.h"

namespace vantrel {

namespace {

// Shifting an unsigned copy fixes the byte order whatever the host's is: 258 is stored as 02 01
// and six zero bytes.
void putInt64(unsigned char* out, std::int64_t value) {
    const auto u = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(u >> (8 * i));
}

std::int64_t getInt64(const unsigned char* in) {
    std::uint64_t u = 0;
    // Widened before the shift: a byte promoted only to int could not be shifted by 32 or more.
    for (int i = 0; i < 8; ++i) u |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return static_cast<std::int64_t>(u);
}

}  // namespace

std::vector<unsigned char> encodeResumeRecords(const SavedTable& table) {
    std::vector<unsigned char> bytes(table.size() * kResumeRecordSize);
    for (size_t i = 0; i < table.size(); ++i) {
        putInt64(&bytes[i * kResumeRecordSize], table[i].position);
        putInt64(&bytes[i * kResumeRecordSize + 8], table[i].end);
    }
    return bytes;
}

namespace {

std::vector<std::int64_t> endsOf(const SavedTable& table) {
    std::vector<std::int64_t> ends;
    ends.reserve(table.size());
    for (const SavedRange& r : table) ends.push_back(r.end);
    return ends;
}

bool writeResumeFile(const WideString& tempPath, const std::vector<unsigned char>& bytes) {
    return replaceFile(makeResumePath(tempPath), bytes.data(), bytes.size());
}

}  // namespace

ResumeCheckpoint::ResumeCheckpoint() = default;
ResumeCheckpoint::~ResumeCheckpoint() = default;

// A null `file` is taken over as well: holdsShape then fails, so the next save replaces the file
// instead of writing in place.
bool ResumeCheckpoint::keep(std::unique_ptr<platform::File> file, std::vector<std::int64_t> ends,
                            const std::vector<unsigned char>& bytes) {
    file_ = std::move(file);
    ends_ = std::move(ends);
    written_ = bytes;
    return file_ != nullptr;
}

// True when file_ is the resume file and has the length of `bytes`.
bool ResumeCheckpoint::holdsShape(const std::vector<std::int64_t>& ends,
                                  std::int64_t length) const {
    return file_ && ends == ends_ && file_->linked() && file_->size() == length;
}

void ResumeCheckpoint::save(const WideString& tempPath, const SavedTable& table) {
    write(tempPath, endsOf(table), encodeResumeRecords(table));
}

void ResumeCheckpoint::write(const WideString& tempPath, std::vector<std::int64_t> ends,
                             const std::vector<unsigned char>& bytes) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    // A short write falls through to the full replacement, which does not depend on what the file
    // now holds.
    if (holdsShape(ends, length) && file_->writeAt(0, bytes.data(), bytes.size()) == length) {
        written_ = bytes;
        return;
    }
    // Also forgets the shape, so that after a failed replacement the next save starts with a full
    // one again.
    close();
    if (!writeResumeFile(tempPath, bytes)) return;
    keep(platform::File::open(makeResumePath(tempPath), platform::OpenMode::Update),
         std::move(ends), bytes);
}

void ResumeCheckpoint::saveChanged(const WideString& tempPath, const SavedTable& table) {
    std::vector<std::int64_t> ends = endsOf(table);
    const std::vector<unsigned char> bytes = encodeResumeRecords(table);
    // Equal bytes alone are not enough: the file may have been removed or resized since, or not
    // have opened again after its replacement.
    if (bytes == written_ && holdsShape(ends, static_cast<std::int64_t>(bytes.size()))) return;
    write(tempPath, std::move(ends), bytes);
}

void ResumeCheckpoint::saveNew(const WideString& tempPath, const SavedTable& table) {
    std::vector<std::int64_t> ends = endsOf(table);
    const std::vector<unsigned char> bytes = encodeResumeRecords(table);
    close();
    auto file = platform::File::open(makeResumePath(tempPath), platform::OpenMode::Write);
    // The file is kept only once every record is in it; later saves can then write in place.
    if (file &&
        file->writeAt(0, bytes.data(), bytes.size()) == static_cast<std::int64_t>(bytes.size()) &&
        keep(std::move(file), std::move(ends), bytes))
        return;
    save(tempPath, table);  // the next best: a sibling renamed over it
}

void ResumeCheckpoint::close() {
    file_.reset();
    ends_.clear();
    written_.clear();
}

void saveResumeFile(const WideString& tempPath, const SavedTable& table) {
    writeResumeFile(tempPath, encodeResumeRecords(table));
}

namespace {

// Reads whole records into the table, at most `maxRecords`; a trailing
// piece is ignored. False when there are more: the file is not ours, and
// reading on could take without end (a device) or hold far more than any
// table.
bool readRecords(platform::File& file, std::size_t maxRecords, SavedTable& table) {
    unsigned char record[kResumeRecordSize];
    while (file.read(record, sizeof record) == sizeof record) {
        // Tested after a whole record was read, so exactly `maxRecords` still pass: with a limit
        // of 2, files of 32 or 40 bytes are accepted and one of 48 is not.
        if (table.size() == maxRecords) return false;
        table.push_back({getInt64(record), getInt64(record + 8)});
    }
    return true;
}

}  // namespace

// When the file cannot be opened, `table` and `ours` keep the caller's values.
bool loadResumeRecords(const WideString& tempPath, std::size_t maxRecords, SavedTable& table,
                       bool& ours) {
    auto file = platform::File::open(makeResumePath(tempPath), platform::OpenMode::Read);
    if (!file) return false;
    table.clear();
    ours = readRecords(*file, maxRecords, table);
    file->close();
    if (!ours) table.clear();
    return true;
}

bool isPlannedTable(const SavedTable& table) {
    std::int64_t start = 0;
    for (const SavedRange& s : table) {
        // A segment's start is not stored but taken from the end before it: {50,100}, {120,200}
        // passes, the second being 100 to 200 with 20 bytes stored. An empty table passes too, and
        // the last end is not compared with any length.
        if (s.end <= start || s.position < start || s.position > s.end) return false;
        start = s.end;
    }
    return true;
}

std::int64_t claimedEnd(const SavedTable& table) {
    std::int64_t start = 0, claimed = 0;
    for (const SavedRange& s : table) {
        // A position at its segment's start claims nothing: {50,100}, {100,200}, {230,300} gives
        // 230, and without the last record 50.
        if (s.position > start) claimed = std::max(claimed, s.position);
        start = s.end;
    }
    return claimed;
}

}  // namespace vantrel
