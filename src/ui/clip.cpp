#include "ui/clip.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "crypto/sodium.hpp"
#include "platform/launch.hpp"

namespace zv::ui::clip {

namespace {

using Cmd = std::vector<std::string>;

std::optional<std::pair<Cmd, Cmd>> detect() {
    if (on_path("pbcopy") && on_path("pbpaste")) return std::pair{Cmd{"pbcopy"}, Cmd{"pbpaste"}};
    if (std::getenv("WAYLAND_DISPLAY") != nullptr && on_path("wl-copy") && on_path("wl-paste"))
        return std::pair{Cmd{"wl-copy"}, Cmd{"wl-paste", "--no-newline"}};
    if (on_path("xclip"))
        return std::pair{Cmd{"xclip", "-selection", "clipboard"}, Cmd{"xclip", "-selection", "clipboard", "-o"}};
    if (on_path("xsel")) return std::pair{Cmd{"xsel", "--clipboard", "--input"}, Cmd{"xsel", "--clipboard", "--output"}};
    return std::nullopt;
}

}  // namespace

namespace {

// The first regular file of that name in a directory of PATH, or a name with a slash as it is.
std::optional<std::string> find_on_path(std::string_view program) {
    if (program.find('/') != std::string_view::npos) return std::string(program);
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        const std::string candidate = (std::filesystem::path(dir) / program).string();
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// What a fatal signal's handler reads. Everything is made before any signal can need it: the
// tools' whole paths and argument vectors (never freed), the digests still to clear in slots of
// atomic words, and the clipboard tools running, so the handler neither allocates nor takes a lock.
struct Command {
    const char* file = nullptr;
    char** argv = nullptr;
};

struct Prepared {
    Command paste;
    Command copy;
};

constexpr std::size_t k_slots = 64;

struct Slot {
    std::atomic<bool> live{false};
    std::atomic<std::uint64_t> words[4];
};

Slot g_slots[k_slots];
std::atomic<const Prepared*> g_prepared{nullptr};

// A clipboard tool run of the guarded clipboard, by the thread that runs it.
struct Run {
    std::atomic<pid_t> thread{0};
    std::atomic<bool> stuck{false};  // its thread is in the handler and cannot finish the run
    platform::launch::Watch watch;
};

constexpr std::size_t k_runs = 8;
Run g_runs[k_runs];
// Set by the first fatal signal: no tool of the guarded clipboard starts after it.
std::atomic<bool> g_fatal{false};
// Set once the first fatal signal's clear is done.
std::atomic<bool> g_cleared{false};

// Every run of a clipboard tool: a first run (or the tools a signal starts) may take this long.
constexpr std::chrono::milliseconds k_tool_limit{2000};

std::optional<Command> prepare(const std::vector<std::string>& command) {
    if (command.empty()) return std::nullopt;
    auto file = find_on_path(command.front());
    if (!file) return std::nullopt;
    Command out;
    out.file = strdup(file->c_str());
    out.argv = new char*[command.size() + 1];
    for (std::size_t i = 0; i < command.size(); ++i) out.argv[i] = strdup(command[i].c_str());
    out.argv[command.size()] = nullptr;
    return out;
}

void store(Slot& slot, const Digest& digest) {
    slot.live.store(false);
    for (int w = 0; w < 4; ++w) {
        std::uint64_t v = 0;
        std::memcpy(&v, digest.data() + 8 * w, 8);
        slot.words[w].store(v);
    }
    slot.live.store(true);
}

bool matches(const Slot& slot, const Digest& digest) {
    if (!slot.live.load()) return false;
    for (int w = 0; w < 4; ++w) {
        std::uint64_t v = 0;
        std::memcpy(&v, digest.data() + 8 * w, 8);
        if (slot.words[w].load() != v) return false;
    }
    return true;
}

// A tool run of the guarded clipboard, seen by the handler while it lasts. It is registered
// before the fatal flag is read (and the handler sets the flag before it looks at the runs), so
// either the run is refused or the handler sees it.
class Registered {
public:
    explicit Registered(bool guarded) {
        if (!guarded) return;
        const pid_t me = ::gettid();
        for (Run& r : g_runs) {
            pid_t free = 0;
            if (r.thread.compare_exchange_strong(free, me)) {
                r.stuck.store(false);
                run_ = &r;
                break;
            }
        }
        refused_ = g_fatal.load();
    }
    ~Registered() {
        if (run_ != nullptr) run_->thread.store(0);
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

    bool refused() const { return refused_; }
    platform::launch::Bound bound() const { return {k_tool_limit, run_ != nullptr ? &run_->watch : nullptr}; }

private:
    Run* run_ = nullptr;
    bool refused_ = false;
};

// From here to the end of `on_fatal_signal`, only what a signal handler and a forked child may call.
std::int64_t now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

void pause_ms(long ms) {
    const timespec step{0, ms * 1'000'000};
    ::nanosleep(&step, nullptr);
}

bool ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid == pid;
}

// Waits for the child until the deadline, kills its group past it, and reaps it.
void finish(pid_t pid, std::int64_t deadline) {
    while (!ended(pid)) {
        if (now_ms() >= deadline) {
            ::kill(-pid, SIGKILL);
            break;
        }
        pause_ms(5);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void quiet_stdio(int out) {
    const int nul = ::open("/dev/null", O_RDWR);
    if (nul < 0) return;
    ::dup2(nul, 0);
    ::dup2(out >= 0 ? out : nul, 1);
    ::dup2(nul, 2);
    if (nul > 2) ::close(nul);
}

// A tool starts as the user would start it: every disposition at its default, nothing blocked.
void plain_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In a child of its own group: reads the clipboard through the paste tool within its deadline,
// and when it holds a value still to clear, becomes the copy tool with nothing on its input.
[[noreturn]] void clear_child(const Prepared& p) {
    ::setpgid(0, 0);
    plain_signals();
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(1);
    const std::int64_t deadline = now_ms() + k_tool_limit.count();
    const pid_t paste = ::_Fork();
    if (paste < 0) ::_exit(1);
    if (paste == 0) {
        ::setpgid(0, 0);
        ::close(fds[0]);
        quiet_stdio(fds[1]);
        ::execve(p.paste.file, p.paste.argv, environ);
        ::_exit(127);
    }
    ::close(fds[1]);
    (void)::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    crypto::Sha256 held;
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            const std::int64_t left = deadline - now_ms();
            if (left <= 0) break;
            pollfd pfd{fds[0], POLLIN, 0};
            (void)::poll(&pfd, 1, static_cast<int>(left));
            continue;
        }
        if (n <= 0) break;
        held.update(crypto::ByteView(buf, static_cast<std::size_t>(n)));
    }
    ::close(fds[0]);
    // A tool that hangs after its output still told what the clipboard holds.
    finish(paste, deadline);
    const Digest digest = held.finish();
    bool ours = false;
    for (const Slot& slot : g_slots) ours = ours || matches(slot, digest);
    if (!ours) ::_exit(0);
    quiet_stdio(-1);
    ::execve(p.copy.file, p.copy.argv, environ);
    ::_exit(127);
}

// The runs under way when the first signal came: each ends within its own deadline on its own
// thread; one that cannot (its thread is this one, or in the handler) is ended here, once the
// tool has had its chance to finish with all its input.
void settle_runs() {
    const pid_t me = ::gettid();
    const std::int64_t deadline = now_ms() + k_tool_limit.count() + 500;
    for (Run& r : g_runs) {
        for (;;) {
            const pid_t thread = r.thread.load();
            if (thread == 0) break;
            const int pid = r.watch.pid.load();
            if (thread == me || r.stuck.load()) {
                if (pid > 0) {
                    while (r.watch.fed.load() && !ended(pid) && now_ms() < deadline) pause_ms(5);
                    if (!ended(pid)) ::kill(-pid, SIGKILL);
                }
                break;
            }
            if (now_ms() >= deadline) {
                if (pid > 0) ::kill(-pid, SIGKILL);
                break;
            }
            pause_ms(5);
        }
    }
}

void clear_for_signal() {
    settle_runs();
    const Prepared* p = g_prepared.load();
    if (p == nullptr) return;
    bool any = false;
    for (const Slot& slot : g_slots) any = any || slot.live.load();
    if (!any) return;
    const pid_t child = ::_Fork();
    if (child == 0) clear_child(*p);
    if (child > 0) finish(child, now_ms() + 2 * k_tool_limit.count() + 1000);
}

// Every signal whose default action ends the process, but the two no handler can catch; SIGINT is
// the command's own orderly stop.
std::vector<int> fatal_signals() {
    std::vector<int> out{SIGHUP, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                         SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGSYS};
#ifdef SIGSTKFLT
    out.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    out.push_back(SIGPWR);
#endif
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) out.push_back(s);
    return out;
}

struct sigaction g_previous[NSIG];
bool g_taken[NSIG] = {};

extern "C" void on_fatal_signal(int sig) {
    const int saved_errno = errno;
    if (!g_fatal.exchange(true)) {
        clear_for_signal();
        g_cleared.store(true);
    } else {
        // A later signal, maybe on the thread of a run the first one waits for: it says so, and
        // waits for the first clear, which has a bound of its own.
        const pid_t me = ::gettid();
        for (Run& r : g_runs) {
            if (r.thread.load() == me) r.stuck.store(true);
        }
        const std::int64_t deadline = now_ms() + 4 * k_tool_limit.count() + 3000;
        while (!g_cleared.load() && now_ms() < deadline) pause_ms(5);
    }
    errno = saved_errno;
    // The process ends as it would have: the default action, once this handler returns.
    ::sigaction(sig, &g_previous[sig], nullptr);
    ::raise(sig);
}

}  // namespace

FatalGuard::FatalGuard() {
    for (const int sig : fatal_signals()) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL || (now.sa_flags & SA_SIGINFO)) continue;
        struct sigaction action {};
        action.sa_handler = &on_fatal_signal;
        sigfillset(&action.sa_mask);
        g_previous[sig] = now;
        if (::sigaction(sig, &action, nullptr) == 0) g_taken[sig] = true;
    }
}

