#pragma once
// The command line's output seam and its message printer.
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/style.hpp"

namespace zv::cli::context {

// Where the command line writes: the real terminal, or anything else that implements it.
class Output {
public:
    virtual ~Output() = default;
    // Each writes all of the bytes or fails with the system's error.
    virtual std::expected<void, std::error_code> stdout(std::string_view bytes) = 0;
    virtual std::expected<void, std::error_code> stderr(std::string_view bytes) = 0;
    virtual bool stdout_is_terminal() = 0;
    virtual bool stderr_is_terminal() = 0;
};

// The process's standard streams; each write holds the stream's lock until it is flushed.
class StdOutput final : public Output {
public:
    std::expected<void, std::error_code> stdout(std::string_view bytes) override;
    std::expected<void, std::error_code> stderr(std::string_view bytes) override;
    bool stdout_is_terminal() override;
    bool stderr_is_terminal() override;
};

// Keeps what is written, for tests and for callers that collect output; it can claim to be a
// terminal and can be told to fail every write.
class CaptureOutput final : public Output {
public:
    explicit CaptureOutput(bool terminal = false) : out_terminal_(terminal), err_terminal_(terminal) {}

    std::expected<void, std::error_code> stdout(std::string_view bytes) override;
    std::expected<void, std::error_code> stderr(std::string_view bytes) override;
    bool stdout_is_terminal() override { return out_terminal_; }
    bool stderr_is_terminal() override { return err_terminal_; }

    void fail_writes(std::optional<std::error_code> error);
    std::string out() const;
    std::string err() const;

private:
    mutable std::mutex mutex_;
    bool out_terminal_;
    bool err_terminal_;
    std::optional<std::error_code> failure_;
    std::string out_;
    std::string err_;
};

// Writes each line of `message` to stderr as the label and a colon (dim when colour is on), a
// blank and the line. Without a style a line beginning "warning:" is yellow and the others plain.
// Write failures are ignored.
void say_as(Output& output, std::string_view label, std::optional<style::Style> style, std::string_view message);

}  // namespace zv::cli::context
