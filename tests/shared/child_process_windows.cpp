/*
 * Runs the child through CreateProcessW, with argv joined into one quoted command line. The
 * process handle stays open from start() until wait() closes and clears it; kill() and wait() then
 * do nothing.
 */
#include "child_process.h"

#include <windows.h>

namespace vtest {

namespace {

// Windows command-line quoting for the runtime's argument parser.
std::wstring quote(const std::string& arg) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            out += L'\\';
            continue;
        }
        // The parser halves backslashes before a quote, so the run is doubled and one more escapes
        // the quote: one backslash becomes three.
        if (c == '"') out.append(backslashes + 1, L'\\');
        backslashes = 0;
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));  // ASCII arguments
    }
    // Doubled too, or the closing quote would be read as escaped.
    out.append(backslashes, L'\\');
    return out + L"\"";
}

}  // namespace

struct ChildProcess::Impl {
    HANDLE process = nullptr;
    // Tells a kill from a child's own exit code 255; stays false when TerminateProcess fails, as
    // on a child already ended.
    bool killed = false;
};

ChildProcess::ChildProcess() : impl_(new Impl) {}

ChildProcess::~ChildProcess() {
    if (impl_->process) {
        kill();
        wait();
    }
}

bool ChildProcess::start(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& a : argv) line += (line.empty() ? L"" : L" ") + quote(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    impl_->process = pi.hProcess;
    impl_->killed = false;
    return true;
}

void ChildProcess::kill() {
    if (impl_->process && TerminateProcess(impl_->process, 255)) impl_->killed = true;
}

int ChildProcess::wait() {
    if (!impl_->process) return -1;
    WaitForSingleObject(impl_->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(impl_->process, &code);
    CloseHandle(impl_->process);
    impl_->process = nullptr;
    return impl_->killed ? -1 : static_cast<int>(code);
}

}  // namespace vtest
