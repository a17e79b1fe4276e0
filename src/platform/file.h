// File services on wide (UTF-16) paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/wide.h"

namespace vantrel::platform {

enum class OpenMode {
    Read,    // "rb": an existing file, for reading
    Write,   // "wb": created, or truncated, for writing
    Update,  // "rb+": an existing file, for reading and writing
};

// What may stand at the path besides a regular file.
enum class FileKind {
    Regular,          // the work files: a device, FIFO, socket or directory is refused
    RegularOrDevice,  // a file the host named: a device (/dev/null) is used too
};

// Why a write stored fewer bytes than it was given.
struct WriteFailure {
    // The condition will not pass by itself: no space or quota left, the file
    // too large or on a read-only file system, a device error.
    bool permanent = false;
    // No space or quota left: room would let the same write pass.
    bool noSpace = false;
    std::string text;  // the system's description, e.g. "No space left on device"
};

// An open file. Writes go straight to the operating system (no process-side
// buffer), so a write that returns has reached the file even if the process
// dies right after.
class File {
public:
    // Nothing when the file cannot be opened, is not of `kind`, or the path
    // is not valid UTF-16. A FIFO at the path never blocks the open.
    static std::unique_ptr<File> open(const WideString& path, OpenMode mode,
                                      FileKind kind = FileKind::Regular);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Stores `length` bytes at `offset`; returns how many were stored, fewer
    // only on an error (full disk, failing device), which `failure` (when
    // given) then describes.
    std::int64_t writeAt(std::int64_t offset, const void* data, std::size_t length,
                         WriteFailure* failure = nullptr);
    // Sequential write at the current position; returns the bytes stored.
    std::size_t write(const void* data, std::size_t length);
    // Sequential read; returns the bytes read (0 at the end or on error).
    std::size_t read(void* data, std::size_t length);
    // Size of the open file, or -1.
    std::int64_t size() const;
    // False once the file has been deleted (it is still open, but has no
    // name any more).
    bool linked() const;
    // Closes; false when the system reports an error (a delayed write error
    // included). Further use after close is an error.
    bool close();

    // The system's handle of an open file: a descriptor or a Windows handle,
    // held at pointer width.
    using Native = std::intptr_t;

private:
    explicit File(Native native) : native_(native) {}
    Native native_;
};

// A file or a directory of that name is there.
bool pathExists(const WideString& path);
// Something other than a regular file is there (links followed): a
// directory, a device, a FIFO or a socket.
bool isOtherThanFile(const WideString& path);
// Deletes a file; false when nothing was deleted.
bool removeFile(const WideString& path);
// Renames, atomically replacing `to` if it exists.
bool renameReplace(const WideString& from, const WideString& to);
// Size of a regular file at `path`; 0 when it cannot be opened or is not a
// regular file.
std::int64_t regularFileSize(const WideString& path);

// Seconds since 1970-01-01 UTC at which the file at `path` was last
// modified; false when there is no such file.
bool fileModifiedTime(const WideString& path, std::int64_t& unixSeconds);
// Sets the file's modification time (its access time too); false when it
// cannot be set.
bool setFileModifiedTime(const WideString& path, std::int64_t unixSeconds);

// An exclusive lock on a local path, held by one job at a time across
// processes: the lock file `lockPath` exists while it is held.
class PathLock {
public:
    // Takes the lock without waiting. Nothing when it cannot be taken: `busy`
    // is then true when another holder has it, false when the lock file
    // cannot be made.
    static std::unique_ptr<PathLock> tryAcquire(const WideString& lockPath, bool& busy);
    // Removes the lock file and releases the lock.
    ~PathLock();
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;

private:
    PathLock(File::Native native, WideString path) : native_(native), path_(std::move(path)) {}
    File::Native native_;
    WideString path_;
};

}  // namespace vantrel::platform
