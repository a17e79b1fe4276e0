#include "platform/host.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cctype>
#include <cstdio>
#include <cwchar>

namespace vantrel::platform::host {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Strict for paths (nothing for text that is not UTF-8); for messages,
// `lenient` turns such bytes into U+FFFD instead.
std::wstring wide(const std::string& utf8, bool lenient = false) {
    if (utf8.empty()) return std::wstring();
    const DWORD flags = lenient ? 0 : MB_ERR_INVALID_CHARS;
    const int n =
        MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

std::string narrow(const wchar_t* text, int length) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], n, nullptr, nullptr);
    return out;
}

// The system's text for `error`, one line.
std::string systemText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out =
        n && text ? narrow(text, static_cast<int>(n)) : "error " + std::to_string(error);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::string lastError() { return systemText(GetLastError()); }

HANDLE openForQuery(const std::string& path) {
    // FILE_FLAG_BACKUP_SEMANTICS opens a directory too.
    return CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

void fillFromHandle(HANDLE h, PathStatus& s) {
    const DWORD type = GetFileType(h);
    BY_HANDLE_FILE_INFORMATION info;
    if (type == FILE_TYPE_CHAR) {
        s.kind = PathKind::Device;
    } else if (type != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) {
        s.kind = PathKind::Other;
    } else {
        const bool dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        s.kind = dir ? PathKind::Directory : PathKind::File;
        if (!dir)
            s.size = static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
        s.volume = info.dwVolumeSerialNumber;
        s.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        s.modifiedNs = static_cast<std::int64_t>(
                           (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                           info.ftLastWriteTime.dwLowDateTime) *
                       100;
    }
}

bool isReservedDeviceName(const std::string& name) {
    // The part before the first dot counts: "nul.txt" is the null device too.
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* n : kNames) {
        if (base == n) return true;
    }
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

HANDLE standardHandle(DWORD which) { return GetStdHandle(which); }

bool isConsole(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

PathStatus statusOf(const std::string& path) {
    PathStatus s;
    const HANDLE h = openForQuery(path);
    if (h == INVALID_HANDLE_VALUE) return s;
    fillFromHandle(h, s);
    CloseHandle(h);
    return s;
}

bool existsAt(const std::string& path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string parentDirectory(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    const bool drive = path.size() >= 2 && path[1] == ':';
    if (slash == std::string::npos) return drive ? path.substr(0, 2) : ".";
    if (slash == 0 || (drive && slash == 2)) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

std::string localNameProblem(const std::string& name) {
    if (name.find_first_of("\\:*?\"<>|") != std::string::npos)
        return "it contains one of \\ : * ? \" < > | once decoded";
    if (!name.empty() && (name.back() == '.' || name.back() == ' '))
        return "it ends with a dot or a space";
    if (isReservedDeviceName(name)) return "it is the name of a device";
    return std::string();
}

std::string readProblem(const std::string& path) {
    const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    CloseHandle(h);
    return std::string();
}

std::string readWholeFile(const std::string& path, std::string& text) {
    const HANDLE h = path == "-" ? GetStdHandle(STD_INPUT_HANDLE)
                                 : CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return lastError();
    text.clear();
    char buf[65536];
    std::string why;
    DWORD n = 0;
    for (;;) {
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            // A pipe whose writer has gone reads as its end.
            if (GetLastError() != ERROR_BROKEN_PIPE) why = lastError();
            break;
        }
        if (n == 0) break;
        text.append(buf, n);
    }
    if (path != "-") CloseHandle(h);
    return why;
}

// Windows keeps no write permission on a directory that could be asked for
// cheaply: a file is made there, and deleted as it is closed.
std::string writeProblem(const std::string& dir) {
    const std::string probe = dir + "\\.vantrel-get-probe-" + std::to_string(GetCurrentProcessId());
    const HANDLE h = CreateFileW(wide(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    CloseHandle(h);
    return std::string();
}

std::string renameOver(const std::string& from, const std::string& to) {
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)
               ? ""
               : lastError();
}

void removeFile(const std::string& path) { DeleteFileW(wide(path).c_str()); }

namespace {

// A new empty file in `dir` named `prefix` and a unique suffix; "" with the
// system's reason in `why` when it cannot be made.
std::string createUniqueFile(const std::string& dir, const std::string& prefix, std::string& why) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::uint64_t seed = static_cast<std::uint64_t>(now.QuadPart) ^
                         (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = dir + "\\" + prefix;
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        for (int i = 0; i < 6; ++i) name += kDigits[(seed >> (10 + 5 * i)) % 36];
        const HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return name;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    why = lastError();
    return std::string();
}

}  // namespace

// Windows makes no unnamed file that another opener can write through:
// always a hidden file of its own name.
ReplacementFile::~ReplacementFile() = default;

std::string ReplacementFile::make(const std::string& output, const std::string& prefix) {
    prefix_ = prefix;
    std::string why;
    path_ = createUniqueFile(parentDirectory(output), prefix, why);
    return why;
}

std::string ReplacementFile::name() const { return path_; }

void ReplacementFile::discard() { removeFile(path_); }

// Permissions on Windows are the access lists that the directory gives; a
// renamed file keeps its own, so there is none to copy.
std::string ReplacementFile::replace(const std::string& output) {
    const std::string why = renameOver(path_, output);
    if (!why.empty()) removeFile(path_);
    return why;
}

std::vector<std::string> arguments(int argc, char** argv) {
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wargv) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(narrow(wargv[i], -1).c_str());
    LocalFree(wargv);
    return out;
}

// A Windows process without a standard stream has none at any descriptor a
// file could take later: nothing to fill.
void fillStandardStreams() {}

FileReader::~FileReader() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::string FileReader::open(const std::string& path) {
    // Shared for deletion too: the job renames the file while it is read.
    const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return std::string();
}

std::int64_t FileReader::read(char* buffer, std::size_t n) {
    DWORD got = 0;
    const DWORD ask = n > 1u << 30 ? 1u << 30 : static_cast<DWORD>(n);
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, ask, &got, nullptr)) return -1;
    return got;
}

namespace {
HANDLE g_keptStdout = INVALID_HANDLE_VALUE;  // set once in main, before any other thread
}  // namespace

bool keepStandardOutput() {
    const HANDLE process = GetCurrentProcess();
    return DuplicateHandle(process, standardHandle(STD_OUTPUT_HANDLE), process, &g_keptStdout, 0,
                           FALSE, DUPLICATE_SAME_ACCESS) != 0;
}

bool writeStandardOutput(const char* data, std::size_t n) {
    while (n > 0) {
        DWORD put = 0;
        const DWORD ask = n > 1u << 30 ? 1u << 30 : static_cast<DWORD>(n);
        if (!WriteFile(g_keptStdout, data, ask, &put, nullptr)) return false;
        data += put;
        n -= put;
    }
    return true;
}

void silenceStandardOutput() {
    std::fflush(stdout);
    // The library's DLL prints through the same C runtime's stdout.
    if (!std::freopen("NUL", "w", stdout)) return;
}

bool stdoutIsTerminal() { return isConsole(standardHandle(STD_OUTPUT_HANDLE)); }
bool stderrIsTerminal() { return isConsole(standardHandle(STD_ERROR_HANDLE)); }

bool enableCursorControl() {
    // Windows 10 and later; an older console has no such mode.
    constexpr DWORD kVirtualTerminalProcessing = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    const HANDLE h = standardHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(h, &mode) && SetConsoleMode(h, mode | kVirtualTerminalProcessing);
}

std::size_t terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(standardHandle(STD_ERROR_HANDLE), &info)) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return static_cast<std::size_t>(width);
    }
    return 80;
}

