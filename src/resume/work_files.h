// Names and life of the work files beside the local path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wide.h"

namespace vantrel {

// local path + ".tmp"
WideString makeTempPath(const WideString& localPath);
// The temporary path without its extension: the local path again.
WideString makeFinalPath(const WideString& tempPath);
// The final path + ".cfg"
WideString makeResumePath(const WideString& tempPath);
// The final path + ".bad": where a finished file that does not have its
// expected digest is kept.
WideString makeBadPath(const WideString& tempPath);
// The final path + ".lock": the file a job locks while it runs.
WideString makeLockPath(const WideString& tempPath);
// True when the local path names nothing that a finished job may be renamed
// over: empty, ending with a separator, or naming a directory, a device, a
// FIFO or a socket (also through a link), which would be replaced by a file.
bool namesOtherThanFile(const WideString& tempPath);

// Deletes a lone temporary file or a lone resume file of an earlier job, and
// a job identity without a resume file. True when something is left at the
// resume file's name: a saved job (a temporary file beside it), or a resume
// file that cannot be deleted; false when neither a resume file nor an
// identity is left.
bool removeStaleWorkFiles(const WideString& tempPath);
// When the local path names a work file of another job (B.tmp, B.cfg, B.id,
// B.lock or a sibling of B.cfg or B.id being written) while that job's
// resume file or temporary file stands beside it, the name of that job's
// local path B; else an empty text.
WideString jobOwningWorkFile(const WideString& tempPath);
// The sibling that a replacing write fills before it renames it over `path`.
WideString siblingPath(const WideString& path);
// Writes `length` bytes to the sibling of `path`, then renames it over
// `path`, so that an interruption leaves the old file or the new one. False
// (the sibling removed) when any step fails.
bool replaceFile(const WideString& path, const void* data, std::size_t length);
// Writes `length` bytes at `path` itself (created, or truncated): for the
// first write of a file that nothing claims yet, which a cut write leaves
// short. False when any step fails.
bool writeNewFile(const WideString& path, const void* data, std::size_t length);

// Removes the resume file and the job's identity: the temporary file's
// content is no longer claimed by anything.
void removeSavedJob(const WideString& tempPath);
// Size of a file already at `finalPath`; 0 when missing or unreadable.
std::int64_t existingFileSize(const WideString& finalPath);
// Puts the finished temporary file in place and then, when the job was
// saved (`savedJob`), deletes the resume file and the identity. False when
// the rename failed: the temporary and resume files then stay.
bool finishWorkFiles(const WideString& tempPath, bool savedJob);

}  // namespace vantrel
