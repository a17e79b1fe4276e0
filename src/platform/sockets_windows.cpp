#include "platform/sockets.h"

#include <winsock2.h>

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
    return ::closesocket(static_cast<SOCKET>(socket));
}

void SocketRegistry::shutdownAll() {
    ScopedLock hold(mutex_);
    shut_ = true;
    for (Socket s : sockets_) ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

void SocketRegistry::reopen() {
    ScopedLock hold(mutex_);
    shut_ = false;
}

}  // namespace vantrel::platform
