// What the command-line host vantrel-get needs from the system, with paths
// in UTF-8: what is at a path, the few file operations of its own, the
// standard streams and the console, and stop requests from outside (SIGINT,
// SIGTERM and SIGHUP; a console's Ctrl-C, Ctrl-Break and close on Windows).
// Built into vantrel-get, not into the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::platform::host {

enum class PathKind { Missing, File, Directory, Device, Other };

struct PathStatus {
    PathKind kind = PathKind::Missing;
    std::int64_t size = -1;  // a file's, else -1
    // Which file it is and when it last changed: all equal only for the same
    // file, unchanged.
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::int64_t modifiedNs = 0;
};

// What is at `path`, links followed.
PathStatus statusOf(const std::string& path);
// Anything is at `path`, a dangling link included.
bool existsAt(const std::string& path);
// The directory of `path` ("." when it names none).
std::string parentDirectory(const std::string& path);
// "" when `name`, taken from outside, names a plain file in the current
// directory on this system, else why not (on Windows: a drive or stream
// separator, a reserved device name such as CON or NUL, a trailing dot).
std::string localNameProblem(const std::string& name);

// "" when the file can be opened for reading, else the system's reason.
std::string readProblem(const std::string& path);
// Reads the whole file at `path` ("-": standard input) into `text`: "" or
// the system's reason.
std::string readWholeFile(const std::string& path, std::string& text);
// "" when files can be made in directory `dir`, else the system's reason.
std::string writeProblem(const std::string& dir);
// Renames `from` over `to`, replacing a file there: "" or the system's reason.
std::string renameOver(const std::string& from, const std::string& to);
void removeFile(const std::string& path);

// The file that is to replace `output` once it is complete, made in the
// directory of `output`: an unnamed file where the system makes them
// (Linux: O_TMPFILE, written through /proc/self/fd), so that a killed
// process leaves nothing behind; else a new hidden file named `prefix` and
// a unique suffix, which a killed process leaves.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // "" once made, else the system's reason.
    std::string make(const std::string& output, const std::string& prefix);
    // The path to write the file through.
    const std::string& path() const { return path_; }
    // Its name in the directory: "" while it has none.
    std::string name() const;
    // Drops the file.
    void discard();
    // Puts the file in place of `output`, with the permissions of the file
    // there: "" or the system's reason (the file is dropped then).
    std::string replace(const std::string& output);

private:
    std::intptr_t unnamed_ = -1;  // the open unnamed file, where there is one
    std::string prefix_;
    std::string path_;
};

// A file read from its start as it grows; a rename of the file does not
// disturb it.
class FileReader {
public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    // "" once open, else the system's reason.
    std::string open(const std::string& path);
    bool isOpen() const { return handle_ != -1; }
    // Up to `n` bytes of what follows: their count, 0 at the end of what is
    // there now, -1 on an error.
    std::int64_t read(char* buffer, std::size_t n);

private:
    std::intptr_t handle_ = -1;
};

// Keeps the way to the real standard output for writeStandardOutput; call
// before silenceStandardOutput.
bool keepStandardOutput();
// Writes all of `n` bytes there: false when it takes no more (a closed
// pipe, a full disk).
bool writeStandardOutput(const char* data, std::size_t n);

// The program's arguments in UTF-8 (on Windows from the wide command line,
// not the code page's `argv`).
std::vector<std::string> arguments(int argc, char** argv);
// Opens the null device onto a closed standard stream, so that no file
// opened later becomes one.
void fillStandardStreams();
// Sends standard output to the null device (kept as it is when that fails).
void silenceStandardOutput();
bool stdoutIsTerminal();
bool stderrIsTerminal();
// Lets the terminal on standard error take the escape sequences that move
// the cursor up and clear to the end of the screen; false when it cannot.
bool enableCursorControl();
// The width of the terminal on standard error, 80 when unknown.
std::size_t terminalColumns();
// Asks for a secret on the terminal: writes `prompt` there and reads one line
// (UTF-8, without its line end) without showing what is typed. False when
// there is no terminal to ask on, or reading failed.
bool readSecret(const std::string& prompt, std::string& secret);
// Writes all of `text` to standard error, as far as it takes it.
void writeToStderr(const std::string& text);

// The numbers of the stop requests, as the POSIX signals'.
constexpr int kHangup = 1;
constexpr int kInterrupt = 2;
constexpr int kTerminate = 15;

// Takes a stop request (kInterrupt, kTerminate or kHangup). On POSIX it runs
// in a signal handler, on any thread, with the stop signals blocked meanwhile;
// on Windows in the console control handler, on a thread of the system's. So
// it may do only what a signal handler may: store to lock-free atomics and
// call what is marked "handler-safe" here (and std::_Exit).
using StopHandler = void (*)(int request);
// Call first in main: from then on each stop request calls `handler`
// (POSIX: sigaction with SA_RESTART, so that reads and writes go on after
// it; a poll ends early and is repeated, libcurl's among them). Also makes a
// write to a closed pipe fail instead of ending the process.
bool catchStopRequests(StopHandler handler);
// Handler-safe: writes all of `n` bytes to standard error, as far as it
// takes them (POSIX: write(2)).
void writeToStderr(const char* text, std::size_t n);
// Handler-safe: removes the file at `path` (POSIX: unlink(2)).
void removeFileFromHandler(const char* path);

}  // namespace vantrel::platform::host
