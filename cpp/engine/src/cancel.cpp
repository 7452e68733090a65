// Cancellation scopes: see engine.hpp.
#include "vexalo/engine.hpp"

namespace vx {

namespace detail {
thread_local CancelState cancel_state{nullptr, 0};

void cancel_slow() {
    CancelState& s = cancel_state;
    s.work = 0;
    if (s.scope) s.scope->poll();
}
}  // namespace detail

CancelScope::CancelScope(std::function<void()> watcher, std::chrono::milliseconds interval)
    : watcher_(std::move(watcher)),
      interval_(interval),
      last_(std::chrono::steady_clock::now()),
      owner_(std::this_thread::get_id()),
      outer_(detail::cancel_state.scope) {
    detail::cancel_state.scope = this;
}

CancelScope::~CancelScope() { detail::cancel_state.scope = outer_; }

void CancelScope::rethrow() const {
    if (reason_) std::rethrow_exception(reason_);
    throw Cancelled();
}

void CancelScope::poll() {
    if (cancelled()) {
        if (std::this_thread::get_id() == owner_) rethrow();
        throw Cancelled();
    }
    if (std::this_thread::get_id() != owner_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < interval_) return;
    last_ = now;
    try {
        watcher_();
    } catch (...) {
        // reason_ is written before the flag is raised; other threads read it only
        // through rethrow() on the owner, after the work has joined
        reason_ = std::current_exception();
        cancelled_.store(true, std::memory_order_relaxed);
        throw;
    }
}

}  // namespace vx
