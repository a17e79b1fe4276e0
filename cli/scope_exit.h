// Work that must be done however a function returns: the release of a
// downloader, the removal of a file no longer wanted.
#pragma once

#include <utility>

namespace vget {

// Calls `f` when it goes out of scope, on every return path.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() { f_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F f_;
};

}  // namespace vget
