// File services on wide (UTF-16) paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/wide.h"

namespace vantrel::platform {

enum class OpenMode {
    Read,    // "rb": an existing file, for reading
    Write,   // "wb": created, or truncated, for writing
    Update,  // "rb+": an existing file, for reading and writing
};

// An open file. Writes go straight to the operating system (no process-side
// buffer), so a write that returns has reached the file even if the process
// dies right after.
class File {
public:
    // Nothing when the file cannot be opened or the path is not valid UTF-16.
    static std::unique_ptr<File> open(const WideString& path, OpenMode mode);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Stores `length` bytes at `offset`; returns how many were stored, fewer
    // only on an error (full disk, failing device).
    std::int64_t writeAt(std::int64_t offset, const void* data, std::size_t length);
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
// Deletes a file; false when nothing was deleted.
bool removeFile(const WideString& path);
// Renames; fails when `to` exists.
bool renameNoReplace(const WideString& from, const WideString& to);
// Renames, atomically replacing `to` if it exists.
bool renameReplace(const WideString& from, const WideString& to);
// Size of a regular file at `path`; 0 when it cannot be opened or is not a
// regular file.
std::int64_t regularFileSize(const WideString& path);

// Prints "Failed to _wfopen :<path>" as one line on standard output: the wide
// text through the wide printing function where paths are wide natively, as
// UTF-8 elsewhere.
void printOpenFailure(const WideString& path);

}  // namespace vantrel::platform
