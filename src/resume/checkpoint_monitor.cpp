#include "resume/checkpoint_monitor.h"

#include "engine/downloader.h"
#include "platform/file.h"
#include "resume/resume_file.h"
#include "resume/work_files.h"

namespace vantrel {

std::uint32_t checkpointMonitor(void* raw) {
    auto* d = static_cast<Downloader*>(raw);
    if (!d) return 0;
    std::unique_ptr<platform::File> resume;  // kept open between checkpoints
    while (d->running && d->checkpointing) {
        bool complete;
        {
            platform::ScopedLock hold(platform::writeLock());
            complete = allSegmentsComplete(*d);
        }
        if (complete) {
            resume.reset();
            platform::removeFile(makeResumePath(d->tempPath));
        } else {
            checkpointResumeFile(*d, resume);
        }
        d->monitorWake.waitFor(kCheckpointPeriodMs);
    }
    return 0;
}

}  // namespace vantrel
