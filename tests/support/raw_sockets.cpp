#include "raw_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace vtest {
namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(int port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int boundLoopbackSocket(int* portOut) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErrno("socket");
    sockaddr_in a = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        throwErrno("bind");
    }
    socklen_t len = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        throwErrno("getsockname");
    }
    *portOut = ntohs(a.sin_port);
    return fd;
}

// Starts a non-blocking connect to 127.0.0.1:port and waits up to timeoutMs
// for it to complete. Returns the socket; *connected tells whether the
// handshake finished in time (a socket still connecting is returned too).
int connectWithTimeout(int port, int timeoutMs, bool* connected) {
    *connected = false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throwErrno("socket");
    sockaddr_in a = loopback(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (rc == 0) {
        *connected = true;
        return fd;
    }
    if (errno != EINPROGRESS) {
        int e = errno;
        ::close(fd);
        errno = e;
        throwErrno("connect");
    }
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            errno = err;
            throwErrno("connect to own blackhole listener");
        }
        *connected = true;
    }
    return fd;
}

}  // namespace

BlackholeListener::BlackholeListener() {
    listenFd_ = boundLoopbackSocket(&port_);
    // Backlog 0: the kernel's accept queue holds at most one finished
    // handshake; once it is full, new SYNs are dropped and the peer retries
    // its SYN with growing delays (1 s, 3 s, 7 s, ...).
    if (::listen(listenFd_, 0) != 0) {
        int e = errno;
        ::close(listenFd_);
        errno = e;
        throwErrno("listen");
    }
    // Fill the queue with connections of our own until one no longer
    // completes. A probe that did not complete is kept open as well: should
    // it complete late, it only fills the queue further.
    try {
        for (int i = 0; i < 64; ++i) {
            bool connected = false;
            int fd = connectWithTimeout(port_, 200, &connected);
            fillers_.push_back(fd);
            if (!connected) return;
        }
    } catch (...) {
        for (int fd : fillers_) ::close(fd);
        ::close(listenFd_);
        throw;
    }
    for (int fd : fillers_) ::close(fd);
    ::close(listenFd_);
    throw std::runtime_error("BlackholeListener: accept queue never filled up");
}

BlackholeListener::~BlackholeListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listenFd_);
}

std::string BlackholeListener::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int refusedPort() {
    // Bound but never listening: the kernel answers SYNs to it with RST, and
    // since the port stays bound no listener can appear on it later. The
    // socket is left open until the process exits.
    static const int port = [] {
        int p = 0;
        boundLoopbackSocket(&p);
        return p;
    }();
    return port;
}

void shutdownAcceptedSockets(int localPort) {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return;
    const int skip = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == skip) continue;
        sockaddr_storage local;
        socklen_t len = sizeof(local);
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.ss_family != AF_INET) {
            continue;
        }
        const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
        if (ntohs(in->sin_port) != localPort || in->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            continue;
        }
        sockaddr_storage peer;
        socklen_t plen = sizeof(peer);
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
            continue;  // a listening or unconnected socket
        }
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    ::closedir(d);
}

}  // namespace vtest
