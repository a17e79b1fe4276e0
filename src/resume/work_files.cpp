#include "resume/work_files.h"

#include "platform/file.h"
#include "resume/job_identity.h"
#include "resume/resume_file.h"
#include "resume/stage_hook.h"
#include "vantrel/vantrel.h"

namespace vantrel {

namespace {

struct PathParts {
    WideString drive, directory, name, extension;
};

bool isSeparator(WideChar c) { return c == u'\\' || c == u'/'; }

// Cuts a path into drive, directory, file name and extension, with no limit
// on the length of any component.
PathParts cutPath(const WideString& path) {
    PathParts parts;
    size_t rest = 0;
    if (path.size() >= 2 && path[1] == u':') {
        parts.drive = path.substr(0, 2);
        rest = 2;
    }
    size_t lastSep = WideString::npos;
    for (size_t i = rest; i < path.size(); ++i)
        if (isSeparator(path[i])) lastSep = i;
    size_t nameStart = rest;
    if (lastSep != WideString::npos) {
        parts.directory = path.substr(rest, lastSep + 1 - rest);
        nameStart = lastSep + 1;
    }
    const size_t dot = path.find_last_of(u'.');
    if (dot != WideString::npos && dot >= nameStart) {
        parts.name = path.substr(nameStart, dot - nameStart);
        parts.extension = path.substr(dot);
    } else {
        parts.name = path.substr(nameStart);
    }
    return parts;
}

}  // namespace

WideString makeTempPath(const WideString& localPath) { return localPath + widen(CD_SUFFIX_TEMP); }

WideString makeFinalPath(const WideString& tempPath) {
    PathParts p = cutPath(tempPath);
    return p.drive + p.directory + p.name;
}

WideString makeResumePath(const WideString& tempPath) {
    return makeFinalPath(tempPath) + widen(CD_SUFFIX_RESUME);
}

WideString makeBadPath(const WideString& tempPath) {
    return makeFinalPath(tempPath) + widen(".bad");
}

WideString makeLockPath(const WideString& tempPath) {
    return makeFinalPath(tempPath) + widen(CD_SUFFIX_LOCK);
}

bool namesOtherThanFile(const WideString& tempPath) {
    const WideString finalPath = makeFinalPath(tempPath);
    return finalPath.empty() || isSeparator(finalPath.back()) ||
           platform::isOtherThanFile(finalPath);
}

// One test of the resume file decides: with it, its siblings are deleted
// and the temporary file is tested; without it, the temporary file and the
// identity are deleted unseen (a deletion of nothing costs what a test
// does). The siblings are only looked for beside a resume file: a save cut
// short leaves its sibling beside the file it replaces, and the first
// writes of a job (identity, resume file) go to their own names.
bool removeStaleWorkFiles(const WideString& tempPath) {
    PathParts p = cutPath(tempPath);
    const WideString temp = p.drive + p.directory + p.name + widen(CD_SUFFIX_TEMP);
    const WideString resume = makeResumePath(tempPath);
    const WideString identity = makeIdentityPath(tempPath);
    bool left = false;
    if (platform::pathExists(resume)) {
        platform::removeFile(siblingPath(resume));
        platform::removeFile(siblingPath(identity));
        if (platform::pathExists(temp)) return true;  // a job to continue
        left = !platform::removeFile(resume);
    } else {
        platform::removeFile(temp);
    }
    // An identity belongs to a resume file.
    platform::removeFile(identity);
    return left;
}

namespace {

bool endsWithAsciiNoCase(const WideString& text, const char* suffix) {
    const WideString tail = widen(suffix);
    if (text.size() <= tail.size()) return false;
    const auto lower = [](WideChar c) {
        return c >= u'A' && c <= u'Z' ? static_cast<WideChar>(c - u'A' + u'a') : c;
    };
    for (size_t i = 0; i < tail.size(); ++i)
        if (lower(text[text.size() - tail.size() + i]) != tail[i]) return false;
    return true;
}

}  // namespace

// A file of another job's, at the local path, is no finished download: its
// temporary file may have the right length while most of it is holes, and
// a download put in place over any of them would break that job. The
// suffixes are compared without ASCII case, as Windows names are.
WideString jobOwningWorkFile(const WideString& tempPath) {
    const WideString local = makeFinalPath(tempPath);
    for (const std::string suffix :
         {CD_SUFFIX_TEMP, CD_SUFFIX_RESUME, CD_SUFFIX_IDENTITY, CD_SUFFIX_LOCK,
          CD_SUFFIX_RESUME CD_SUFFIX_NEW, CD_SUFFIX_IDENTITY CD_SUFFIX_NEW}) {
        if (!endsWithAsciiNoCase(local, suffix.c_str())) continue;
        const WideString owner = local.substr(0, local.size() - suffix.size());
        if (isSeparator(owner.back())) continue;
        // The work file itself is not evidence of its job: a lone temporary
        // or resume file is stale, and the job's next start deletes it.
        const bool resume =
            suffix != CD_SUFFIX_RESUME && platform::pathExists(owner + widen(CD_SUFFIX_RESUME));
        const bool temp = suffix != ".tmp" && platform::pathExists(owner + widen(CD_SUFFIX_TEMP));
        if (resume || temp) return owner;
    }
    return WideString();
}

WideString siblingPath(const WideString& path) { return path + widen(CD_SUFFIX_NEW); }

bool writeNewFile(const WideString& path, const void* data, std::size_t length) {
    auto file = platform::File::open(path, platform::OpenMode::Write);
    if (!file) return false;
    const bool written = file->write(data, length) == length;
    return file->close() && written;
}

bool replaceFile(const WideString& path, const void* data, std::size_t length) {
    const WideString sibling = siblingPath(path);
    if (writeNewFile(sibling, data, length) && platform::renameReplace(sibling, path)) return true;
    platform::removeFile(sibling);
    return false;
}

void removeSavedJob(const WideString& tempPath) {
    platform::removeFile(makeResumePath(tempPath));
    platform::removeFile(makeIdentityPath(tempPath));
}

std::int64_t existingFileSize(const WideString& finalPath) {
    return platform::regularFileSize(finalPath);
}

// One rename that replaces an existing file at the final path, so that
// there is never a moment without a file there: the old one until the
// rename, the new one after it. (Deleting the old file first and then
// renaming without replacement left the path empty in between, and a
// failed rename lost the old file too.)
bool finishWorkFiles(const WideString& tempPath, bool savedJob) {
    if (!platform::renameReplace(tempPath, makeFinalPath(tempPath))) return false;
    atStage("renamed");
    if (savedJob) removeSavedJob(tempPath);
    return true;
}

#if defined(VANTREL_TEST_HOOKS)
namespace {
void (*stageHook)(const char*) = nullptr;
}
void atStage(const char* stage) {
    if (stageHook) stageHook(stage);
}
namespace testing {
void setStageHook(void (*hook)(const char* stage)) { stageHook = hook; }
}  // namespace testing
#endif

}  // namespace vantrel
