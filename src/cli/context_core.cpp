// Building a command's context and the small operations its handlers share.
#include <cstdlib>

#include "home/home.hpp"
#include "cli/context.hpp"
#include "keystore/backends.hpp"
#include "client/http.hpp"
#include "owner/owner.hpp"
#include "proto/codec.hpp"
#include "state/state.hpp"
#include "util/text.hpp"

namespace zv::cli::context {

namespace {

// Assembles the context a command runs in and gives handlers the operations built on it. In
// build(), injected parts win and the rest is derived from the home directory, so the home is
// settled first and the keys and state after it. A failed home lookup does not stop the build: its
// text stays in ctx.home and comes out through no_home() when a handler asks for an owner.
// Failures return as values, with say() and say_raw() as the exceptions that report none.
constexpr std::string_view k_empty_value = "the value for {} is empty; pipe it on stdin or type it at the prompt";
constexpr std::string_view k_not_confirmed = "not confirmed; nothing was changed";

}  // namespace

Context Context::make(const home::Brand& brand) { return ContextBuilder(brand).build(); }

// Callable on an rvalue builder only, because the injected parts are moved out of it; one builder
// makes one context.
Context ContextBuilder::build() && {
    Context ctx;
    ctx.brand = brand;
    if (home) {
        ctx.home = *home;
    } else if (auto found = home::Home::locate(brand)) {
        ctx.home = std::move(found->path);
    } else {
        // Kept as text instead of ending the build, so a command that needs no home can still run.
        ctx.home = std::unexpected(found.error().text());
    }
    // Must come before the keys, since key_store_choice() is given ctx.output as well as
    // ctx.brand.
    ctx.output = output ? std::move(output) : std::make_shared<StdOutput>();
    // Injected keys count even without a home. With neither, keys stays null, which owner_over()
    // reports through no_home().
    if (keys) {
        ctx.keys = std::move(keys);
    } else if (ctx.home) {
        if (credentials_file)
            ctx.keys = std::make_shared<keystore::CredentialsFile>(*ctx.home / "credentials.toml");
        else
            ctx.keys = std::make_shared<keystore::LazyKeyStore>(*ctx.home, key_store_choice(ctx.brand, ctx.output));
    }
    if (state)
        ctx.state = std::move(state);
    else if (ctx.home)
        ctx.state = std::make_shared<state::FileStateStore>(*ctx.home);
    ctx.prompter = prompter ? std::move(prompter) : std::make_unique<TtyPrompter>();
    // Has no default: when it is null, api() builds an HTTP client itself.
    ctx.connector = std::move(connector);
    return ctx;
}

// Works on the state passed in, which hides the member of the same name, so a caller can open an
// owner over another store than the context's own.
std::expected<owner::Owner, util::ErrorChain> Context::owner_over(std::shared_ptr<state::StateStore> state) const {
    if (!keys || !state) return std::unexpected(no_home());
    auto opened = owner::Owner::open(keys, std::move(state));
    if (!opened) return std::unexpected(util::ErrorChain(std::move(opened.error())));
    // Replacing the sink empties the owner's client cache, so every client it makes carries it.
    owner::Owner engine = std::move(*opened).with_events(events());
    if (connector) {
        // The lambda holds its own copy of the pointer and not `this`, so the returned owner does
        // not depend on this Context object.
        auto factory = connector;
        engine = std::move(engine).with_connector([factory](std::string_view server) { return (*factory)(server); });
    }
    return engine;
}

client::events::SharedEvents Context::events() const { return std::make_shared<CliEvents>(brand, output, true, true); }

std::expected<client::api::Api, error::Error> Context::api(std::string_view server) const {
    // The empty error is a placeholder that no caller sees: each branch below overwrites it or
    // returns first.
    std::expected<client::api::Api, error::Error> made = std::unexpected(error::Error::other(""));
    if (connector) {
        made = (*connector)(server);
    } else {
        auto built = client::http::ClientBuilder(server).build();
        if (!built) return std::unexpected(client::http::to_error(built.error()));
        made = std::move(*built);
    }
    if (made) made->events = events();
    return made;
}

// A terminal gets a prompt, anything else is read to its end. With TtyPrompter, piped bytes are
// kept whole, so `echo abc` gives four bytes with the newline, while typing abc and Enter gives
// three.
std::expected<crypto::Secret, util::ErrorChain> Context::read_value(std::string_view name) const {
    crypto::Secret value;
    if (prompter->stdin_is_terminal()) {
        auto typed = prompter->read_secret(util::text::fill("Value for {}: ", {name}));
        if (!typed) return std::unexpected(util::ErrorChain::io(typed.error()));
        value = std::move(*typed);
    } else {
        auto piped = prompter->read_to_end();
        if (!piped) return std::unexpected(util::ErrorChain::io(piped.error()));
        value = std::move(*piped);
    }
    if (value.empty()) return std::unexpected(util::ErrorChain(util::text::fill(k_empty_value, {name})));
    return value;
}

// Unset, empty and non-UTF-8 variables all give nullopt, so a caller cannot tell them apart. With
// the prefix "X_", the suffix "HOME" reads X_HOME.
std::optional<std::string> Context::var(std::string_view suffix) const {
    const std::string name = std::string(brand.env_prefix) + std::string(suffix);
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || *v == '\0' || !util::text::is_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::expected<void, util::ErrorChain> Context::confirm(std::string_view prompt, std::string_view word) const {
    if (auto w = output->stderr(std::string(prompt) + " "); !w) return std::unexpected(util::ErrorChain::io(w.error()));
    auto line = prompter->read_line();
    // A terminal echoes the typed line and its Enter; piped input leaves the prompt's line open.
    if (!prompter->stdin_is_terminal()) (void)output->stderr("\n");
    // Checked after the newline above is written, so an error message starts on a line of its own.
    if (!line) return std::unexpected(util::ErrorChain::io(line.error()));
    // White space around the answer is ignored but case counts: for the word "yes", "yes\n" passes
    // and "Yes" is refused.
    if (proto::codec::trim_white_space(*line) != word) return std::unexpected(util::ErrorChain(std::string(k_not_confirmed)));
    return {};
}

void Context::say(std::string_view message) const { say_as(*output, brand.message_prefix, std::nullopt, message); }

void Context::say_raw(std::string_view text) const { (void)output->stderr(std::string(text) + "\n"); }

std::expected<void, util::ErrorChain> Context::out(std::string_view bytes) const {
    if (auto w = output->stdout(bytes); !w) return std::unexpected(util::ErrorChain::io(w.error()).context("writing to stdout"));
    return {};
}

std::expected<void, util::ErrorChain> Context::out_line(std::string_view text) const { return out(std::string(text) + "\n"); }

// A failed lookup gives its stored text; a known home with a null store gives a message naming the
// path.
util::ErrorChain Context::no_home() const {
    if (!home) return util::ErrorChain(home.error());
    return util::ErrorChain(util::text::fill("no store for {}", {home->string()}));
}

}  // namespace zv::cli::context
