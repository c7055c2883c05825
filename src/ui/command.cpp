// The `ui` command's three threads: main (prints the log, opens the first link), the owner thread
// "zv-ui" (everything with keys), and the stdin thread (terminal lines).
#include "ui/command.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "util/private_files.hpp"
#include "ui/app.hpp"
#include "owner/owner.hpp"
#include "platform/launch.hpp"

namespace zv::ui {

namespace {

using Start = std::expected<std::string, util::ErrorChain>;

// In the home directory: the page's light or dark choice, which the browser cannot keep, since
// every run is served from a new origin.
constexpr std::string_view k_theme_file = "ui.toml";

// Points into the flag that `run_cli`'s handle keeps alive, because a signal handler gets no
// argument of its own. It is null whenever that handle's lifetime is not guaranteed: before the
// handler is installed, and again before `run_cli` returns.
std::atomic<bool>* g_stop = nullptr;

// Only stores a flag: a signal can interrupt code that holds a lock or is inside an allocation, so
// printing or sending on a channel from here could deadlock.
extern "C" void on_interrupt(int) {
    if (g_stop != nullptr) g_stop->store(true);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes 0-9 read "HH:MM:SS  " and byte 10, if any, begins a character.
bool has_time(std::string_view line) {
    // Must come first, since the checks below index up to byte 9 without looking at the length.
    if (line.size() < 10) return false;
    // A byte whose top two bits are 10 continues a UTF-8 character: 0xE2 & 0xC0 is 0xC0 and
    // passes, 0x94 & 0xC0 is 0x80 and is refused. `paint_line` cuts the line at byte 10, so this
    // keeps the cut from splitting a character.
    if (line.size() > 10 && (static_cast<unsigned char>(line[10]) & 0xC0) == 0x80) return false;
    for (int i : {0, 1, 3, 4, 6, 7})
        if (!is_digit(line[i])) return false;
    return line[2] == ':' && line[5] == ':' && line[8] == ' ' && line[9] == ' ';
}

// Tries its patterns in a fixed order and returns at the first that matches, so a line gets at
// most one colour here. A "done:" line that also contains "failed:" is therefore green, not
// yellow. A line matching nothing comes back unchanged.
std::string paint_body(std::string_view body, std::string_view name, const cli::style::Paint& paint) {
    using cli::style::Style;
    const std::string bold_prefix = std::string(name) + " ui ";
    if (body.starts_with(bold_prefix)) return paint.apply(Style::Bold, body);
    constexpr std::string_view corner = "└─ ";
    if (auto done = body.find("└─ done:"); done != std::string_view::npos) {
        // The search finds the whole "└─ done:", but only the corner is skipped. It is 7 bytes
        // long (3 + 3 + 1), so with the corner at byte 2 the cut is at 9 and the colour starts at
        // the "d".
        const auto cut = done + corner.size();
        return std::string(body.substr(0, cut)) + paint.apply(Style::Green, body.substr(cut));
    }
    if (auto at = body.find(corner); at != std::string_view::npos) {
        // The phrases are looked for in the whole body, but they count only when the corner is
        // there too.
        if (body.find("failed:") != std::string_view::npos || body.find("not confirmed") != std::string_view::npos ||
            body.find("no answer") != std::string_view::npos) {
            const auto cut = at + corner.size();
            return std::string(body.substr(0, cut)) + paint.apply(Style::Yellow, body.substr(cut));
        }
    }
    constexpr std::string_view code = "code      ";
    if (auto at = body.find(code); at != std::string_view::npos) {
        // Paints just the word after the label: in "code      1234 left" only "1234" is coloured.
        // Without a following space the word runs to the end of the body.
        const auto from = at + code.size();
        auto end = body.find(' ', from);
        if (end == std::string_view::npos) end = body.size();
        return std::string(body.substr(0, from)) + paint.apply(Style::Cyan, body.substr(from, end - from)) +
               std::string(body.substr(end));
    }
    std::size_t i = 0;
    while (i < body.size()) {
        while (i < body.size() && is_space(body[i])) ++i;
        std::size_t j = i;
        while (j < body.size() && !is_space(body[j])) ++j;
        // Trailing white space gives an empty word here; it does not start with "http", and `i`
        // then reaches the end, which stops the loop.
        const std::string_view word = body.substr(i, j - i);
        if (word.starts_with("http")) {
            const auto at = body.find(word);
            return std::string(body.substr(0, at)) + paint.apply(Style::Cyan, word) +
                   std::string(body.substr(at + word.size()));
        }
        i = j;
    }
    return std::string(body);
}

// Collects bytes until a newline completes a line, since one read may hold part of a line or
// several. Its sender and flag are its own copies, because the thread is detached and may outlive
// `run_cli`.
void stdin_loop(Lines::Sender input, StopFlag stop) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        // A signal handled on this thread can interrupt the read without any input being lost, so
        // it is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // At end of input a last line without a newline is still delivered; after a read error
            // the partial line is dropped. Both cases ask the UI to stop.
            if (n == 0 && !pending.empty()) (void)input.send(std::move(pending));
            stop->store(true);
            return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // With "a\r\nb" pending, this sends "a" and leaves "b" for the next read.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The channel is unbounded, so a failed send means that the receiver has gone and
            // nobody is left to read further lines.
            if (!input.send(std::move(line))) return;
        }
    }
}

