/*
 * Gives the command line its output: bytes go through an Output, either to the process's streams
 * or into buffers in memory. `say_as` builds each labelled line in full and sends it down the same
 * path, and the key store's notices arrive there through a callback. Captured text and the forced
 * failure share one mutex.
 */
#include "cli/context.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/std_streams.hpp"

namespace zv::cli::context {

namespace {

[[nodiscard]] std::expected<void, std::error_code> write_stream(std::FILE* stream, std::string_view bytes) {
    ::flockfile(stream);
    // An empty view may carry a null pointer, so `fwrite` is skipped; 0 equals the size and the
    // stream is still flushed.
    const std::size_t n = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), stream);
    // A full `fwrite` may only have filled the buffer; the flush brings a disk or pipe error to
    // light in this call.
    const bool ok = n == bytes.size() && std::fflush(stream) == 0;
    // Saved before the unlock can change it.
    const int err = errno;
    ::funlockfile(stream);
    if (!ok) return std::unexpected(std::error_code(err ? err : EIO, std::system_category()));
    return {};
}

}  // namespace

std::expected<void, std::error_code> StdOutput::stdout(std::string_view bytes) {
    // Closed when the command started: /dev/null stands in so nothing else takes the descriptor,
    // and what was meant for stdout is refused rather than lost.
    if (platform::files::closed_at_start(STDOUT_FILENO)) return std::unexpected(std::error_code(EBADF, std::system_category()));
    return write_stream(::stdout, bytes);
}
std::expected<void, std::error_code> StdOutput::stderr(std::string_view bytes) { return write_stream(::stderr, bytes); }
bool StdOutput::stdout_is_terminal() { return ::isatty(1) == 1; }
bool StdOutput::stderr_is_terminal() { return ::isatty(2) == 1; }

std::expected<void, std::error_code> CaptureOutput::stdout(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    // Tested before appending, so a failed write leaves the captured text unchanged.
    if (failure_) return std::unexpected(*failure_);
    out_ += bytes;
    return {};
}

std::expected<void, std::error_code> CaptureOutput::stderr(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    err_ += bytes;
    return {};
}

void CaptureOutput::fail_writes(std::optional<std::error_code> error) {
    std::lock_guard lock(mutex_);
    failure_ = error;
}

std::string CaptureOutput::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string CaptureOutput::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

void say_as(Output& output, std::string_view label, std::optional<style::Style> style, std::string_view message) {
    const auto paint = style::Paint::for_terminal(output.stderr_is_terminal());
    const std::string prefix = paint.apply(style::Style::Dim, std::string(label) + ":");
    std::size_t start = 0;
    for (;;) {
        // Splits at each line end: a message of `a`, line end, `b` is cut at 1 and goes on from 2.
        // An empty message still prints one labelled line, and a final line end adds an empty one.
        const std::size_t nl = message.find('\n', start);
        const std::string_view line =
            message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        std::string shown;
        if (style)
            shown = paint.apply(*style, line);
        else if (line.starts_with("warning:"))
            shown = paint.apply(style::Style::Yellow, line);
        else
            shown = std::string(line);
        (void)output.stderr(prefix + " " + shown + "\n");
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

keystore::Choice key_store_choice(const home::Brand& brand, std::shared_ptr<Output> output) {
    const std::string_view label = brand.message_prefix;
    // The callback owns a share of the output, so it can still be called after the caller has let
    // go of its own.
    return {std::string(brand.env_prefix) + "CREDENTIAL_STORE", std::string(brand.keychain_service),
            [output = std::move(output), label](std::string_view notice) {
                say_as(*output, label, std::nullopt, notice);
            }};
}

}  // namespace zv::cli::context
