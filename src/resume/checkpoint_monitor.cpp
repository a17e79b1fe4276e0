#include "resume/checkpoint_monitor.h"

#include "engine/downloader.h"
#include "platform/file.h"
#include "resume/resume_file.h"
#include "resume/work_files.h"

namespace vantrel {

std::uint32_t checkpointMonitor(void* raw) {
    auto* d = static_cast<Downloader*>(raw);
    if (!d) return 0;
    while (d->running && d->checkpointing) {
        bool complete;
        {
            platform::ScopedLock hold(platform::writeLock());
            complete = allSegmentsComplete(*d);
        }
        if (complete)
            platform::removeFile(makeResumePath(d->tempPath));
        else
            saveResumeFile(*d);
        d->monitorWake.waitFor(kCheckpointPeriodMs);
    }
    return 0;
}

}  // namespace vantrel