bool readSecret(const std::string& prompt, std::string& secret) {
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    const bool console =
        in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
    bool read = false;
    if (console) {
        const std::wstring shown = wide(prompt, true);
        DWORD written = 0;
        WriteConsoleW(out, shown.c_str(), static_cast<DWORD>(shown.size()), &written, nullptr);
        SetConsoleMode(in, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                               ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
        wchar_t buffer[512];
        DWORD got = 0;
        read = ReadConsoleW(in, buffer, 512, &got, nullptr) != FALSE;
        SetConsoleMode(in, mode);
        WriteConsoleW(out, L"\r\n", 2, &written, nullptr);
        while (got > 0 && (buffer[got - 1] == L'\n' || buffer[got - 1] == L'\r')) --got;
        secret = read ? narrow(buffer, static_cast<int>(got)) : std::string();
        SecureZeroMemory(buffer, sizeof buffer);
    }
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    return read;
}

// The console handler runs on a thread of its own, which may allocate.
void writeToStderr(const char* text, std::size_t n) { writeToStderr(std::string(text, n)); }

void writeToStderr(const std::string& text) {
    const HANDLE h = standardHandle(STD_ERROR_HANDLE);
    if (isConsole(h)) {
        // UTF-8 names reach the console as text, whatever its code page.
        const std::wstring w = wide(text, true);
        DWORD written = 0;
        WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
        return;
    }
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(h, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
        p += written;
        left -= written;
    }
}

namespace {

StopHandler stopHandler = nullptr;  // set before the console handler is installed

// Console events arrive on a thread of the system's.
BOOL WINAPI onConsoleEvent(DWORD type) {
    const bool closing =
        type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    stopHandler(type == CTRL_C_EVENT       ? kInterrupt
                : type == CTRL_BREAK_EVENT ? kTerminate
                                           : kHangup);
    // The process ends when this handler returns from a close: it waits
    // here, so that the job saves its state and main ends the process
    // (or the system does, after its few seconds).
    if (closing) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

bool catchStopRequests(StopHandler handler) {
    stopHandler = handler;
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

void removeFileFromHandler(const char* path) { removeFile(path); }

}  // namespace vantrel::platform::host