FatalGuard::~FatalGuard() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (!g_taken[sig]) continue;
        ::sigaction(sig, &g_previous[sig], nullptr);
        g_taken[sig] = false;
    }
}

bool on_path(std::string_view program) { return find_on_path(program).has_value(); }

namespace {

std::expected<void, util::ErrorChain> write_bounded(const std::vector<std::string>& command, crypto::ByteView bytes,
                                                    const platform::launch::Bound& bound) {
    const std::string program = command.empty() ? std::string() : command.front();
    auto run = platform::launch::run_with_input(command, bytes, bound);
    if (run) return {};
    using Step = platform::launch::RunFault::Step;
    switch (run.error().step) {
        case Step::start: return std::unexpected(util::ErrorChain::io(run.error().error).context("could not run " + program));
        case Step::write:
            return std::unexpected(util::ErrorChain::io(run.error().error).context("could not write to " + program));
        case Step::wait: return std::unexpected(util::ErrorChain::io(run.error().error));
        case Step::deadline: return std::unexpected(util::ErrorChain(program + " did not finish in time and was stopped"));
        case Step::status: break;
    }
    return std::unexpected(util::ErrorChain(program + " failed"));
}

}  // namespace

[[nodiscard]] std::expected<void, util::ErrorChain> write_to(const std::vector<std::string>& command, crypto::ByteView bytes) {
    return write_bounded(command, bytes, {k_tool_limit, nullptr});
}

