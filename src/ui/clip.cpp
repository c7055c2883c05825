#include "ui/clip.hpp"

#include <sys/stat.h>

#include <cstdlib>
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

bool on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        const std::string candidate = (std::filesystem::path(dir) / program).string();
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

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
    return out;
}

}  // namespace zv::ui::clip
