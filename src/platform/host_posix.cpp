/*
 * Implements the host functions on POSIX calls; a failure comes back as errno's text, or as false,
 * -1 or a Missing status. A replacement file goes through make, is written by way of its path,
 * then ends in replace or discard. For standard output the order counts: keepStandardOutput
 * duplicates the descriptor, silenceStandardOutput points descriptor 1 at the null device, and
 * writeStandardOutput goes on writing to the duplicate. Stop signals reach the handler stored by
 * catchStopRequests through onStopSignal, which leaves errno as it found it.
 */
#include "platform/host.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantrel::platform::host {

namespace {

// Reads errno, so it must run right after the failed call, before a close or another call can
// overwrite it.
std::string reason() { return std::strerror(errno); }

PathKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return PathKind::File;
    if (S_ISDIR(mode)) return PathKind::Directory;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return PathKind::Device;
    return PathKind::Other;
}

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// When `fd` is closed and the lowest free descriptor, open itself returns `fd` and nothing is left
// to do; closing it then would undo the work. If open fails, `fd` stays as it was.
void nullOnto(int fd, int flags) {
    const int n = ::open("/dev/null", flags);
    if (n < 0 || n == fd) return;
    ::dup2(n, fd);
    ::close(n);
}

}  // namespace

PathStatus statusOf(const std::string& path) {
    PathStatus s;
    struct stat st;
    // Any failure of stat, not just an absent file, leaves the defaults: kind Missing and size -1.
    if (::stat(path.c_str(), &st) != 0) return s;
    s.kind = kindOf(st.st_mode);
    if (s.kind == PathKind::File) s.size = static_cast<std::int64_t>(st.st_size);
    s.volume = static_cast<std::uint64_t>(st.st_dev);
    s.index = static_cast<std::uint64_t>(st.st_ino);
    // Seconds and nanoseconds become one count: 1 s and 500000000 ns give 1500000000.
    s.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

bool existsAt(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Cuts at the last slash: "a/b" gives "a", "/x" gives "/" and "x" gives ".". A trailing slash
// counts too, so "a/" gives "a".
std::string parentDirectory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// '/' and NUL are refused by the caller already.
std::string localNameProblem(const std::string&) { return std::string(); }

std::string readProblem(const std::string& path) {
    return ::access(path.c_str(), R_OK) == 0 ? "" : reason();
}

// `text` keeps its old content when the open fails; after a read error it holds what was read up
// to then.
std::string readWholeFile(const std::string& path, std::string& text) {
    const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return reason();
    text.clear();
    char buf[65536];
    std::string why;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            why = reason();
            break;
        }
    }
    if (fd != STDIN_FILENO) ::close(fd);
    return why;
}

std::string writeProblem(const std::string& dir) {
    // Making an entry in a directory takes both write and search permission on it.
    return ::access(dir.c_str(), W_OK | X_OK) == 0 ? "" : reason();
}

std::string renameOver(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? "" : reason();
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

namespace {

// A new empty file in `dir` named `prefix` and a unique suffix; "" with the
// system's reason in `why` when it cannot be made.
std::string createUniqueFile(const std::string& dir, const std::string& prefix, std::string& why) {
    std::string name = dir + "/" + prefix + "XXXXXX";
    const int fd = ::mkstemp(&name[0]);
    if (fd < 0) {
        why = reason();
        return std::string();
    }
    ::close(fd);
    return name;
}

// Gives `to` the permissions of the file at `from`.
void copyPermissions(const std::string& from, const std::string& to) {
    struct stat st;
    // The mask drops the file type bits: 0100644 becomes 0644. When nothing is at `from`, `to`
    // keeps the 0600 it was created with.
    if (::stat(from.c_str(), &st) == 0) ::chmod(to.c_str(), st.st_mode & 07777);
}

}  // namespace

ReplacementFile::~ReplacementFile() {
    if (unnamed_ >= 0) ::close(static_cast<int>(unnamed_));
}

std::string ReplacementFile::make(const std::string& output, const std::string& prefix) {
    const std::string dir = parentDirectory(output);
    prefix_ = prefix;
    // O_TMPFILE takes the directory, not a file name. Any failure here leads on to the named file
    // below.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        path_ = "/proc/self/fd/" + std::to_string(fd);
        if (::access(path_.c_str(), W_OK) == 0) {
            // The descriptor has to stay open: path_ refers to it by number, and the unnamed file
            // lasts only as long as it is open or linked.
            unnamed_ = fd;
            return std::string();
        }
        ::close(fd);  // no /proc: a named file after all
    }
    std::string why;
    path_ = createUniqueFile(dir, prefix, why);
    return why;
}

std::string ReplacementFile::name() const { return unnamed_ >= 0 ? std::string() : path_; }

