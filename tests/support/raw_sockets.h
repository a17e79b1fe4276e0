// Loopback endpoints that an HTTP server library cannot provide: a port whose
// connects hang, and a port whose connects are refused.
#ifndef VANTREL_TESTS_SUPPORT_RAW_SOCKETS_H
#define VANTREL_TESTS_SUPPORT_RAW_SOCKETS_H

#include <string>
#include <vector>

namespace vtest {

// A listening socket on 127.0.0.1 whose accept queue is filled at
// construction by connections of its own and which never accepts. The kernel
// drops further SYNs, so a client connect to it hangs until the client's
// connect timeout (seconds, not milliseconds). Nothing is ever sent.
class BlackholeListener {
public:
    BlackholeListener();  // throws std::system_error / std::runtime_error
    ~BlackholeListener();
    BlackholeListener(const BlackholeListener&) = delete;
    BlackholeListener& operator=(const BlackholeListener&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;  // http://127.0.0.1:PORT/...

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A loopback port with nothing listening: connects to 127.0.0.1:port are
// refused at once. The port stays reserved (bound, never listening) for the
// whole process, so no other socket can take it; every call returns the same
// port.
int refusedPort();

// Shuts down (without closing) every connected socket in this process whose
// local end is 127.0.0.1:localPort, i.e. the connections accepted by a
// listener on that port. Used by TestServer to wake connection threads that
// are blocked in reads/writes when it stops.
void shutdownAcceptedSockets(int localPort);

}  // namespace vtest

#endif  // VANTREL_TESTS_SUPPORT_RAW_SOCKETS_H
