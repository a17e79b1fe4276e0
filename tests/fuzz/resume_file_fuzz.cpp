// The resume loader and the table check on arbitrary bytes. A loaded table
// that passes the check is one of ours: saved again it gives back the same
// bytes (the whole records of the input), and its totals are consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/downloader.h"
#include "engine/saved_table.h"
#include "fuzz_check.h"
#include "platform/file.h"
#include "resume/work_files.h"

using namespace vantrel;

namespace {

std::string workDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/vantrel-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(&templ[0]) != nullptr);
    return templ;
}

void writeAll(const WideString& path, const std::uint8_t* data, std::size_t size) {
    auto file = platform::File::open(path, platform::OpenMode::Write);
    FUZZ_CHECK(file && file->write(data, size) == size && file->close());
}

std::string readAll(const WideString& path) {
    auto file = platform::File::open(path, platform::OpenMode::Read);
    FUZZ_CHECK(file);
    std::string bytes(static_cast<std::size_t>(file->size()), '\0');
    FUZZ_CHECK(file->read(&bytes[0], bytes.size()) == bytes.size());
    return bytes;
}

// The table check, on its own: ranges adjacent and ascending from 0, each
// not empty, every position within its own range.
bool plannedModel(const std::vector<Segment>& t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::int64_t start = i == 0 ? 0 : t[i - 1].end.load();
        if (!(start < t[i].end && start <= t[i].position && t[i].position <= t[i].end))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Downloader* d = [] {
        static Downloader job;
        job.settings.tempPath = makeTempPath(widen(workDirectory() + "/job"));
        return &job;
    }();
    const WideString resumePath = makeResumePath(d->settings.tempPath);
    writeAll(resumePath, data, size);
    d->work.segments.clear();
    d->work.rangeStart = 7;
    FUZZ_CHECK(loadResumeFile(*d));

    const std::size_t records = size / kResumeRecordSize;
    if (records > static_cast<std::size_t>(kMaxPlannedSegments)) {
        FUZZ_CHECK(d->work.segments.empty() && d->work.totals.totalBytes == kNotOurTable);
        return 0;
    }
    FUZZ_CHECK(d->work.segments.size() == records);
    FUZZ_CHECK(d->work.rangeEnd == (records ? d->work.segments.back().end.load() : 0));
    FUZZ_CHECK(d->work.rangeStart == (records ? d->work.segments.front().position : 7));
    const bool planned = isPlannedTable(d->work.segments);
    FUZZ_CHECK(planned == plannedModel(d->work.segments));
    if (!planned) return 0;

    FUZZ_CHECK(d->work.totals.totalBytes == d->work.rangeEnd);
    FUZZ_CHECK(d->work.totals.downloadedBytes >= 0 &&
               d->work.totals.downloadedBytes <= d->work.totals.totalBytes);
    saveResumeFile(*d);
    const std::string saved = readAll(resumePath);
    FUZZ_CHECK(saved ==
               std::string(reinterpret_cast<const char*>(data), records * kResumeRecordSize));
    return 0;
}
