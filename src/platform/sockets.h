// Connections of one job that a stop request may cut short.
#pragma once

#include <set>

#include "platform/locks.h"

namespace vantrel::platform {

// Keeps the sockets that a job's transfers have open, so that a stop request
// can shut them down and wake every transfer blocked on them at once.
class SocketRegistry {
public:
    // Records a new socket. False when the registry has been shut down: the
    // caller must not use the socket.
    bool add(int socket);
    // Forgets and closes the socket. Returns the close result (0 on success).
    int closeSocket(int socket);
    // Shuts down every recorded socket and refuses new ones until reopen().
    void shutdownAll();
    void reopen();

private:
    Mutex mutex_;
    std::set<int> sockets_;
    bool shut_ = false;
};

}  // namespace vantrel::platform
