/*
 * Pins the exact text a user reads when a command fails. describe turns one library error into its
 * message plus a hint picked by the error's variant and code, with the program name taken from the
 * brand. render_error takes a whole chain, writes its layers from the outermost inward, and ends
 * with the described form if the innermost layer is a library error. The expected strings are
 * compared whole, so any change to wording or punctuation shows up here.
 */
#include <gtest/gtest.h>

#include "home/brand.hpp"
#include "cli/context.hpp"
#include "util/error_chain.hpp"

using namespace zv;
using util::ErrorChain;
using cli::context::describe;
using cli::context::render_error;
using E = error::Error;

namespace {

const home::Brand& brand = home::k_brand;

// The code is kept apart from the message because the hint is chosen by the code alone; the
// message is passed through unread.
E invalid(std::string code, std::string message) { return E(E::Invalid{std::move(code), std::move(message)}); }

}  // namespace

// Most rows give the message followed by a hint; an unknown code or a variant without advice gives
// the message alone. Auth errors are also told apart by code: "token_expired" gets a hint,
// "unauthorized" does not.
TEST(Describe, HintsByVariantAndCode) {
    // For UnknownPath the flag tells a missing environment from a missing project. With it set,
    // `env ls` gets only the first part of the path and `env add` the whole: acme/a/b gives `zv
    // env ls acme` and `zv env add acme/a/b`. With it clear and a suggestion present, the text is
    // built anew from the first part of the path, so acme/dev gives "unknown project acme" and the
    // message "ignored" does not appear.
    struct Case {
        E error;
        std::string text;
    } cases[] = {
        {invalid("is_project", "acme is a project"), "acme is a project; create it with zv init"},
        {invalid("has_children", "acme/dev has environments below it (acme/dev/a)"),
         "acme/dev has environments below it (acme/dev/a); pass --recursive to delete them too"},
        {invalid("unknown_project", "no project \"x\" is configured here"),
         "no project \"x\" is configured here (zv init, zv recover or zv key import)"},
        {invalid("rekey_in_progress", "a rekey of acme is unfinished"),
         "a rekey of acme is unfinished; finish it with `zv rekey --resume` or undo it with `zv rekey --abort`"},
        {invalid("rekey_forward_only", "acme/dev: its parent already points at the new key"),
         "acme/dev: its parent already points at the new key; finish it with `zv rekey --resume`"},
        {invalid("rekey_unlisted", "acme/dev is no longer listed in acme's children record"),
         "acme/dev is no longer listed in acme's children record; `zv rekey --abort` drops this machine's rekey of it"},
        {invalid("rekey_stranded", "acme/dev: acme is gone from the server"),
         "acme/dev: acme is gone from the server; `zv rekey --abort` drops this machine's rekey of it"},
        // Codes are compared exactly; anything else is the message alone.
        {invalid("Is_Project", "m1"), "m1"},
        {invalid("invalid_name", "m2"), "m2"},
        {E(E::VaultNotFound{"acme/dev", "acme/dev: the vault does not exist"}),
         "acme/dev: the vault does not exist; if it expired, `zv env repair acme/dev` re-creates it empty; if its holder "
         "rekeyed it, import their new kit with `zv key import` instead"},
        // What its owner deleted no repair makes again: only the holder's new kit helps.
        {E(E::VaultNotFound{"acme", "acme: deleted", true}),
         "acme: deleted; a repair cannot make it again: if its holder rekeyed it, import their new kit with `zv key "
         "import`"},
        {E(E::UnknownPath{"acme/stage", "acme/staging", true, "unknown environment acme/stage"}),
         "unknown environment acme/stage; did you mean acme/staging? (`zv env ls acme` refreshes the tree; "
         "`zv env add acme/stage` creates it)"},
        {E(E::UnknownPath{"acme/a/b", std::nullopt, true, "x"}),
         "unknown environment acme/a/b (`zv env ls acme` refreshes the tree; `zv env add acme/a/b` creates it)"},
        {E(E::UnknownPath{"acme", std::nullopt, false, "unknown project acme"}),
         "unknown project acme (zv init, zv recover or zv key import)"},
        {E(E::UnknownPath{"acme/dev", "acne", false, "ignored"}), "unknown project acme; did you mean acne?"},
        {E(E::NotFound{"the token's vault: no secret named A"}), "the token's vault: no secret named A"},
        {E(E::Auth{"token_expired", "the token has expired"}),
         "the token has expired; the vault's owner mints a new one with `zv --env ENV token mint`"},
        {E(E::Auth{"unauthorized", "the token was not accepted"}), "the token was not accepted"},
        {E::other("plain"), "plain"},
        {E(E::Server{"teapot", 418, "the server refused: teapot"}), "the server refused: teapot"},
    };
    // The debug form identifies the variant in a failure, which the rendered text alone may not.
    for (const auto& c : cases) EXPECT_EQ(describe(c.error, brand), c.text) << c.error.debug();
}

TEST(Describe, UsesTheBrandName) {
    // A copy, so the brand used by the other tests keeps its name.
    home::Brand other = brand;
    other.name = "xv";
    EXPECT_EQ(describe(invalid("is_project", "m"), other), "m; create it with xv init");
}

TEST(RenderError, LayersDownToTheLibraryError) {
    // Each context call wraps what is there already, so the last one added, "env rm", is printed
    // first.
    auto chain = util::ErrorChain(invalid("has_children", "acme/dev has environments below it (acme/dev/x)"))
                     .context("removing acme/dev")
                     .context("env rm");
    // The hint belongs to the innermost error and comes once, at the very end, not after each
    // layer.
    EXPECT_EQ(render_error(chain, brand),
              "env rm: removing acme/dev: acme/dev has environments below it (acme/dev/x); pass --recursive to "
              "delete them too");
}

TEST(RenderError, ChainsWithoutALibraryError) {
    // The system error is expected in lower case, whatever capitals the platform's own message
    // uses.
    EXPECT_EQ(render_error(util::ErrorChain::io(std::make_error_code(std::errc::permission_denied)).context("reading /x/y"),
                           brand),
              "reading /x/y: permission denied");
    EXPECT_EQ(render_error(util::ErrorChain("c").context("b").context("a"), brand), "a: b: c");
    // A text that happens to look like a library error's is not described.
    EXPECT_EQ(render_error(util::ErrorChain("acme is a project"), brand), "acme is a project");
}

TEST(RenderError, LibraryErrorAloneIsDescribed) {
    // With no outer layer there is no prefix, and the output is just what describe gives.
    EXPECT_EQ(render_error(util::ErrorChain(E(E::VaultNotFound{"acme", "acme: gone"})), brand),
              "acme: gone; if it expired, `zv env repair acme` re-creates it empty; if its holder rekeyed it, import "
              "their new kit with `zv key import` instead");
    // Its message keeps the causes it was built with; nothing is lost or repeated.
    auto chain = util::ErrorChain(E::context(invalid("is_project", "acme is a project"), "adding acme"));
    // Here the context was added inside the library error, so the chain has a single layer. The
    // message already reads "adding acme: acme is a project", and the code is still "is_project"
    // underneath, so the hint is found as before.
    EXPECT_EQ(render_error(chain, brand), "adding acme: acme is a project; create it with zv init");
}
