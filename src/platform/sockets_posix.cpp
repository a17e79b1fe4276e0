#include "platform/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::platform {

bool SocketRegistry::add(Socket socket) {
    ScopedLock hold(mutex_);
    if (shut_) return false;
    sockets_.insert(socket);
    return true;
}

int SocketRegistry::closeSocket(Socket socket) {
    // Closed under the lock so that shutdownAll() never touches a descriptor
    // number that has been closed and reused meanwhile.
    ScopedLock hold(mutex_);
    sockets_.erase(socket);
    return ::close(static_cast<int>(socket));
}

void SocketRegistry::shutdownAll() {
    ScopedLock hold(mutex_);
    shut_ = true;
    for (Socket s : sockets_) ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

void SocketRegistry::reopen() {
    ScopedLock hold(mutex_);
    shut_ = false;
}

}  // namespace vantrel::platform