// A private directory (mode 0700) for the redirect page: the runtime directory when there is one.
std::optional<std::filesystem::path> private_dir() {
    std::string base;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* v = std::getenv(name);
        // Unset, empty and relative values are passed over, so the next name is tried and finally
        // "/tmp".
        if (v != nullptr && v[0] == '/') {
            base = v;
            break;
        }
    }
    if (base.empty()) base = "/tmp";
    std::string templ = base + "/zv-ui-XXXXXX";
    // `mkdtemp` replaces the X characters in place, which is why the template is a mutable string
    // and is returned afterwards as the directory's real path.
    if (::mkdtemp(templ.data()) == nullptr) return std::nullopt;
    return std::filesystem::path(templ);
}

}  // namespace

// On success the caller owns both the file and its directory and has to remove them; on failure
// nothing is returned to remove.
std::optional<std::filesystem::path> write_redirect(std::string_view link) {
    auto dir = private_dir();
    if (!dir) return std::nullopt;
    const auto file = *dir / "open.html";
    const std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                             "<meta name=\"referrer\" content=\"no-referrer\">"
                             "<meta http-equiv=\"refresh\" content=\"0;url=" + std::string(link) +
                             "\"><title>zv ui</title></head><body><a href=\"" + std::string(link) +
                             "\">open zv ui</a></body></html>\n";
    if (!util::private_files::create_private(file, crypto::as_bytes(page), false)) {
        std::error_code ignored;
        // Removes the directory just made, which works only while it is empty; an error here is
        // ignored since the page has already failed.
        std::filesystem::remove(*dir, ignored);
        return std::nullopt;
    }
    return file;
}

std::string paint_line(std::string_view line, std::string_view name, const cli::style::Paint& paint) {
    // The 8 bytes of the time are dimmed, the two spaces are put back plain, and the body starts
    // at byte 10. A line of exactly 10 bytes has an empty body.
    if (has_time(line))
        return paint.apply(cli::style::Style::Dim, line.substr(0, 8)) + "  " + paint_body(line.substr(10), name, paint);
    return paint_body(line, name, paint);
}

// Examines only the first match in the line: if that word lacks the code part, a later link in the
// same line is not tried.
std::optional<std::string> page_link(std::string_view line) {
    const auto at = line.find("http://127.");
    if (at == std::string_view::npos) return std::nullopt;
    auto end = at;
    while (end < line.size() && !is_space(line[end])) ++end;
    const std::string_view word = line.substr(at, end - at);
    if (word.find("/#c=") == std::string_view::npos) return std::nullopt;
    return std::string(word);
}

owner::Owner ui_owner(owner::Owner owner, std::shared_ptr<cli::context::Output> output, const home::Brand& brand) {
    return std::move(owner).with_events(std::make_shared<cli::context::CliEvents>(brand, std::move(output), false, false));
}

// The app is created on the thread that runs it, so success or failure comes back over a one-item
// channel, and this call blocks until it does.
[[nodiscard]] std::expected<UiHandle, util::ErrorChain> start_owner(owner::Owner owner, const home::Brand& brand, clip::Clipboard clipboard,
                                                Timings timings, std::optional<std::filesystem::path> theme_file) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [input_tx, input_rx] = Lines::make();
    auto [log_tx, log_rx] = Lines::make();
    auto [start_tx, start_rx] = Channel<Start>::make(1);

    std::optional<std::thread> thread;
    try {
        // The lambda is mutable because its captures are moved on into the app. The senders are
        // moved in, not copied: one left behind here would keep its channel open, and its receiver
        // could wait for ever after the thread had ended.
        thread.emplace([owner = std::move(owner), brand, clipboard = std::move(clipboard), timings,
                        input = std::move(input_rx), log = std::move(log_tx), start = std::move(start_tx),
                        stop, theme_file = std::move(theme_file)]() mutable {
            pthread_setname_np(pthread_self(), "zv-ui");
            auto app = app::App::create(std::move(owner), brand, clipboard, timings, std::move(input), std::move(log),
                                      stop);
            if (!app) {
                (void)start.send(Start(std::unexpected(std::move(app.error()))));
                return;
            }
            if (theme_file) (*app)->keep_theme_in(std::move(*theme_file));
            (void)start.send(Start((*app)->base()));
            app::App::run(std::move(*app));
        });
    } catch (const std::system_error& e) {
        return std::unexpected(util::ErrorChain::io(e.code()));
    }

    auto started = start_rx.recv();
    if (!started) {
        // The thread is joined before each error return, because destroying a `std::thread` that
        // is still joinable ends the process.
        thread->join();
        return std::unexpected(util::ErrorChain("receiving on a closed channel").context(std::string(brand.name) +
                                                                                  " ui stopped while starting"));
    }
    if (!*started) {
        thread->join();
        return std::unexpected(std::move(started->error()));
    }
    UiHandle handle;
    handle.input.emplace(std::move(input_tx));
    handle.log.emplace(std::move(log_rx));
    handle.link = std::move(**started);
    handle.stop = stop;
    handle.thread = std::move(thread);
    return handle;
}

