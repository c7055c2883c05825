#include "ui/clip.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
// tools' whole paths and argument vectors (never freed), and the digests still to clear in slots
// of atomic words, so the handler neither allocates nor takes a lock.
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

// From here to the end of `clear_for_signal`, only what a signal handler may call.
void quiet_stdio(int out) {
    const int nul = ::open("/dev/null", O_RDWR);
    if (nul < 0) return;
    ::dup2(nul, 0);
    ::dup2(out >= 0 ? out : nul, 1);
    ::dup2(nul, 2);
}

bool waited(pid_t pid, int seconds) {
    const timespec step{0, 10'000'000};
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        ::nanosleep(&step, nullptr);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return false;
}

// In a child of its own: reads the clipboard through the paste tool, and when it holds a value
// still to clear, becomes the copy tool with nothing on its input.
[[noreturn]] void clear_child(const Prepared& p) {
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(1);
    const pid_t paste = ::_Fork();
    if (paste < 0) ::_exit(1);
    if (paste == 0) {
        ::close(fds[0]);
        quiet_stdio(fds[1]);
        ::execve(p.paste.file, p.paste.argv, environ);
        ::_exit(127);
    }
    ::close(fds[1]);
    crypto::Sha256 held;
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        held.update(crypto::ByteView(buf, static_cast<std::size_t>(n)));
    }
    ::close(fds[0]);
    if (!waited(paste, 2)) ::_exit(1);
    const Digest digest = held.finish();
    bool ours = false;
    for (const Slot& slot : g_slots) ours = ours || matches(slot, digest);
    if (!ours) ::_exit(0);
    quiet_stdio(-1);
    ::execve(p.copy.file, p.copy.argv, environ);
    ::_exit(127);
}

void clear_for_signal() {
    const Prepared* p = g_prepared.load();
    if (p == nullptr) return;
    bool any = false;
    for (const Slot& slot : g_slots) any = any || slot.live.load();
    if (!any) return;
    const int saved_errno = errno;
    const pid_t child = ::_Fork();
    if (child == 0) clear_child(*p);
    if (child > 0) waited(child, 5);
    errno = saved_errno;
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
std::atomic<bool> g_cleared{false};

extern "C" void on_fatal_signal(int sig) {
    if (!g_cleared.exchange(true)) clear_for_signal();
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

[[nodiscard]] std::expected<void, util::ErrorChain> write_to(const std::vector<std::string>& command, crypto::ByteView bytes) {
    const std::string program = command.empty() ? std::string() : command.front();
    auto run = platform::launch::run_with_input(command, bytes);
    if (run) return {};
    using Step = platform::launch::RunFault::Step;
    switch (run.error().step) {
        case Step::start: return std::unexpected(util::ErrorChain::io(run.error().error).context("could not run " + program));
        case Step::write:
            return std::unexpected(util::ErrorChain::io(run.error().error).context("could not write to " + program));
        case Step::wait: return std::unexpected(util::ErrorChain::io(run.error().error));
        case Step::status: break;
    }
    return std::unexpected(util::ErrorChain(program + " failed"));
}

Clip Clip::create(const Clipboard& choice, std::chrono::seconds clear_after) {
    Clip clip;
    clip.clear_after_ = clear_after;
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
    if (auto ok = write_to(*copy_, bytes); !ok) return ok;
    const Digest digest = crypto::sha256(bytes);
    std::erase_if(pending_, [&](const Entry& e) { return e.digest == digest; });
    pending_.push_back({now + clear_after_, digest});
    publish();
    return {};
}

void Clip::tick(Instant now) {
    std::vector<Entry> keep;
    std::vector<Digest> due;
    for (auto& e : pending_) {
        if (e.due > now)
            keep.push_back(e);
        else
            due.push_back(e.digest);
    }
    pending_ = std::move(keep);
    publish();
    for (const auto& d : due) clear_if(d);
}

void Clip::clear_if(const Digest& digest) const {
    if (!copy_) return;
    auto held = platform::launch::run_capture(paste_);
    if (!held) return;
    if (crypto::sha256(held->view()) == digest) (void)write_to(*copy_, {});
}

std::vector<Digest> Clip::take_pending() {
    std::vector<Digest> out;
    for (const auto& e : pending_) out.push_back(e.digest);
    pending_.clear();
    publish();
    return out;
}

void Clip::guard() {
    if (!copy_ || guarded_) return;
    auto paste = prepare(paste_);
    auto copy = prepare(*copy_);
    if (!paste || !copy) return;
    g_prepared.store(new Prepared{*paste, *copy});
    guarded_ = true;
    publish();
}

// The newest entries when there are more than the slots: only the latest copy can still be on
// the clipboard, unless someone copied the same bytes again.
void Clip::publish() const {
    if (!guarded_) return;
    const std::size_t skip = pending_.size() > k_slots ? pending_.size() - k_slots : 0;
    for (std::size_t i = 0; i < k_slots; ++i) {
        if (skip + i < pending_.size())
            store(g_slots[i], pending_[skip + i].digest);
        else
            g_slots[i].live.store(false);
    }
}

}  // namespace zv::ui::clip
