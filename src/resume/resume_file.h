// The resume file: one 16-byte record (position, end) per segment.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/wide.h"

namespace vantrel {

class Downloader;
struct Segment;
namespace platform {
class File;
}

constexpr int kResumeRecordSize = 16;

// Writes the records of every segment to the resume file. The new content
// goes to a sibling file first, which then replaces the resume file, so that
// an interruption leaves the previous checkpoint or the new one.
void saveResumeFile(Downloader& d);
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
    void save(Downloader& d);
    // A save that writes nothing when the file holds the table already (the
    // driver's, after the monitor's last checkpoint).
    void saveChanged(Downloader& d);
    // The first save of a fresh plan, whose resume file and identity were
    // just removed: the file is written at its own name, with no sibling to
    // rename. A kill during the write leaves an empty file or the first
    // records of the plan, which claim nothing that is not stored (their
    // positions are the plan's starts, or bytes stored before the save),
    // and whose table ends short of the remote length unless it is whole:
    // the next start plans afresh.
    void saveNew(Downloader& d);
    // Closes the resume file (before it is renamed, deleted or another job
    // begins).
    void close();

private:
    bool holdsShape(const std::vector<std::int64_t>& ends, std::int64_t length) const;
    void write(Downloader& d, std::vector<std::int64_t> ends, const std::vector<unsigned char>& bytes);
    bool keep(std::unique_ptr<platform::File> file, std::vector<std::int64_t> ends,
              const std::vector<unsigned char>& bytes);
    std::unique_ptr<platform::File> file_;
    std::vector<std::int64_t> ends_;      // the shape that file_ holds
    std::vector<unsigned char> written_;  // what file_ holds
};
// The totalBytes that a load gives for a file that no plan of ours can have
// written: no remote length equals it, so the driver plans afresh.
constexpr std::int64_t kNotOurTable = -1;

// Reads the resume file into the segment table and sets rangeStart,
// rangeEnd and the progress totals from it. False when it cannot be opened
// (missing, or not a regular file). A file of more records than a plan makes
// (kMaxPlannedSegments) is not read to its end: the table is then empty,
// rangeEnd 0 and totalBytes kNotOurTable.
bool loadResumeFile(Downloader& d);


// True when the table is one that a plan of ours can have produced: values
// not negative, ranges adjacent and ascending from 0, and every position
// within its own range.
bool isPlannedTable(const std::vector<Segment>& segments);

// Where the stored bytes of a planned table end: the furthest position of a
// segment that has stored any. The temporary file holds at least that much.
std::int64_t claimedEnd(const std::vector<Segment>& segments);

// Little-endian encoding of the records, in table order.
std::vector<unsigned char> encodeResumeRecords(const std::vector<Segment>& segments);

}  // namespace vantrel
