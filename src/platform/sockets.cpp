#include "platform/sockets.h"

namespace vantrel::platform {

bool SocketRegistry::add(Socket socket) {
    ScopedLock hold(mutex_);
    if (shut_) return false;
    sockets_.insert(socket);
    return true;
}

int SocketRegistry::closeSocket(Socket socket) {
    // Closed under the lock so that shutdownAll() never touches a socket
    // that has been closed and whose value is reused meanwhile.
    ScopedLock hold(mutex_);
    sockets_.erase(socket);
    return closeNative(socket);
}

void SocketRegistry::remove(Socket socket) {
    ScopedLock hold(mutex_);
    sockets_.erase(socket);
}

void SocketRegistry::shutdownAll() {
    ScopedLock hold(mutex_);
    shut_ = true;
    for (Socket s : sockets_) shutdownNative(s);
}

void SocketRegistry::reopen() {
    ScopedLock hold(mutex_);
    shut_ = false;
}

}  // namespace vantrel::platform
