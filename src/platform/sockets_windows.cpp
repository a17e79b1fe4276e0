/*
 * Closes and shuts down a registry's sockets through Winsock, which must already be started.
 */
#include "platform/sockets.h"

#include <winsock2.h>

namespace vantrel::platform {

int SocketRegistry::closeNative(Socket socket) {
    return ::closesocket(static_cast<SOCKET>(socket));
}

void SocketRegistry::shutdownNative(Socket socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

}  // namespace vantrel::platform
