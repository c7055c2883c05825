// A failed command as one line, with the hint that names the command that helps.
#include "cli/context.hpp"
#include "owner/owner.hpp"
#include "util/text.hpp"

namespace zv::cli::context {

namespace {

// Turns a failed command into one line, adding to known library errors a hint on how to go on.
// render_error() joins the chain's messages from outermost to innermost and hands a library error
// to describe(), which chooses by error type; describe_invalid() then chooses by code and
// describe_unknown_path() by what is known of the path. Errors with no matching hint keep their
// plain message. Hints that name a command take brand.name, so the user can type them as shown.
std::string describe_invalid(const error::Error::Invalid& e, const home::Brand& brand) {
    const auto& c = e.code;
    if (c == "is_project") return util::text::fill("{}; create it with {} init", {e.message, brand.name});
    if (c == "has_children") return util::text::fill("{}; pass --recursive to delete them too", {e.message});
    if (c == "unknown_project")
        return util::text::fill("{} ({} init, {} recover or {} key import)", {e.message, brand.name, brand.name, brand.name});
    if (c == "rekey_in_progress")
        return util::text::fill("{}; finish it with `{} rekey --resume` or undo it with `{} rekey --abort`",
                          {e.message, brand.name, brand.name});
    // Compared with the owner's own constant, so a change to the code's text there is followed
    // here.
    if (c == owner::k_rekeyed_elsewhere)
        return util::text::fill("{}; this machine's new vaults and kit are deleted and nothing else changed here. `{} env "
                          "ls` follows the node to that machine's vault through the parent's key; where only the "
                          "node's own key is held, import that machine's new kit with `{} key import`",
                          {e.message, brand.name, brand.name});
    // The rekey hints differ in the ways out they offer: rekey_in_progress names both --resume and
    // --abort, this code and rekey_stranded only --abort, and rekey_forward_only only --resume.
    // Keep them apart when editing the texts.
    if (c == "rekey_unlisted")
        return util::text::fill("{}; `{} rekey --abort` drops this machine's rekey of it", {e.message, brand.name});
    if (c == "rekey_stranded")
        return util::text::fill("{}; `{} rekey --abort` drops this machine's rekey of it", {e.message, brand.name});
    if (c == "rekey_forward_only")
        return util::text::fill("{}; finish it with `{} rekey --resume`", {e.message, brand.name});
    return e.message;
}

std::string describe_unknown_path(const error::Error::UnknownPath& e, const home::Brand& brand) {
    // Carries its own leading "; ", so an absent suggestion leaves no stray punctuation in the
    // texts below.
    const std::string suggestion = e.suggestion ? util::text::fill("; did you mean {}?", {*e.suggestion}) : std::string();
    // Without a slash, find() gives npos and substr() takes the whole path: "app/dev" and "app"
    // both yield "app".
    const std::string project = e.path.substr(0, e.path.find('/'));
    // With nothing close to suggest, say how a project comes to this machine.
    if (!e.project_known && e.suggestion)
        return util::text::fill("unknown project {}{}", {project, suggestion});
    if (!e.project_known)
        return util::text::fill("unknown project {} ({} init, {} recover or {} key import)",
                                {project, brand.name, brand.name, brand.name});
    // The project is known here, so only the environment is missing. For "app/dev" with no
    // suggestion and the brand name "zv", the hints are `zv env ls app` and `zv env add app/dev`:
    // the first takes the project, the second the full path.
    return util::text::fill("unknown environment {}{} (`{} env ls {}` refreshes the tree; `{} env add {}` creates it)",
                      {e.path, suggestion, brand.name, project, brand.name, e.path});
}

}  // namespace

std::string describe(const error::Error& error, const home::Brand& brand) {
    if (const auto* e = error.get_if<error::Error::Invalid>()) return describe_invalid(*e, brand);
    if (const auto* e = error.get_if<error::Error::Integrity>()) {
        // One generation with two descriptors is what a vault re-created at its id looks like;
        // only the owner can tell a repair elsewhere from a lying server.
        const auto* rollback = e->failure.get_if<error::IntegrityFailure::GenerationRollback>();
        // Only equal generations get the repair hint. With known 7 and got 7 it is added; with
        // known 7 and got 5, as with other integrity failures, control falls through to the plain
        // message at the end.
        if (rollback != nullptr && rollback->known == rollback->got)
            return util::text::fill("{}; if the vault expired and `{} env repair` re-created it on another machine, "
                                    "`{} env repair` of that environment here takes it as it stands",
                                    {error.message(), brand.name, brand.name});
    }
    // Must stay ahead of the general VaultNotFound test below, which would otherwise catch deleted
    // vaults too and suggest a repair that cannot work for them.
    if (const auto* e = error.get_if<error::Error::VaultNotFound>(); e != nullptr && e->deleted)
        return util::text::fill("{}; a repair cannot make it again: if its holder rekeyed it, import their new kit "
                                "with `{} key import`",
                                {e->message, brand.name});
    if (const auto* e = error.get_if<error::Error::VaultNotFound>())
        return util::text::fill("{}; if it expired, `{} env repair {}` re-creates it empty; if its holder rekeyed it, "
                          "import their new kit with `{} key import` instead",
                          {e->message, brand.name, e->label, brand.name});
    if (const auto* e = error.get_if<error::Error::UnknownPath>()) return describe_unknown_path(*e, brand);
    // Other authentication codes fall through to the plain message.
    if (const auto* e = error.get_if<error::Error::Auth>(); e != nullptr && e->code == "token_expired")
        return util::text::fill("{}; the vault's owner mints a new one with `{} --env ENV token mint`",
                                {e->message, brand.name});
    return error.message();
}

// An empty chain gives an empty string. Messages "a" and "b" give "a: b", where "b" is replaced by
// describe()'s text if the chain carries a library error.
std::string render_error(const util::ErrorChain& chain, const home::Brand& brand) {
    const auto& messages = chain.messages();
    std::string out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i != 0) out += ": ";
        // Only the innermost member can be the library error; its causes are in its message.
        const bool library = i + 1 == messages.size() && chain.library() != nullptr;
        out += library ? describe(*chain.library(), brand) : messages[i];
    }
    return out;
}

}  // namespace zv::cli::context
