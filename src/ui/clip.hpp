#pragma once
// The clipboard of the web UI: values go to the system clipboard through its tools, never through
// the page, and are taken off again after a delay if the clipboard still holds them. Only a digest
// of each copied value is kept.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error_chain.hpp"
#include "crypto/secret.hpp"
#include "platform/clock.hpp"

namespace zv::ui::clip {

using Instant = platform::clock::Instant;
using Digest = std::array<std::uint8_t, 32>;

// The tools named in the refusal when none was found.
inline constexpr std::string_view k_tools = "pbcopy, wl-copy, xclip or xsel";

struct Clipboard {
    struct Detect {};
    struct Given {
        std::vector<std::string> copy;
        std::vector<std::string> paste;
    };
    struct None {};
    std::variant<Detect, Given, None> value;

    static Clipboard detect() { return {Detect{}}; }
};

// Whether a regular file of that name is in a directory of PATH (no permission test).
bool on_path(std::string_view program);

// Runs the command line with the bytes on its standard input.
[[nodiscard]] std::expected<void, util::ErrorChain> write_to(const std::vector<std::string>& command, crypto::ByteView bytes);

class Clip {
public:
    // Never fails: no tool found means no clipboard.
    static Clip create(const Clipboard& choice, std::chrono::seconds clear_after);

    bool available() const { return copy_.has_value(); }
    std::chrono::seconds clear_after() const { return clear_after_; }
    const std::optional<std::vector<std::string>>& copy_command() const { return copy_; }
    const std::vector<std::string>& paste_command() const { return paste_; }
    std::size_t pending() const { return pending_.size(); }

    [[nodiscard]] std::expected<void, util::ErrorChain> copy(crypto::ByteView bytes, Instant now = platform::clock::system().instant());
    // Clears every entry due at or before `now`.
    void tick(Instant now = platform::clock::system().instant());
    // Empties the clipboard when it holds bytes of this digest; every failure is dropped.
    void clear_if(const Digest& digest) const;
    // Clears every entry still waiting, due or not; the list is left empty.
    void clear_pending();
    // Every entry still waiting, due or not, in copying order; the list is left empty.
    std::vector<Digest> take_pending();

    // Makes this clipboard the one that a fatal signal clears (see `guard_fatal_signals`): its
    // tools are looked up now, and what it has to clear is kept where a signal handler can read it.
    // From then on a digest is there from before its copy starts until its clear is done.
    void guard();

private:
    // Empties the clipboard when it holds bytes of one of these digests.
    void clear_any(const std::vector<Digest>& digests) const;
    // The handler's slot that holds this digest from now on, or -1; `release` gives it back.
    int hold(const Digest& digest);
    void release(int slot);

    struct Entry {
        Instant due;
        Digest digest;
        int slot = -1;
    };
    std::optional<std::vector<std::string>> copy_;
    std::vector<std::string> paste_;
    std::chrono::seconds clear_after_{0};
    std::vector<Entry> pending_;
    std::vector<int> holders_;  // per slot of the handler, how many entries (or a copy under way) use it
    bool guarded_ = false;
};

// Until the returned object is dropped, a signal that would end the process (all but SIGKILL and
// SIGSTOP, among those left at their default action) first clears what the guarded clipboard still
// has to clear, then ends the process as it would have. From the first such signal no clipboard
// tool starts any more; a tool already running is waited for within its deadline; a later signal
// waits, within a bound, for the first one's clear.
class FatalGuard {
public:
    FatalGuard();
    ~FatalGuard();
    FatalGuard(const FatalGuard&) = delete;
    FatalGuard& operator=(const FatalGuard&) = delete;
};

}  // namespace zv::ui::clip