Clip Clip::create(const Clipboard& choice, std::chrono::seconds clear_after) {
    Clip clip;
    clip.clear_after_ = clear_after;
    clip.holders_.assign(k_slots, 0);
    if (std::holds_alternative<Clipboard::Detect>(choice.value)) {
        if (auto found = detect()) {
            clip.copy_ = std::move(found->first);
            clip.paste_ = std::move(found->second);
        }
    } else if (const auto* given = std::get_if<Clipboard::Given>(&choice.value)) {
        if (!given->copy.empty() && !given->paste.empty()) {
            clip.copy_ = given->copy;
            clip.paste_ = given->paste;
        }
    }
    return clip;
}

std::expected<void, util::ErrorChain> Clip::copy(crypto::ByteView bytes, Instant now) {
    if (!copy_) {
        return std::unexpected(
            util::ErrorChain("copying needs " + std::string(k_tools) + ", and none was found; reveal the value instead"));
    }
    // The digest is where the handler reads it before the tool can put the bytes anywhere.
    const Digest digest = crypto::sha256(bytes);
    const int slot = hold(digest);
    std::expected<void, util::ErrorChain> ok;
    {
        const Registered run(guarded_);
        if (run.refused())
            ok = std::unexpected(util::ErrorChain("not copied: this process is ending"));
        else
            ok = write_bounded(*copy_, bytes, run.bound());
    }
    if (!ok) {
        release(slot);
        return ok;
    }
    std::vector<Entry> keep;
    for (auto& e : pending_) {
        if (e.digest == digest)
            release(e.slot);
        else
            keep.push_back(e);
    }
    pending_ = std::move(keep);
    pending_.push_back({now + clear_after_, digest, slot});
    return {};
}

