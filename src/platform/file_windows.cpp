#include "platform/file.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace vantrel::platform {

namespace {

HANDLE handleOf(File::Native native) { return reinterpret_cast<HANDLE>(native); }

// Reads and writes at most this much per system call (the count is a DWORD).
constexpr std::size_t kMaxChunk = 1u << 30;

// Other processes may read, write, delete and rename the file while it is
// open, as with files opened by the runtime's stream functions; deleting
// and renaming over an open resume file must work.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isPermanentWriteError(DWORD error) {
    switch (error) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_NOT_ENOUGH_QUOTA:
        case ERROR_FILE_TOO_LARGE:
        case ERROR_WRITE_PROTECT:
        case ERROR_ACCESS_DENIED:
        case ERROR_INVALID_HANDLE:
        case ERROR_CRC:
        case ERROR_WRITE_FAULT:
        case ERROR_GEN_FAILURE:
            return true;
        default:
            return false;
    }
}

// The system's text for `error`, one line without its line end.
std::string systemText(DWORD error) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n && text ? std::string(text, n) : "error " + std::to_string(error);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return out;
}

void describeWriteFailure(WriteFailure* failure, DWORD error) {
    if (!failure) return;
    failure->permanent = isPermanentWriteError(error);
    failure->noSpace = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ||
                       error == ERROR_NOT_ENOUGH_QUOTA;
    failure->text = systemText(error);
}

}  // namespace

std::unique_ptr<File> File::open(const WideString& path, OpenMode mode, FileKind kind) {
    if (path.empty()) return nullptr;
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case OpenMode::Read:
            break;
        case OpenMode::Write:
            access = GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            break;
        case OpenMode::Update:
            access = GENERIC_READ | GENERIC_WRITE;
            break;
    }
    HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // Files on disks; character devices (NUL) only where the kind allows
    // them; never pipes.
    const DWORD type = GetFileType(h);
    if (!(type == FILE_TYPE_DISK ||
          (type == FILE_TYPE_CHAR && kind == FileKind::RegularOrDevice))) {
        CloseHandle(h);
        return nullptr;
    }
    return std::unique_ptr<File>(new File(reinterpret_cast<Native>(h)));
}

File::~File() {
    if (native_) CloseHandle(handleOf(native_));
}

std::int64_t File::writeAt(std::int64_t offset, const void* data, std::size_t length,
                           WriteFailure* failure) {
    if (!native_ || offset < 0) {
        describeWriteFailure(failure, ERROR_INVALID_HANDLE);
        return 0;
    }
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < length) {
        // A positioned write: the offset travels in the OVERLAPPED record.
        const std::uint64_t at = static_cast<std::uint64_t>(offset) + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        const DWORD chunk =
            static_cast<DWORD>(length - done < kMaxChunk ? length - done : kMaxChunk);
        const BOOL ok = WriteFile(handleOf(native_), p + done, chunk, &n, &where);
        if (!ok || n == 0) {
            // A write that stores nothing without an error: no room is left.
            describeWriteFailure(failure, ok ? ERROR_DISK_FULL : GetLastError());
            break;
        }
        done += n;
    }
    return static_cast<std::int64_t>(done);
}

std::size_t File::write(const void* data, std::size_t length) {
    if (!native_) return 0;
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < length) {
        DWORD n = 0;
        const DWORD chunk =
            static_cast<DWORD>(length - done < kMaxChunk ? length - done : kMaxChunk);
        if (!WriteFile(handleOf(native_), p + done, chunk, &n, nullptr) || n == 0) break;
        done += n;
    }
    return done;
}

std::size_t File::read(void* data, std::size_t length) {
    if (!native_) return 0;
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < length) {
        DWORD n = 0;
        const DWORD chunk =
            static_cast<DWORD>(length - done < kMaxChunk ? length - done : kMaxChunk);
        if (!ReadFile(handleOf(native_), p + done, chunk, &n, nullptr) || n == 0) break;
        done += n;
    }
    return done;
}

std::int64_t File::size() const {
    LARGE_INTEGER size;
    if (!native_ || !GetFileSizeEx(handleOf(native_), &size)) return -1;
    return static_cast<std::int64_t>(size.QuadPart);
}

bool File::linked() const {
    FILE_STANDARD_INFO info;
    if (!native_ ||
        !GetFileInformationByHandleEx(handleOf(native_), FileStandardInfo, &info, sizeof info))
        return false;
    return info.NumberOfLinks > 0 && !info.DeletePending;
}

bool File::close() {
    if (!native_) return false;
    const BOOL ok = CloseHandle(handleOf(native_));
    native_ = 0;
    return ok != FALSE;
}

bool pathExists(const WideString& path) {
    return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isOtherThanFile(const WideString& path) {
    if (path.empty()) return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        return true;
    // A device name (NUL, CON, COM1, also with an extension and in any
    // directory) does not show as a device in its attributes everywhere:
    // what it opens tells.
    const HANDLE h = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    return !disk;
}

bool removeFile(const WideString& path) {
    return !path.empty() && DeleteFileW(path.c_str()) != FALSE;
}

bool renameReplace(const WideString& from, const WideString& to) {
    return !from.empty() && !to.empty() &&
           MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

std::int64_t regularFileSize(const WideString& path) {
    auto file = File::open(path, OpenMode::Read);
    if (!file) return 0;
    std::int64_t size = file->size();
    return size > 0 ? size : 0;
}

namespace {

// FILETIME counts 100 ns from 1601-01-01 UTC.
constexpr std::int64_t kFileTimeUnitsPerSecond = 10000000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;

}  // namespace

bool fileModifiedTime(const WideString& path, std::int64_t& unixSeconds) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return false;
    const std::int64_t units =
        (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
        data.ftLastWriteTime.dwLowDateTime;
    unixSeconds = units / kFileTimeUnitsPerSecond - kSecondsFrom1601To1970;
    return true;
}

bool setFileModifiedTime(const WideString& path, std::int64_t unixSeconds) {
    if (path.empty() || unixSeconds < -kSecondsFrom1601To1970) return false;
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::uint64_t units =
        static_cast<std::uint64_t>(unixSeconds + kSecondsFrom1601To1970) * kFileTimeUnitsPerSecond;
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFu);
    t.dwHighDateTime = static_cast<DWORD>(units >> 32);
    const bool set = SetFileTime(h, nullptr, &t, &t) != FALSE;
    CloseHandle(h);
    return set;
}

std::unique_ptr<PathLock> PathLock::tryAcquire(const WideString& lockPath, bool& busy) {
    busy = false;
    if (lockPath.empty()) return nullptr;
    // Opened without sharing: a second opener, in this process or another,
    // fails with a sharing violation while the lock is held. The system
    // deletes the file when the handle is closed, also when the process dies.
    HANDLE h = CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        busy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
        return nullptr;
    }
    return std::unique_ptr<PathLock>(new PathLock(reinterpret_cast<File::Native>(h), lockPath));
}

PathLock::~PathLock() {
    // Closing the only handle deletes the file (FILE_FLAG_DELETE_ON_CLOSE).
    CloseHandle(handleOf(native_));
}

}  // namespace vantrel::platform
