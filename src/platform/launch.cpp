// posix_spawn with the standard streams redirected; the child's signal dispositions and mask are
// reset so a handler of this process (the web UI's Ctrl-C flag) never reaches the tool.
#include "platform/launch.hpp"

#include <fcntl.h>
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

class Actions {
public:
    Actions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
    ~Actions() {
        if (ok_) posix_spawn_file_actions_destroy(&fa_);
    }
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;
    int null(int fd, int flags) { return posix_spawn_file_actions_addopen(&fa_, fd, "/dev/null", flags, 0); }
    int dup(int from, int to) { return posix_spawn_file_actions_adddup2(&fa_, from, to); }
    int close(int fd) { return posix_spawn_file_actions_addclose(&fa_, fd); }
    posix_spawn_file_actions_t* get() { return &fa_; }
    bool ok() const { return ok_; }

private:
    posix_spawn_file_actions_t fa_{};
    bool ok_ = false;
};

class Attr {
public:
    Attr() {
        ok_ = posix_spawnattr_init(&at_) == 0;
        if (!ok_) return;
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&at_, &all);
        posix_spawnattr_setsigmask(&at_, &none);
        posix_spawnattr_setflags(&at_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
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

[[nodiscard]] std::expected<pid_t, std::error_code> spawn(const std::vector<std::string>& argv, Actions& actions) {
    if (argv.empty()) return std::unexpected(sys(EINVAL));
    Attr attr;
    if (!actions.ok() || !attr.ok()) return std::unexpected(sys(ENOMEM));
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
    if (rc != 0) return std::unexpected(sys(rc));
    return pid;
}

[[nodiscard]] std::expected<int, std::error_code> wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(sys(errno));
    }
    return status;
}

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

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
    auto pid = spawn(argv, actions);
    if (!pid) return pid.error();
    const pid_t child = *pid;
    std::thread([child] { (void)wait_for(child); }).detach();
    return {};
}

[[nodiscard]] std::expected<void, RunFault> run_with_input(const std::vector<std::string>& argv, crypto::ByteView input) {
    Pipe in;
    if (pipe2(in.fd, O_CLOEXEC) != 0) return std::unexpected(RunFault{RunFault::Step::start, sys(errno)});
    Actions actions;
    if (actions.ok() && (actions.dup(in.fd[0], 0) != 0 || actions.null(1, O_WRONLY) != 0 ||
                         actions.null(2, O_WRONLY) != 0))
        return std::unexpected(RunFault{RunFault::Step::start, sys(ENOMEM)});
    auto pid = spawn(argv, actions);
    if (!pid) return std::unexpected(RunFault{RunFault::Step::start, pid.error()});
    in.close_end(0);
    std::optional<std::error_code> write_error;
    // A tool that exits early must not kill this process with SIGPIPE.
    sigset_t pipe_set;
    sigset_t old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    std::size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = ::write(in.fd[1], input.data() + done, input.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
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
    in.close_end(1);
    auto status = wait_for(*pid);
    if (write_error) return std::unexpected(RunFault{RunFault::Step::write, *write_error});
    if (!status) return std::unexpected(RunFault{RunFault::Step::wait, status.error()});
    if (!succeeded(*status)) return std::unexpected(RunFault{RunFault::Step::status, {}});
    return {};
}

[[nodiscard]] std::expected<crypto::Secret, RunFault> run_capture(const std::vector<std::string>& argv) {
    Pipe out;
    if (pipe2(out.fd, O_CLOEXEC) != 0) return std::unexpected(RunFault{RunFault::Step::start, sys(errno)});
    Actions actions;
    if (actions.ok() && (actions.null(0, O_RDONLY) != 0 || actions.dup(out.fd[1], 1) != 0 ||
                         actions.null(2, O_WRONLY) != 0))
        return std::unexpected(RunFault{RunFault::Step::start, sys(ENOMEM)});
    auto pid = spawn(argv, actions);
    if (!pid) return std::unexpected(RunFault{RunFault::Step::start, pid.error()});
    out.close_end(1);
    crypto::Secret captured;
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(out.fd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        captured.append(crypto::ByteView(buf, static_cast<std::size_t>(n)));
    }
    crypto::wipe(buf, sizeof buf);
    out.close_end(0);
    auto status = wait_for(*pid);
    if (!status) return std::unexpected(RunFault{RunFault::Step::wait, status.error()});
    if (!succeeded(*status)) return std::unexpected(RunFault{RunFault::Step::status, {}});
    return captured;
}

}  // namespace zv::platform::launch
