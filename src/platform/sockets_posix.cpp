/*
 * Closes and shuts down a registry's descriptors with the POSIX calls.
 */
#include "platform/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::platform {

int SocketRegistry::closeNative(Socket socket) { return ::close(static_cast<int>(socket)); }

// The descriptor stays open, so its number cannot be reused yet.
void SocketRegistry::shutdownNative(Socket socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

}  // namespace vantrel::platform
