// posix_spawn with the standard streams redirected; the child's signal dispositions and mask are
// reset so a handler of this process (the web UI's Ctrl-C flag) never reaches the tool. A tool run
// to its end is bounded in time and gets a process group of its own, so that a tool past its
// deadline is ended with everything it started.
#include "platform/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

extern char** environ;

namespace zv::platform::launch {

namespace {

// Owns the list of descriptor changes the child makes before it runs the program, in the order
// they were added. A failed init shows only in ok(): callers then skip adding entries, and spawn
// reports ENOMEM.
class Actions {
public:
    Actions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
    ~Actions() {
        if (ok_) posix_spawn_file_actions_destroy(&fa_);
    }
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;
    int null(int fd, int flags) { return posix_spawn_file_actions_addopen(&fa_, fd, "/dev/null", flags, 0); }
    // The copy made by dup2 stays open across exec even when `from` is close-on-exec, which is how
    // a pipe end reaches the tool.
    int dup(int from, int to) { return posix_spawn_file_actions_adddup2(&fa_, from, to); }
    int close(int fd) { return posix_spawn_file_actions_addclose(&fa_, fd); }
    posix_spawn_file_actions_t* get() { return &fa_; }
    bool ok() const { return ok_; }

private:
    posix_spawn_file_actions_t fa_{};
    bool ok_ = false;
};

// Owns the spawn attributes. Ignored signals and the signal mask would otherwise pass through exec
// to the child, so each signal is set to its default action and none is left blocked.
class Attr {
public:
    explicit Attr(bool own_group) {
        ok_ = posix_spawnattr_init(&at_) == 0;
        if (!ok_) return;
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&at_, &all);
        posix_spawnattr_setsigmask(&at_, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (own_group) {
            // Group 0 means a new group whose id is the child's own pid; Tool::kill relies on that
            // when it signals -pid.
            posix_spawnattr_setpgroup(&at_, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        // The values set above take effect only for the flags given here.
        posix_spawnattr_setflags(&at_, flags);
    }
    ~Attr() {
        if (ok_) posix_spawnattr_destroy(&at_);
    }
    Attr(const Attr&) = delete;
    Attr& operator=(const Attr&) = delete;
    posix_spawnattr_t* get() { return &at_; }
    bool ok() const { return ok_; }

private:
    posix_spawnattr_t at_{};
    bool ok_ = false;
};

std::error_code sys(int e) { return {e, std::generic_category()}; }

[[nodiscard]] std::expected<pid_t, std::error_code> spawn(const std::vector<std::string>& argv, Actions& actions,
                                                          bool own_group) {
    if (argv.empty()) return std::unexpected(sys(EINVAL));
    Attr attr(own_group);
    if (!actions.ok() || !attr.ok()) return std::unexpected(sys(ENOMEM));
    // The pointers refer to the strings in argv, which must stay unchanged until the spawn
    // returns; the list has to end with a null pointer.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns its error number rather than setting errno, so rc is what gets
    // reported.
    const int rc = posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
    if (rc != 0) return std::unexpected(sys(rc));
    return pid;
}

// Blocks until the child ends and reaps it, going on after EINTR. The result is the raw wait
// status, to be read with the W macros as in succeeded().
[[nodiscard]] std::expected<int, std::error_code> wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(sys(errno));
    }
    return status;
}

using Clock = std::chrono::steady_clock;

// Milliseconds for poll. The cast drops fractions, so one is added to keep poll from waking early:
// 1.7 ms left becomes 1, then 2. Under 1 ms left, or past the deadline, gives 0, and poll returns
// at once.
int left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

// Whether the fd became ready for `events` before the deadline.
bool ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // The time left is worked out anew on each pass, so repeated signals cannot stretch the
        // wait past the deadline.
        const int n = ::poll(&p, 1, left_ms(deadline));
        // Also true when poll reports only an error or a hang-up; the caller's next read or write
        // then finds out which.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // the read or write that follows reports it
    }
}