void Clip::tick(Instant now) {
    std::vector<Digest> due;
    for (const auto& e : pending_) {
        if (e.due <= now) due.push_back(e.digest);
    }
    if (due.empty()) return;
    // The entries leave the handler's slots only once their clear is done.
    clear_any(due);
    std::vector<Entry> keep;
    for (auto& e : pending_) {
        if (e.due > now)
            keep.push_back(e);
        else
            release(e.slot);
    }
    pending_ = std::move(keep);
}

void Clip::clear_if(const Digest& digest) const { clear_any({digest}); }

// One read of the clipboard serves every digest: it holds one value.
void Clip::clear_any(const std::vector<Digest>& digests) const {
    if (!copy_ || digests.empty()) return;
    std::optional<platform::launch::Captured> held;
    {
        const Registered run(guarded_);
        if (run.refused()) return;
        auto got = platform::launch::run_capture(paste_, run.bound());
        if (!got) return;
        held = std::move(*got);
    }
    // What a paste tool gave before it hung still tells what the clipboard holds.
    const Digest seen = crypto::sha256(held->out.view());
    if (std::find(digests.begin(), digests.end(), seen) == digests.end()) return;
    const Registered run(guarded_);
    if (!run.refused()) (void)write_bounded(*copy_, {}, run.bound());
}

void Clip::clear_pending() {
    std::vector<Digest> all;
    for (const auto& e : pending_) all.push_back(e.digest);
    clear_any(all);
    for (const auto& e : pending_) release(e.slot);
    pending_.clear();
}

std::vector<Digest> Clip::take_pending() {
    std::vector<Digest> out;
    for (const auto& e : pending_) {
        out.push_back(e.digest);
        release(e.slot);
    }
    pending_.clear();
    return out;
}

void Clip::guard() {
    if (!copy_ || guarded_) return;
    auto paste = prepare(paste_);
    auto copy = prepare(*copy_);
    if (!paste || !copy) return;
    g_prepared.store(new Prepared{*paste, *copy});
    guarded_ = true;
    for (auto& e : pending_) e.slot = hold(e.digest);
}

int Clip::hold(const Digest& digest) {
    if (!guarded_) return -1;
    for (std::size_t i = 0; i < k_slots; ++i) {
        if (holders_[i] > 0 && matches(g_slots[i], digest)) {
            ++holders_[i];
            return static_cast<int>(i);
        }
    }
    auto free = std::find(holders_.begin(), holders_.end(), 0);
    if (free == holders_.end()) {
        // All slots taken: the oldest entry gives its own up. Only the latest copy can still be on
        // the clipboard, unless someone copied the same bytes again.
        for (auto& e : pending_) {
            if (e.slot >= 0 && holders_[static_cast<std::size_t>(e.slot)] == 1) {
                free = holders_.begin() + e.slot;
                e.slot = -1;
                *free = 0;
                break;
            }
        }
        if (free == holders_.end()) return -1;
    }
    const auto i = static_cast<std::size_t>(free - holders_.begin());
    store(g_slots[i], digest);
    holders_[i] = 1;
    return static_cast<int>(i);
}

void Clip::release(int slot) {
    if (slot < 0) return;
    const auto i = static_cast<std::size_t>(slot);
    // Once a fatal signal has come, a clear of this thread may have been refused: the handler's
    // clear takes every digest still there.
    if (--holders_[i] == 0 && !g_fatal.load()) g_slots[i].live.store(false);
}

}  // namespace zv::ui::clip
