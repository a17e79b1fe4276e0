// The resume file: one 16-byte record (position, end) per segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/wide.h"

namespace vantrel {

namespace platform {
class File;
}

constexpr int kResumeRecordSize = 16;

// One record: the next remote byte of a segment still to fetch, and the
// segment's exclusive end.
struct SavedRange {
    std::int64_t position = 0;
    std::int64_t end = 0;
};
// The records of a table, in range order.
using SavedTable = std::vector<SavedRange>;

// Writes `table` to the resume file of `tempPath`. The new content goes to
// a sibling file first, which then replaces the resume file, so that an
// interruption leaves the previous checkpoint or the new one.
void saveResumeFile(const WideString& tempPath, const SavedTable& table);
// The checkpoints of the monitor. The first one, and every one after the
// table's shape (its count or any segment's end) has changed, is a full
// saveResumeFile. The others rewrite the records in place with one
// positional write into the resume file, kept open between checkpoints: then
// only positions differ from what the file holds, and records never straddle
// a page, so a write that a kill cuts short leaves every record at its
// previous or its new value, each a true lower bound of what is stored.
// One object serves a whole job: the driver's saves before the monitor
// starts and after it has ended, and the monitor's in between.
class ResumeCheckpoint {
public:
    ResumeCheckpoint();
    ~ResumeCheckpoint();
    void save(const WideString& tempPath, const SavedTable& table);
    // A save that writes nothing when the file holds the table already (the
    // driver's, after the monitor's last checkpoint).
    void saveChanged(const WideString& tempPath, const SavedTable& table);
    // The first save of a fresh plan, whose resume file and identity were
    // just removed: the file is written at its own name, with no sibling to
    // rename. A kill during the write leaves an empty file or the first
    // records of the plan, which claim nothing that is not stored (their
    // positions are the plan's starts, or bytes stored before the save),
    // and whose table ends short of the remote length unless it is whole:
    // the next start plans afresh.
    void saveNew(const WideString& tempPath, const SavedTable& table);
    // Closes the resume file (before it is renamed, deleted or another job
    // begins).
    void close();

private:
    bool holdsShape(const std::vector<std::int64_t>& ends, std::int64_t length) const;
    void write(const WideString& tempPath, std::vector<std::int64_t> ends,
               const std::vector<unsigned char>& bytes);
    bool keep(std::unique_ptr<platform::File> file, std::vector<std::int64_t> ends,
              const std::vector<unsigned char>& bytes);
    std::unique_ptr<platform::File> file_;
    std::vector<std::int64_t> ends_;      // the shape that file_ holds
    std::vector<unsigned char> written_;  // what file_ holds
};

// Reads the resume file of `tempPath` into `table`: false when it cannot be
// opened (missing, or not a regular file). A file of more than `maxRecords`
// records is not read to its end: `ours` is then false and the table empty.
bool loadResumeRecords(const WideString& tempPath, std::size_t maxRecords, SavedTable& table,
                       bool& ours);

// True when the table is one that a plan of ours can have produced: values
// not negative, ranges adjacent and ascending from 0, and every position
// within its own range.
bool isPlannedTable(const SavedTable& table);

// Where the stored bytes of a planned table end: the furthest position of a
// segment that has stored any. The temporary file holds at least that much.
std::int64_t claimedEnd(const SavedTable& table);

// Little-endian encoding of the records, in table order.
std::vector<unsigned char> encodeResumeRecords(const SavedTable& table);

}  // namespace vantrel