// One tool from its start to its reaping: past the deadline its whole group is killed.
class Tool {
public:
    // The clock starts here, just after the spawn. Publishing the pid lets a signal handler find
    // the group to end.
    Tool(pid_t pid, const Bound& bound) : pid_(pid), watch_(bound.watch), deadline_(Clock::now() + bound.limit) {
        if (watch_ != nullptr) watch_->pid.store(pid);
    }
    // Covers paths that leave without calling end(), so the child does not stay behind as a
    // zombie.
    ~Tool() {
        if (!reaped_) (void)end();
    }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    Clock::time_point deadline() const { return deadline_; }
    bool killed() const { return killed_; }
    void fed() {
        if (watch_ != nullptr) watch_->fed.store(true);
    }
    // The negative id addresses the whole group. Call it only before the tool is reaped, since the
    // id may be reused afterwards.
    void kill() {
        if (!killed_) ::kill(-pid_, SIGKILL);
        killed_ = true;
    }
    // Waits for the tool until the deadline, ends it past that, and reaps it.
    [[nodiscard]] std::expected<int, std::error_code> end() {
        // 5 ms between looks, so a tool's exit is noticed soon after it happens without a busy
        // loop.
        const timespec step{0, 5'000'000};
        while (!killed_) {
            // Zeroed on each pass because waitid with WNOHANG also returns 0 while the child still
            // runs; si_pid then stays 0 instead of matching pid_.
            siginfo_t info{};
            // Looked at without reaping: the id, and so the group, stay ours until the watch is cleared.
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (info.si_pid == pid_) break;
            if (Clock::now() >= deadline_) {
                kill();
                break;
            }
            ::nanosleep(&step, nullptr);
        }
        // Cleared before the reaping below frees the id, so a handler does not read from the watch
        // a pid that may already belong to another process.
        if (watch_ != nullptr) {
            watch_->pid.store(0);
            watch_->fed.store(false);
        }
        // Set before the wait, so the destructor does not wait again even if this one fails.
        reaped_ = true;
        return wait_for(pid_);
    }

private:
    pid_t pid_;
    Watch* watch_;
    Clock::time_point deadline_;
    bool killed_ = false;
    bool reaped_ = false;
};

// The exit code means something only after a normal exit, so death by a signal counts as failure.
bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Closes whatever ends are still open on each way out. An end set to -1 is already closed, which
// makes close_end harmless to repeat.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

}  // namespace

std::error_code spawn_detached(const std::vector<std::string>& argv) {
    Actions actions;
    if (actions.ok() && (actions.null(0, O_RDONLY) != 0 || actions.null(1, O_WRONLY) != 0 ||
                         actions.null(2, O_WRONLY) != 0))
        return sys(ENOMEM);
    auto pid = spawn(argv, actions, false);
    if (!pid) return pid.error();
    const pid_t child = *pid;
    // Only the pid is captured, by value, so the thread can outlast this call. It exists to reap
    // the child, which would otherwise remain a zombie while this process runs.
    std::thread([child] { (void)wait_for(child); }).detach();
    return {};
}

