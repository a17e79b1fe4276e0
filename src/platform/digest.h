// SHA-256 from the system's own cryptography.
#pragma once

#include <optional>
#include <string>

namespace vantrel::platform {

// The 32 bytes of the SHA-256 digest of `data`; nothing when the system
// cannot compute it.
std::optional<std::string> sha256(const std::string& data);

}  // namespace vantrel::platform
