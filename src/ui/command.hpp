#pragma once
// The `ui` command: the owner thread serves the owner's vaults to a browser on the loopback
// interface, a stdin thread passes terminal lines to it, and the main thread prints its log and
// opens the first link. They share three channels and one stop flag.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "home/brand.hpp"
#include "cli/context.hpp"
#include "util/error_chain.hpp"
#include "cli/style.hpp"
#include "owner/owner.hpp"
#include "ui/clip.hpp"

namespace zv::ui {

// A first-in first-out channel between threads. It closes when every sender is gone; a receiver
// then gets what is left and after that nothing.
template <class T>
class Channel {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> items;
        std::size_t senders = 0;
        bool receiver = true;
        std::size_t capacity = 0;  // 0: unbounded
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(const Sender&) = delete;
        Sender& operator=(Sender&&) = delete;
        ~Sender() { release(); }
        // False when the receiver has gone (or the channel is full).
        bool send(T item) const {
            {
                std::lock_guard lock(s_->mutex);
                if (!s_->receiver) return false;
                if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return false;
                s_->items.push_back(std::move(item));
            }
            s_->ready.notify_all();
            return true;
        }

    private:
        void release() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->mutex);
                --s_->senders;
            }
            s_->ready.notify_all();
            s_.reset();
        }
        std::shared_ptr<Shared> s_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!s_) return;
            std::lock_guard lock(s_->mutex);
            s_->receiver = false;
        }
        // Waits for an item; none once the channel is empty and closed.
        std::optional<T> recv() const {
            std::unique_lock lock(s_->mutex);
            s_->ready.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
            return pop();
        }
        // An item if one is waiting.
        std::optional<T> try_recv() const {
            std::lock_guard lock(s_->mutex);
            return pop();
        }

    private:
        std::optional<T> pop() const {
            if (s_->items.empty()) return std::nullopt;
            T item = std::move(s_->items.front());
            s_->items.pop_front();
            return item;
        }
        std::shared_ptr<Shared> s_;
    };

    // A connected pair; `capacity` 0 means unbounded.
    static std::pair<Sender, Receiver> make(std::size_t capacity = 0) {
        auto s = std::make_shared<Shared>();
        s->capacity = capacity;
        return {Sender(s), Receiver(s)};
    }
};

using Lines = Channel<std::string>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The UI's five durations; the command fixes them.
struct Timings {
    std::chrono::seconds link{60};
    std::chrono::seconds idle{900};
    std::chrono::seconds confirm{120};
    std::chrono::seconds clipboard{30};
    std::chrono::seconds reveal{10};
};

struct UiHandle {
    std::optional<Lines::Sender> input;
    std::optional<Lines::Receiver> log;
    std::string link;
    StopFlag stop;
    std::optional<std::thread> thread;
};

// The command: returns after an orderly stop.
[[nodiscard]] std::expected<void, util::ErrorChain> run_cli(cli::context::Context& ctx, bool open);

// Starts the owner thread and waits until its server listens.
// `theme_file` keeps the page's light or dark choice across runs.
[[nodiscard]] std::expected<UiHandle, util::ErrorChain> start_owner(owner::Owner owner, const home::Brand& brand, clip::Clipboard clipboard,
                                                Timings timings,
                                                std::optional<std::filesystem::path> theme_file = std::nullopt);

// The owner with the UI's event sink (warnings only) and an emptied client cache.
owner::Owner ui_owner(owner::Owner owner, std::shared_ptr<cli::context::Output> output, const home::Brand& brand);

// One log line as the terminal shows it in colour.
std::string paint_line(std::string_view line, std::string_view name, const cli::style::Paint& paint);

// The link a log line carries for the browser: the word at "http://127." when it holds "/#c=".
std::optional<std::string> page_link(std::string_view line);

// A page of mode 0600, in a new directory of mode 0700, that sends the browser on to the link.
std::optional<std::filesystem::path> write_redirect(std::string_view link);

}  // namespace zv::ui
