#include "platform/file.h"

#include <algorithm>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace vantrel::platform {

// Positions of 4 GiB and more, also on 32-bit systems.
static_assert(sizeof(off_t) == 8, "64-bit file offsets are needed (_FILE_OFFSET_BITS=64)");

namespace {

int descriptor(File::Native native) { return static_cast<int>(native); }

bool nativePath(const WideString& path, std::string& out) {
    if (path.empty()) return false;
    auto converted = utf16ToUtf8(path);
    if (!converted) return false;
    out = std::move(*converted);
    return true;
}

bool isPermanentWriteError(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
        case EROFS:
        case EIO:
        case EBADF:
        case EPERM:
        case EACCES:
            return true;
        default:
            return false;
    }
}

void describeWriteFailure(WriteFailure* failure, int error) {
    if (!failure) return;
    failure->permanent = isPermanentWriteError(error);
    failure->noSpace = error == ENOSPC || error == EDQUOT;
    try {
        failure->text = std::strerror(error);
    } catch (...) {
        failure->text.clear();  // no memory for the text
    }
}

}  // namespace

std::unique_ptr<File> File::open(const WideString& path, OpenMode mode, FileKind kind) {
    std::string native;
    if (!nativePath(path, native)) return nullptr;
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenMode::Read:
            flags |= O_RDONLY;
            break;
        case OpenMode::Write:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case OpenMode::Update:
            flags |= O_RDWR;
            break;
    }
    // Non-blocking open so that a FIFO at the path cannot hang the caller;
    // only regular files, and devices where the kind allows them, are used.
    int fd;
    do {
        fd = ::open(native.c_str(), flags | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st;
    const bool stated = fstat(fd, &st) == 0;
    const bool device = stated && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
    if (!stated || !(S_ISREG(st.st_mode) || (device && kind == FileKind::RegularOrDevice))) {
        ::close(fd);
        return nullptr;
    }
    // Also for a regular file: with the flag left on, a 1 GiB download over
    // four connections on loopback took three times as long.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<File>(new File(fd));
}

File::~File() {
    if (native_ >= 0) ::close(descriptor(native_));
}

namespace {

// The most one pwrite stores. A larger write makes the page cache allocate
// large folios, which on a Linux that initialises or takes back free memory
// lazily (virtual machines) costs several times the copy: 200 files of 1 MiB
// written in single 1 MiB calls took 0.38 s against 0.05-0.06 s in 64 or
// 256 KiB pieces (bench/README.md, scenario 9). Pieces cost one call each.
constexpr std::size_t kMaxWritePiece = 256 * 1024;

}  // namespace

std::int64_t File::writeAt(std::int64_t offset, const void* data, std::size_t length,
                           WriteFailure* failure) {
    if (native_ < 0 || offset < 0) {
        describeWriteFailure(failure, EBADF);
        return 0;
    }
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < length) {
        const std::size_t piece = std::min(length - done, kMaxWritePiece);
        ssize_t n =
            ::pwrite(descriptor(native_), p + done, piece, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that stores nothing without an error: no room is left.
            describeWriteFailure(failure, n < 0 ? errno : ENOSPC);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

std::size_t File::write(const void* data, std::size_t length) {
    if (native_ < 0) return 0;
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(descriptor(native_), p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t File::read(void* data, std::size_t length) {
    if (native_ < 0) return 0;
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(descriptor(native_), p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::int64_t File::size() const {
    struct stat st;
    if (native_ < 0 || fstat(descriptor(native_), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool File::linked() const {
    struct stat st;
    return native_ >= 0 && fstat(descriptor(native_), &st) == 0 && st.st_nlink > 0;
}

bool File::close() {
    if (native_ < 0) return false;
    int rc = ::close(descriptor(native_));
    native_ = -1;
    return rc == 0;
}

bool pathExists(const WideString& path) {
    std::string native;
    if (!nativePath(path, native)) return false;
    struct stat st;
    return ::stat(native.c_str(), &st) == 0;
}

bool isOtherThanFile(const WideString& path) {
    std::string native;
    if (!nativePath(path, native)) return false;
    struct stat st;
    return ::stat(native.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool removeFile(const WideString& path) {
    std::string native;
    if (!nativePath(path, native)) return false;
    return ::unlink(native.c_str()) == 0;
}

bool renameReplace(const WideString& from, const WideString& to) {
    std::string a, b;
    if (!nativePath(from, a) || !nativePath(to, b)) return false;
    return ::rename(a.c_str(), b.c_str()) == 0;
}

std::int64_t regularFileSize(const WideString& path) {
    auto file = File::open(path, OpenMode::Read);
    if (!file) return 0;
    std::int64_t size = file->size();
    return size > 0 ? size : 0;
}

bool fileModifiedTime(const WideString& path, std::int64_t& unixSeconds) {
    std::string native;
    struct stat st;
    if (!nativePath(path, native) || ::stat(native.c_str(), &st) != 0) return false;
    unixSeconds = static_cast<std::int64_t>(st.st_mtime);
    return true;
}

bool setFileModifiedTime(const WideString& path, std::int64_t unixSeconds) {
    std::string native;
    if (!nativePath(path, native)) return false;
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(unixSeconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, native.c_str(), times, 0) == 0;
}

std::unique_ptr<PathLock> PathLock::tryAcquire(const WideString& lockPath, bool& busy) {
    busy = false;
    std::string native;
    if (!nativePath(lockPath, native)) return nullptr;
    // The holder removes the lock file before it releases the lock, so a
    // lock taken on a file that no longer has this name is retried. Lock
    // files are never renamed or linked elsewhere: one that still has a
    // link is the file at this name (one test of the open file instead of a
    // second of the name).
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) return nullptr;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            busy = errno == EWOULDBLOCK;
            ::close(fd);
            return nullptr;
        }
        struct stat held;
        if (::fstat(fd, &held) == 0 && held.st_nlink > 0)
            return std::unique_ptr<PathLock>(new PathLock(fd, lockPath));
        ::close(fd);
    }
    return nullptr;
}

PathLock::~PathLock() {
    removeFile(path_);
    ::close(descriptor(native_));
}

}  // namespace vantrel::platform
