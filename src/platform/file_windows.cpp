#include "platform/file.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace vantrel::platform {

namespace {

HANDLE handleOf(File::Native native) { return reinterpret_cast<HANDLE>(native); }

// Reads and writes at most this much per system call (the count is a DWORD).
constexpr std::size_t kMaxChunk = 1u << 30;

// Other processes may read, write, delete and rename the file while it is
// open, as with files opened by the runtime's stream functions; deleting
// and renaming over an open resume file must work.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::unique_ptr<File> File::open(const WideString& path, OpenMode mode) {
    if (path.empty()) return nullptr;
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case OpenMode::Read: break;
        case OpenMode::Write: access = GENERIC_WRITE; disposition = CREATE_ALWAYS; break;
        case OpenMode::Update: access = GENERIC_READ | GENERIC_WRITE; break;
    }
    HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // Only files on disks: no pipes, consoles or devices.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return nullptr;
    }
    return std::unique_ptr<File>(new File(reinterpret_cast<Native>(h)));
}

File::~File() {
    if (native_) CloseHandle(handleOf(native_));
}

std::int64_t File::writeAt(std::int64_t offset, const void* data, std::size_t length) {
    if (!native_ || offset < 0) return 0;
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < length) {
        // A positioned write: the offset travels in the OVERLAPPED record.
        const std::uint64_t at = static_cast<std::uint64_t>(offset) + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(length - done < kMaxChunk ? length - done : kMaxChunk);
        if (!WriteFile(handleOf(native_), p + done, chunk, &n, &where) || n == 0) break;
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
        const DWORD chunk = static_cast<DWORD>(length - done < kMaxChunk ? length - done : kMaxChunk);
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
        const DWORD chunk = static_cast<DWORD>(length - done < kMaxChunk ? length - done : kMaxChunk);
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
    if (!native_ || !GetFileInformationByHandleEx(handleOf(native_), FileStandardInfo, &info, sizeof info))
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

bool removeFile(const WideString& path) {
    return !path.empty() && DeleteFileW(path.c_str()) != FALSE;
}

bool renameNoReplace(const WideString& from, const WideString& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
    return !from.empty() && !to.empty() && MoveFileExW(from.c_str(), to.c_str(), 0) != FALSE;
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

void printOpenFailure(const WideString& path) {
    // %ls: a wide string in every runtime's wprintf.
    wprintf(L"Failed to _wfopen :%ls\n", path.c_str());
}

}  // namespace vantrel::platform
