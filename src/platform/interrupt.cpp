/*
 * Turns SIGINT into flags that waiting code polls. While a Catch has its handler installed, the
 * signal sets one process-wide flag; requested() reads that first, then asks the AskHost
 * registered on the calling thread. Two more flags record how far a write got. Constructing a
 * Catch clears all three, so a nested one would erase what the outer one had seen.
 */
#include "platform/interrupt.hpp"
#include "platform/interrupt_host.hpp"

#include <atomic>

namespace zv::platform::interrupt {

namespace {

std::atomic<bool> g_requested{false};
std::atomic<bool> g_unsettled{false};
std::atomic<bool> g_sent{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

thread_local const AskHost* t_host = nullptr;

extern "C" void on_sigint(int) { g_requested.store(true, std::memory_order_relaxed); }

}  // namespace

bool requested() noexcept {
    if (g_requested.load(std::memory_order_relaxed)) return true;
    return t_host != nullptr && t_host->interrupted();
}

// Hosts stack per thread: each keeps the one it covers and its destructor puts that back, so
// destroy them in reverse order on the thread that made them.
AskHost::AskHost(bool (*interrupted)(void*), void* data) noexcept
    : outer_(t_host), interrupted_(interrupted), data_(data) {
    t_host = this;
}

AskHost::~AskHost() { t_host = outer_; }

void note_unsettled_write() noexcept { g_unsettled.store(true, std::memory_order_relaxed); }

bool unsettled_write() noexcept { return g_unsettled.load(std::memory_order_relaxed); }

void note_write_sent() noexcept { g_sent.store(true, std::memory_order_relaxed); }

bool write_sent() noexcept { return g_sent.load(std::memory_order_relaxed); }

Catch::Catch() noexcept {
    g_requested.store(false);
    g_unsettled.store(false);
    g_sent.store(false);
    if (::sigaction(SIGINT, nullptr, &previous_) != 0) return;
    // sa_handler has a meaning only without SA_SIGINFO, so that flag is tested first. Returning
    // here leaves installed_ false, and the destructor then restores nothing.
    if (!(previous_.sa_flags & SA_SIGINFO) && previous_.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = &on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    installed_ = ::sigaction(SIGINT, &action, nullptr) == 0;
}

Catch::~Catch() {
    if (installed_) (void)::sigaction(SIGINT, &previous_, nullptr);
    // A Ctrl-C that ended this command ends no later call of the same process (the binding's).
    g_requested.store(false);
}

}  // namespace zv::platform::interrupt
