// Connections of one job that a stop request may cut short.
#pragma once

#include <cstdint>
#include <set>

#include "platform/locks.h"

namespace vantrel::platform {

// Keeps the sockets that a job's transfers have open, so that a stop request
// can shut them down and wake every transfer blocked on them at once.
class SocketRegistry {
public:
    // A socket as the system names it: a descriptor, or a Windows SOCKET
    // (an unsigned value of pointer width); both fit here unchanged.
    using Socket = std::uintptr_t;

    // Records a new socket. False when the registry has been shut down: the
    // caller must not use the socket.
    bool add(Socket socket);
    // Forgets and closes the socket. Returns the close result (0 on success).
    int closeSocket(Socket socket);
    // Forgets the socket without closing it: another registry takes it.
    void remove(Socket socket);
    // Shuts down every recorded socket and refuses new ones until reopen().
    void shutdownAll();
    void reopen();

private:
    // The system's two calls, one file per system.
    static int closeNative(Socket socket);
    static void shutdownNative(Socket socket);

    Mutex mutex_;
    std::set<Socket> sockets_ GUARDED_BY(mutex_);
    bool shut_ GUARDED_BY(mutex_) = false;
};

}  // namespace vantrel::platform
