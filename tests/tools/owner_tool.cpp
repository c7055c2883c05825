// Drives the owner engine over a home directory (config.toml, state.toml, credentials.toml) for
// the Python tests. Every command prints one JSON document on stdout.
//   init HOME NAME SERVER KITFILE      prepares the project, writes its recovery kit, confirms
//   add HOME PATH                      adds an environment
//   rm HOME PATH [-r]                  removes an environment
//   export HOME PATH KITFILE           writes a delegation kit
//   import HOME KITFILE                adopts a kit
//   mint HOME PATH SCOPE TTL [NAME..]  mints a token
//   tokens HOME PATH                   lists the tokens
// A refusal prints {"code", "message"} on stderr and exits with 1; a misuse exits with 2.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keystore/backends.hpp"
#include "owner/owner.hpp"
#include "state/state.hpp"
#include "tool_io.hpp"

using namespace zv;
using Json = nlohmann::ordered_json;
using tool::die;

namespace {

[[noreturn]] void refuse(const error::Error& e) {
    std::cerr << Json{{"code", e.code()}, {"message", e.message()}}.dump() << "\n";
    std::exit(1);
}

template <class T>
T must(std::expected<T, error::Error> r) {
    if (!r) refuse(r.error());
    return std::move(*r);
}

void must(std::expected<void, error::Error> r) {
    if (!r) refuse(r.error());
}

proto::path::EnvPath path_of(const std::string& text) {
    auto p = proto::path::EnvPath::parse(text);
    if (!p) die("bad path: " + text);
    return *p;
}

owner::Owner engine(const std::string& home) {
    auto keys = std::make_shared<keystore::CredentialsFile>(std::filesystem::path(home) / "credentials.toml");
    auto store = std::make_shared<state::FileStateStore>(home);
    return must(owner::Owner::open(keys, store));
}

void write_kit(const owner::kit::Kit& kit, const std::string& file) {
    auto text = must(kit.render_with_header("zemlar-vault"));
    if (auto w = state::write_private(file, text.view()); !w) refuse(state::to_error(w.error()));
}

Json paths(const std::vector<proto::path::EnvPath>& list) {
    Json out = Json::array();
    for (const auto& p : list) out.push_back(p.to_string());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() < 2) die("usage: owner_tool COMMAND HOME ...");
    const std::string& cmd = a[0];
    owner::Owner owner = engine(a[1]);
    Json out = Json::object();
    if (cmd == "init" && a.size() == 5) {
        auto pending = must(owner.begin_init(a[2], a[3]));
        write_kit(pending.kit, a[4]);
        auto info = std::move(pending).confirm_kit_stored();
        if (!info) refuse(info.error().error);
        out = {{"path", info->path.to_string()}, {"server", info->server}, {"vault_id", info->vault_id}};
    } else if (cmd == "add" && a.size() == 3) {
        must(owner.env_add(path_of(a[2])));
    } else if (cmd == "rm" && (a.size() == 3 || a.size() == 4)) {
        auto removal = must(owner.env_remove(path_of(a[2]), a.size() == 4 && a[3] == "-r"));
        out = {{"removed", paths(removal.removed)}, {"listed_by", nullptr}};
        if (removal.listed_by) out["listed_by"] = removal.listed_by->to_string();
    } else if (cmd == "export" && a.size() == 4) {
        write_kit(must(owner.export_kit(path_of(a[2]))), a[3]);
    } else if (cmd == "import" && a.size() == 3) {
        std::ifstream in(a[2], std::ios::binary);
        if (!in) die("cannot read " + a[2]);
        const std::string text = tool::read_all(in);
        auto kit = must(owner::kit::Kit::parse(text));
        auto found = must(owner.import(kit));
        out = {{"path", found.path.to_string()}, {"found", paths(found.found)}, {"unreachable", paths(found.unreachable)}};
    } else if (cmd == "mint" && a.size() >= 5) {
        auto scope = proto::api::Scope::parse(a[3]);
        if (!scope) die("bad scope: " + a[3]);
        const std::vector<std::string> names(a.begin() + 5, a.end());
        auto env = must(owner.environment(path_of(a[2])));
        auto minted = must(env.mint(*scope, std::stoull(a[4]), names));
        owner.remember(env.vault);
        must(owner.save());
        out = {{"token", std::string(minted.token.str())},
               {"token_id", minted.token_id.to_hex()},
               {"expires_at", minted.expires_at}};
    } else if (cmd == "tokens" && a.size() == 3) {
        auto env = must(owner.environment(path_of(a[2])));
        Json list = Json::array();
        for (const auto& t : must(env.tokens())) {
            Json item = {{"token_id", t.token_id.to_hex()}, {"scope", t.scope.to_string()}, {"allow_list", nullptr}};
            if (t.allow_list) item["allow_list"] = *t.allow_list;
            list.push_back(item);
        }
        out = {{"tokens", list}};
    } else {
        die("unknown command or wrong arguments: " + cmd);
    }
    std::cout << out.dump() << "\n";
    return 0;
}