[[nodiscard]] std::expected<void, util::ErrorChain> run_cli(cli::context::Context& ctx, bool open) {
    const std::string name(ctx.brand.name);
    if (isatty(0) != 1 || isatty(1) != 1)
        return std::unexpected(util::ErrorChain(
            name + " ui needs a terminal on stdin and stdout: that is where you confirm tokens, revocations and deletions"));
    if (!ctx.state) return std::unexpected(ctx.no_home());
    auto owner = ctx.owner_over(ctx.state);
    if (!owner) return std::unexpected(std::move(owner.error()));
    owner::Owner engine = ui_owner(std::move(*owner), ctx.output, ctx.brand);

    std::optional<std::filesystem::path> theme_file;
    if (ctx.home) theme_file = *ctx.home / k_theme_file;
    // A signal that ends the process (a kill, a crash) still takes off what it copied.
    const clip::FatalGuard fatal;
    auto started = start_owner(std::move(engine), ctx.brand, clip::Clipboard::detect(), Timings{}, std::move(theme_file));
    if (!started) return std::unexpected(std::move(started.error()));
    UiHandle handle = std::move(*started);

    // Set before the handler is installed, so that the first Ctrl-C already finds the flag.
    g_stop = handle.stop.get();
    struct sigaction action {};
    action.sa_handler = &on_interrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    if (sigaction(SIGINT, &action, &previous) != 0) {
        // `errno` is copied at once, before another call can change it.
        const std::error_code error(errno, std::generic_category());
        g_stop = nullptr;
        // The owner thread is left running; the process ends with the command.
        handle.thread->detach();
        return std::unexpected(util::ErrorChain::io(error).context(name + " ui could not catch Ctrl-C"));
    }

    try {
        // Detached because the thread may be blocked in `read` with nothing to wake it, so joining
        // it could hang the command's exit.
        std::thread(stdin_loop, *handle.input, handle.stop).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }

    const cli::style::Paint paint = cli::style::Paint::for_terminal(true);
    // Without `open` this starts out true, and no log line is searched for a link.
    bool browser_done = !open;
    // The link goes to the browser inside a private file, never as an argument: any local user
    // can read another process's arguments.
    std::optional<std::filesystem::path> redirect;
    // Ends when the log's senders are gone and its queue is empty, not when the stop flag is set,
    // so the last lines written during shutdown are still printed.
    while (auto line = handle.log->recv()) {
        const std::string shown = paint.colour() ? paint_line(*line, ctx.brand.name, paint) : *line;
        (void)ctx.output->stdout(shown + "\n");
        if (!browser_done) {
            if (auto link = page_link(*line)) {
                // Set before the attempt, so a failure is reported once and later links are not
                // tried.
                browser_done = true;
                redirect = write_redirect(*link);
                if (!redirect || platform::launch::spawn_detached({platform::launch::k_opener, redirect->string()}))
                    (void)ctx.output->stdout("  (could not open a browser: open the link yourself)\n");
            }
        }
    }
    // The log can close without Ctrl-C or end of input, so the flag is set here in every case
    // before the join.
    handle.stop->store(true);
    if (handle.thread && handle.thread->joinable()) handle.thread->join();
    // Removed only now, because the browser reads the page at a time of its own choosing. The file
    // goes first, since a directory must be empty to be removed.
    if (redirect) {
        std::error_code ignored;
        std::filesystem::remove(*redirect, ignored);
        std::filesystem::remove(redirect->parent_path(), ignored);
    }
    // The old action is restored before the pointer is cleared, and both happen before the handle,
    // which may hold the last reference to the flag, is destroyed.
    sigaction(SIGINT, &previous, nullptr);
    g_stop = nullptr;
    return {};
}

}  // namespace zv::ui
