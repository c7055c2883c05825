#pragma once
// What every command handler receives: the brand, the home directory, the output and input seams,
// the stores and the client factory; with the message printer, the event sink and the renderer of
// errors that all handlers share.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "home/brand.hpp"
#include "keystore/backends.hpp"
#include "util/error_chain.hpp"
#include "cli/style.hpp"
#include "client/api.hpp"
#include "client/events.hpp"
#include "crypto/secret.hpp"
#include "error/error.hpp"
#include "owner/owner.hpp"
#include "state/state.hpp"

namespace zv::cli::context {

// Where the command line writes: the real terminal, or anything else that implements it.
class Output {
public:
    virtual ~Output() = default;
    // Each writes all of the bytes or fails with the system's error.
    [[nodiscard]] virtual std::expected<void, std::error_code> stdout(std::string_view bytes) = 0;
    [[nodiscard]] virtual std::expected<void, std::error_code> stderr(std::string_view bytes) = 0;
    virtual bool stdout_is_terminal() = 0;
    virtual bool stderr_is_terminal() = 0;
};

// The process's standard streams; each write holds the stream's lock until it is flushed.
class StdOutput final : public Output {
public:
    [[nodiscard]] std::expected<void, std::error_code> stdout(std::string_view bytes) override;
    [[nodiscard]] std::expected<void, std::error_code> stderr(std::string_view bytes) override;
    bool stdout_is_terminal() override;
    bool stderr_is_terminal() override;
};

// Keeps what is written, for tests and for callers that collect output; it can claim to be a
// terminal and can be told to fail every write.
class CaptureOutput final : public Output {
public:
    explicit CaptureOutput(bool terminal = false) : out_terminal_(terminal), err_terminal_(terminal) {}

    [[nodiscard]] std::expected<void, std::error_code> stdout(std::string_view bytes) override;
    [[nodiscard]] std::expected<void, std::error_code> stderr(std::string_view bytes) override;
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

// How this tool chooses its key store; the file notice is said on `output`.
keystore::Choice key_store_choice(const home::Brand& brand, std::shared_ptr<Output> output);

// Where the command line reads from: the real terminal, or anything else that implements it.
class Prompter {
public:
    virtual ~Prompter() = default;
    virtual bool stdin_is_terminal() = 0;
    // One line with its line end; the empty text at the end of the input.
    [[nodiscard]] virtual std::expected<std::string, std::error_code> read_line() = 0;
    // Shows `prompt` and reads one line typed without echo, its line end dropped.
    [[nodiscard]] virtual std::expected<crypto::Secret, std::error_code> read_secret(std::string_view prompt) = 0;
    // Everything left on the input.
    [[nodiscard]] virtual std::expected<crypto::Secret, std::error_code> read_to_end() = 0;
};

// Standard input, and the controlling terminal for what must not echo.
class TtyPrompter final : public Prompter {
public:
    bool stdin_is_terminal() override;
    [[nodiscard]] std::expected<std::string, std::error_code> read_line() override;
    [[nodiscard]] std::expected<crypto::Secret, std::error_code> read_secret(std::string_view prompt) override;
    [[nodiscard]] std::expected<crypto::Secret, std::error_code> read_to_end() override;
};

// The event sink of every client and owner engine the command line makes: progress, expiry and
// warnings become labelled lines on stderr. The web UI turns expiry and progress off.
class CliEvents final : public client::events::Events {
public:
    CliEvents(const home::Brand& brand, std::shared_ptr<Output> output, bool show_expiry = true, bool show_progress = true)
        : brand(brand), output(std::move(output)), show_expiry(show_expiry), show_progress(show_progress) {}

    void progress(const client::events::Progress& progress) const override;
    void expiry(std::string_view vault, std::int64_t at) const override;
    void warning(const client::events::Warning& warning) const override;

    home::Brand brand;
    std::shared_ptr<Output> output;
    bool show_expiry;
    bool show_progress;

private:
    void say(const std::string& message) const;
};

// One line for a failed command: the context layers down to the first library error, which is
// described with its hint; joined with ": ".
std::string render_error(const util::ErrorChain& chain, const home::Brand& brand);
// A library error for people: its message, and for a few codes the command that helps.
std::string describe(const error::Error& error, const home::Brand& brand);

// Makes a client for a server URL; tests and the web UI put their own in place of HTTP.
using Connector = std::function<std::expected<client::api::Api, error::Error>(std::string_view server)>;

class Context;

// Everything but the brand is optional; build() fills in the real thing for what is missing.
struct ContextBuilder {
    explicit ContextBuilder(const home::Brand& brand) : brand(brand) {}

    std::optional<std::filesystem::path> home;
    home::Brand brand;
    std::shared_ptr<Output> output;
    std::unique_ptr<Prompter> prompter;
    std::shared_ptr<keystore::KeyStore> keys;
    std::shared_ptr<state::StateStore> state;
    std::shared_ptr<const Connector> connector;
    // Keep keys in credentials.toml of the home directory instead of choosing a store.
    bool credentials_file = false;

    Context build() &&;
};

// One command's world. When no home directory was found the stores are missing (unless given)
// and the lookup's error text is kept for the commands that need a store.
class Context {
public:
    // The context a builder with only the brand builds.
    static Context make(const home::Brand& brand);

    std::expected<std::filesystem::path, std::string> home;
    home::Brand brand;
    std::shared_ptr<Output> output;
    std::unique_ptr<Prompter> prompter;
    std::shared_ptr<keystore::KeyStore> keys;
    std::shared_ptr<state::StateStore> state;
    std::shared_ptr<const Connector> connector;
    // The path the command was started by (its first argument); empty when unknown.
    std::filesystem::path program;

    // The owner engine over the context's key store and `state`, with this command's event sink
    // and, when set, the context's client factory; without either store, the missing store's error.
    [[nodiscard]] std::expected<owner::Owner, util::ErrorChain> owner_over(std::shared_ptr<state::StateStore> state) const;
    // A client for the server, with this command's event sink.
    [[nodiscard]] std::expected<client::api::Api, error::Error> api(std::string_view server) const;
    // A new sink on this context's output, with expiry and progress shown.
    client::events::SharedEvents events() const;
    // A secret value: typed without echo on a terminal, else all of stdin as it is.
    [[nodiscard]] std::expected<crypto::Secret, util::ErrorChain> read_value(std::string_view name) const;
    // The variable named by the brand's prefix and `suffix`; unset, empty or not UTF-8 is none.
    std::optional<std::string> var(std::string_view suffix) const;
    // Asks on stderr and succeeds only when the line, trimmed, is exactly `word`.
    [[nodiscard]] std::expected<void, util::ErrorChain> confirm(std::string_view prompt, std::string_view word) const;
    // A labelled message on stderr; never fails.
    void say(std::string_view message) const;
    // A line on stderr without label or colour; never fails.
    void say_raw(std::string_view text) const;
    [[nodiscard]] std::expected<void, util::ErrorChain> out(std::string_view bytes) const;
    [[nodiscard]] std::expected<void, util::ErrorChain> out_line(std::string_view text) const;
    // The error of a missing store: the home lookup's text, or "no store for {}".
    util::ErrorChain no_home() const;
};

}  // namespace zv::cli::context
