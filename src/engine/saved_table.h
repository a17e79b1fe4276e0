// The job's segment table in its resume file.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/segment.h"
#include "resume/resume_file.h"

namespace vantrel {

class Downloader;

// The totalBytes that a load gives for a file that no plan of ours can have
// written: no remote length equals it, so the driver plans afresh.
constexpr std::int64_t kNotOurTable = -1;

// The records of the job's table in range order, copied under the write
// lock (its positions move while workers run).
SavedTable savedTable(const Downloader& d);
// The records of `segments` as they stand, in table order.
SavedTable savedTable(const std::vector<Segment>& segments);

// Writes the records of every segment to the resume file (see
// saveResumeFile of the resume file).
void saveResumeFile(Downloader& d);

// Reads the resume file into the segment table and sets rangeStart,
// rangeEnd and the progress totals from it. False when it cannot be opened
// (missing, or not a regular file). A file of more records than a plan makes
// (kMaxPlannedSegments) is not read to its end: the table is then empty,
// rangeEnd 0 and totalBytes kNotOurTable.
bool loadResumeFile(Downloader& d);

// The resume file's rules for a table of segments (see resume_file.h).
bool isPlannedTable(const std::vector<Segment>& segments);
std::int64_t claimedEnd(const std::vector<Segment>& segments);
std::vector<unsigned char> encodeResumeRecords(const std::vector<Segment>& segments);

}  // namespace vantrel