void ReplacementFile::discard() {
    // An unnamed file needs no removal; it goes when the destructor closes its descriptor.
    if (unnamed_ < 0) removeFile(path_);
}

std::string ReplacementFile::replace(const std::string& output) {
    std::string named = path_;
    if (unnamed_ >= 0) {
        // A link cannot replace a file: a name of its own first, renamed over.
        const std::string base =
            parentDirectory(output) + "/" + prefix_ + std::to_string(::getpid()) + "-";
        named.clear();
        // Names left by an earlier process with the same id are skipped: if "-0" and "-1" exist,
        // the link is made as "-2". Errors other than EEXIST end the search at once.
        for (int i = 0; i < 100 && named.empty(); ++i) {
            const std::string candidate = base + std::to_string(i);
            // The path under /proc/self/fd is a symbolic link, so AT_SYMLINK_FOLLOW is needed to
            // link the open file and not the link itself.
            if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) ==
                0)
                named = candidate;
            else if (errno != EEXIST)
                return reason();
        }
        if (named.empty()) return reason();
    }
    // Done before the rename, so the file never stands at `output` with the wrong mode.
    copyPermissions(output, named);
    const std::string why = renameOver(named, output);
    if (!why.empty()) removeFile(named);
    return why;
}

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void fillStandardStreams() {
    // Goes upward, so that each lower descriptor is already filled and open returns exactly the
    // closed one.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) nullOnto(fd, fd == 0 ? O_RDONLY : O_WRONLY);
    }
}

FileReader::~FileReader() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
}

std::string FileReader::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return reason();
    handle_ = fd;
    return std::string();
}

// A signal that interrupts the read is not reported as an error. The descriptor keeps its
// position, so a call after a 0 returns whatever has been appended since.
std::int64_t FileReader::read(char* buffer, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), buffer, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

namespace {
int g_keptStdout = -1;  // set once in main, before any other thread
}  // namespace

bool keepStandardOutput() {
    // The lowest free descriptor from 3 up is taken, so the copy cannot land on a standard stream.
    g_keptStdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    return g_keptStdout >= 0;
}

bool writeStandardOutput(const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(g_keptStdout, data, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part: after 4096 of 10000 bytes the loop goes on with the
        // remaining 5904.
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

void silenceStandardOutput() {
    // Flushed first, so text still in the stdio buffer goes to the old output and not to the null
    // device.
    std::fflush(stdout);
    nullOnto(STDOUT_FILENO, O_WRONLY);
}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool enableCursorControl() { return true; }

std::size_t terminalColumns() {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

bool readSecret(const std::string& prompt, std::string& secret) {
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return false;
    struct termios before {};
    const bool terminal = ::tcgetattr(tty, &before) == 0;
    if (terminal) {
        struct termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still shows the line end while ECHO is off, so the cursor moves to the next line
        // after the secret is entered.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    ssize_t ignored = ::write(tty, prompt.data(), prompt.size());
    (void)ignored;
    secret.clear();
    bool ended = false;
    char c;
    while (::read(tty, &c, 1) == 1) {
        if (c == '\n') {
            ended = true;
            break;
        }
        if (c != '\r') secret += c;
    }
    if (terminal) ::tcsetattr(tty, TCSAFLUSH, &before);
    ::close(tty);
    // Input that ends without a line end counts if it has characters; an empty line counts as an
    // empty secret.
    return terminal && (ended || !secret.empty());
}

void writeToStderr(const std::string& text) { writeToStderr(text.data(), text.size()); }

// Uses nothing but write(2) and errno, which keeps it fit for a signal handler; the string
// overload passes its bytes here.
void writeToStderr(const char* p, std::size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere to report a broken standard error
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

namespace {

StopHandler stopHandler = nullptr;  // set before the signal handler is installed

extern "C" void onStopSignal(int sig) {
    const int saved = errno;  // the interrupted code may be about to read it
    stopHandler(sig == SIGINT ? kInterrupt : sig == SIGTERM ? kTerminate : kHangup);
    errno = saved;
}

}  // namespace

bool catchStopRequests(StopHandler handler) {
    ::signal(SIGPIPE, SIG_IGN);
    // Stored before sigaction, since a signal may arrive as soon as the first one is installed and
    // onStopSignal calls the pointer unchecked.
    stopHandler = handler;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStopSignal;
    sa.sa_mask = stopSet();  // one stop handler at a time on a thread
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (::sigaction(sig, &sa, nullptr) != 0) return false;
    // Blocked by whoever started the process, they would never arrive.
    const sigset_t set = stopSet();
    // Changes the mask of the calling thread only; threads it creates later inherit the unblocked
    // signals.
    return ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

void removeFileFromHandler(const char* path) { ::unlink(path); }

}  // namespace vantrel::platform::host
