// Reading from the user: lines and piped input from stdin, secrets from the terminal without echo.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "cli/context.hpp"
#include "platform/files.hpp"
#include "platform/interrupt.hpp"

namespace zv::cli::context {

namespace {

std::error_code last_error(int fallback = EIO) { return {errno ? errno : fallback, std::system_category()}; }

// Puts the terminal's echo back however the read ends.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        quiet.c_lflag |= ICANON;
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

bool TtyPrompter::stdin_is_terminal() { return ::isatty(0) == 1; }

std::expected<std::string, std::error_code> TtyPrompter::read_line() {
    if (platform::interrupt::requested()) return std::unexpected(std::error_code(EINTR, std::system_category()));
    std::string line;
    ::flockfile(::stdin);
    errno = 0;
    int c;
    while ((c = ::getc_unlocked(::stdin)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    const bool failed = c == EOF && ::ferror(::stdin);
    const std::error_code error = failed ? last_error() : std::error_code();
    ::clearerr(::stdin);
    ::funlockfile(::stdin);
    if (failed) return std::unexpected(error);
    return line;
}

std::expected<crypto::Secret, std::error_code> TtyPrompter::read_secret(std::string_view prompt) {
    // The prompt and the answer go through the terminal itself, so stdout and stdin stay free.
    platform::files::Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    const int in = tty.get() >= 0 ? tty.get() : 0;
    const int out = tty.get() >= 0 ? tty.get() : 2;
    crypto::Secret typed;
    std::optional<std::error_code> failure;
    {
        // Echo goes off (which flushes typed-ahead input) before the prompt shows, so nothing
        // typed once the prompt is seen is thrown away.
        EchoOff quiet(in);
        if (auto w = platform::files::write_all(out, crypto::as_bytes(prompt)); !w) return std::unexpected(w.error());
        for (;;) {
            // Waits in short steps, so a Ctrl-C that lands just before the wait, or on another
            // thread, still ends it.
            if (platform::interrupt::requested()) {
                failure = std::error_code(EINTR, std::system_category());
                break;
            }
            pollfd ready{in, POLLIN, 0};
            const int waited = ::poll(&ready, 1, 200);
            if (waited == 0 || (waited < 0 && errno == EINTR)) continue;
            if (waited < 0) {
                failure = last_error();
                break;
            }
            char c = 0;
            const ssize_t n = ::read(in, &c, 1);
            if (n < 0) {
                if (errno == EINTR && !platform::interrupt::requested()) continue;
                const auto error = last_error();
                c = 0;
                failure = error;
                break;
            }
            if (n == 0 || c == '\n') break;
            typed.append(std::string_view(&c, 1));
            c = 0;
        }
    }
    if (failure) return std::unexpected(*failure);  // `typed` wipes what was read
    (void)platform::files::write_all(out, crypto::as_bytes(std::string_view("\n")));
    if (!typed.empty() && typed[typed.size() - 1] == '\r') typed.resize(typed.size() - 1);
    return typed;
}

std::expected<crypto::Secret, std::error_code> TtyPrompter::read_to_end() {
    crypto::Secret all;
    char buf[4096];
    ::flockfile(::stdin);
    errno = 0;
    std::size_t n;
    while ((n = ::fread_unlocked(buf, 1, sizeof buf, ::stdin)) > 0) all.append(std::string_view(buf, n));
    const bool failed = ::ferror(::stdin) != 0;
    const std::error_code error = failed ? last_error() : std::error_code();
    ::clearerr(::stdin);
    ::funlockfile(::stdin);
    crypto::wipe(buf, sizeof buf);
    if (failed) return std::unexpected(error);  // `all` wipes what was read
    return all;
}

}  // namespace zv::cli::context