[[nodiscard]] std::expected<void, RunFault> run_with_input(const std::vector<std::string>& argv, crypto::ByteView input,
                                                           const Bound& bound) {
    Pipe in;
    // Close-on-exec keeps the write end out of the tool; with its own copy open, the tool would
    // never see the end of its input.
    if (pipe2(in.fd, O_CLOEXEC) != 0) return std::unexpected(RunFault{RunFault::Step::start, sys(errno)});
    Actions actions;
    if (actions.ok() && (actions.dup(in.fd[0], 0) != 0 || actions.null(1, O_WRONLY) != 0 ||
                         actions.null(2, O_WRONLY) != 0))
        return std::unexpected(RunFault{RunFault::Step::start, sys(ENOMEM)});
    auto pid = spawn(argv, actions, true);
    if (!pid) return std::unexpected(RunFault{RunFault::Step::start, pid.error()});
    Tool tool(*pid, bound);
    // With this copy closed, a write after the last reader has gone fails with EPIPE instead of
    // filling a pipe nobody reads.
    in.close_end(0);
    (void)::fcntl(in.fd[1], F_SETFL, ::fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);
    std::optional<std::error_code> write_error;
    // A tool that exits early must not kill this process with SIGPIPE.
    sigset_t pipe_set;
    sigset_t old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Blocks the signal in this thread only, which is enough because SIGPIPE from a write goes to
    // the writing thread.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    std::size_t done = 0;
    while (done < input.size()) {
        // May take only part of the rest: of 100000 bytes, a first write of 65536 leaves 34464 for
        // the next.
        const ssize_t n = ::write(in.fd[1], input.data() + done, input.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The pipe is full, as the descriptor does not block. Wait for room, and end the tool
            // if none comes before the deadline.
            if (errno == EAGAIN) {
                if (ready(in.fd[1], POLLOUT, tool.deadline())) continue;
                tool.kill();
                break;
            }
            write_error = sys(errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (write_error && *write_error == std::errc::broken_pipe) {
        // Take the pending SIGPIPE off this thread before unblocking it.
        const timespec zero{0, 0};
        (void)sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    // Gives the tool its end of input. It must come before end(), or a tool that reads to the end
    // would sit there until the deadline.
    in.close_end(1);
    if (!tool.killed()) tool.fed();
    auto status = tool.end();
    // The first match decides the fault: a tool that quits with code 1 before taking all its input
    // is reported as `write`, not `status`.
    if (tool.killed()) return std::unexpected(RunFault{RunFault::Step::deadline, {}});
    if (write_error) return std::unexpected(RunFault{RunFault::Step::write, *write_error});
    if (!status) return std::unexpected(RunFault{RunFault::Step::wait, status.error()});
    if (!succeeded(*status)) return std::unexpected(RunFault{RunFault::Step::status, {}});
    return {};
}

[[nodiscard]] std::expected<Captured, RunFault> run_capture(const std::vector<std::string>& argv, const Bound& bound) {
    Pipe out;
    if (pipe2(out.fd, O_CLOEXEC) != 0) return std::unexpected(RunFault{RunFault::Step::start, sys(errno)});
    Actions actions;
    if (actions.ok() && (actions.null(0, O_RDONLY) != 0 || actions.dup(out.fd[1], 1) != 0 ||
                         actions.null(2, O_WRONLY) != 0))
        return std::unexpected(RunFault{RunFault::Step::start, sys(ENOMEM)});
    auto pid = spawn(argv, actions, true);
    if (!pid) return std::unexpected(RunFault{RunFault::Step::start, pid.error()});
    Tool tool(*pid, bound);
    tool.fed();
    // While this process held a write end, read would never return 0, even after the tool had
    // gone.
    out.close_end(1);
    (void)::fcntl(out.fd[0], F_SETFL, ::fcntl(out.fd[0], F_GETFL) | O_NONBLOCK);
    Captured captured;
    std::uint8_t buf[4096];
    // Read until the end of the output, which a tool that hangs (or leaves a child holding its
    // output) never gives: the deadline ends the reading too.
    for (;;) {
        const ssize_t n = ::read(out.fd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (ready(out.fd[0], POLLIN, tool.deadline())) continue;
            tool.kill();
            break;
        }
        if (n <= 0) break;
        captured.out.append(crypto::ByteView(buf, static_cast<std::size_t>(n)));
    }
    // The stack buffer still holds a copy of the last output, which the self-wiping Captured does
    // not cover.
    crypto::wipe(buf, sizeof buf);
    out.close_end(0);
    auto status = tool.end();
    // A deadline is a result here, not a fault: the caller gets what was read. This also applies
    // when the output ended in time but the tool ran on and end() killed it.
    if (tool.killed()) {
        captured.whole = false;
        return captured;
    }
    if (!status) return std::unexpected(RunFault{RunFault::Step::wait, status.error()});
    if (!succeeded(*status)) return std::unexpected(RunFault{RunFault::Step::status, {}});
    return captured;
}

}  // namespace zv::platform::launch
