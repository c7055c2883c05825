// Drives the local state files from Python tests: models in and out as JSON, and writers that
// run in several processes at once.
//   config-from-json | state-from-json        JSON model on stdin, TOML text on stdout
//   config-to-json   | state-to-json          TOML text on stdin, JSON model on stdout
//   hammer-state DIR TAG N                    load once, then N times: add entries, save
//   hammer-creds FILE TAG N                   N sets of distinct entries in a credentials file
// A refusal goes to stderr with exit status 1; a misuse exits with 2.
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "keystore/backends.hpp"
#include "state/state.hpp"
#include "state/toml.hpp"
#include "tool_io.hpp"

using namespace zv;
using Json = nlohmann::ordered_json;
using tool::die;

namespace {

std::string input() { return tool::read_all(std::cin); }

// Ends the tool with status 2 on text the type does not accept. Since die never returns, the
// dereference below is reached only with a value.
template <class T>
T hex(const Json& j) {
    auto v = T::from_hex(j.get<std::string>());
    if (!v) die("bad hex: " + j.get<std::string>());
    return *v;
}

// Only "server" is required; a project without it throws a JSON exception, which main reports as
// bad json. Missing "held" and "tree" become empty, and a missing "sealed" becomes false.
std::map<std::string, state::ProjectState> projects_from(const Json& j) {
    std::map<std::string, state::ProjectState> out;
    for (const auto& [name, p] : j.items()) {
        state::ProjectState project;
        project.server = p.at("server").get<std::string>();
        project.held = p.value("held", std::vector<std::string>{});
        // Kept in a named variable because items() refers to the object it is called on, and a
        // temporary could be gone before the loop ends.
        const Json tree = p.value("tree", Json::object());
        for (const auto& [key, node] : tree.items())
            project.tree[key] = state::TreeNode{hex<proto::ids::VaultId>(node.at("vault_id")), node.value("sealed", false)};
        out[name] = std::move(project);
    }
    return out;
}

// Writes every field, also empty lists and a false "sealed", so the tests see the defaults spelled
// out. Starting from an object makes an empty map print as {} and not as null.
Json projects_to(const std::map<std::string, state::ProjectState>& projects) {
    Json out = Json::object();
    for (const auto& [name, p] : projects) {
        Json tree = Json::object();
        for (const auto& [key, node] : p.tree) tree[key] = {{"vault_id", node.vault_id.to_hex()}, {"sealed", node.sealed}};
        out[name] = {{"server", p.server}, {"held", p.held}, {"tree", tree}};
    }
    return out;
}

// Inverts state::word by trying the steps one by one, so the words themselves are spelled in one
// place only.
state::RekeyStep step_from(const std::string& w) {
    // The bound is the highest step value tried. A step numbered above 4 would be reported as a
    // bad step until this loop covers it.
    for (int i = 0; i <= 4; ++i)
        if (state::word(static_cast<state::RekeyStep>(i)) == w) return static_cast<state::RekeyStep>(i);
    die("bad step: " + w);
}

// Each top-level section may be missing and then stays empty, which lets a test write only the
// part it is about. Inside a section the needed fields are read with at, so leaving one out is an
// error.
state::StateFile state_from(const Json& j) {
    state::StateFile s;
    // These copies have names for the same reason as the tree in projects_from: the loops below
    // walk them through items().
    const Json touched = j.value("touched", Json::object()), audit = j.value("audit", Json::object());
    const Json no_expiry = j.value("no_expiry", Json::array()), all_pins = j.value("pins", Json::object());
    for (const auto& [k, v] : touched.items()) s.touched[k] = v.get<std::int64_t>();
    for (const auto& [k, v] : audit.items())
        s.audit[k] = proto::audit::ChainHead{v.at("seq").get<std::uint64_t>(), hex<proto::ids::Hash32>(v.at("hash"))};
    for (const auto& v : no_expiry) s.no_expiry.insert(v.get<std::string>());
    for (const auto& [k, v] : all_pins.items()) {
        vault::Pins pins;
        if (v.contains("descriptor"))
            pins.descriptor = vault::DescriptorPin{v["descriptor"].at("generation").get<std::uint32_t>(),
                                                   hex<proto::ids::Hash32>(v["descriptor"].at("hash"))};
        // Pairs each JSON key with a pointer to the map it fills, so one loop body serves both
        // kinds. The pointers lead into pins, so the maps are filled before pins is moved into the
        // result.
        for (const auto& [which, map] : {std::pair{"secrets", &pins.secrets}, std::pair{"configs", &pins.configs}}) {
            const Json versions = v.value(which, Json::object());
            // The index is an object key and arrives as a plain string; it is wrapped in a Json
            // value because the hex helper takes one.
            for (const auto& [index, version] : versions.items())
                (*map)[hex<proto::ids::NameHmac>(Json(index))] = version.get<std::uint64_t>();
        }
        s.pins[k] = std::move(pins);
    }
    // Without this key no plan is set, which differs from a plan with empty lists. Within a plan
    // only "remint" and "linked" may be left out.
    if (j.contains("rekey")) {
        const auto& r = j["rekey"];
        state::RekeyPlan plan;
        plan.path = r.at("path").get<std::string>();
        plan.kit = r.at("kit").get<std::string>();
        plan.nodes = r.at("nodes").get<std::vector<std::string>>();
        for (const auto& id : r.at("old_ids")) plan.old_ids.push_back(hex<proto::ids::VaultId>(id));
        for (const auto& id : r.at("new_ids")) plan.new_ids.push_back(hex<proto::ids::VaultId>(id));
        plan.remint = r.value("remint", std::vector<std::string>{});
        plan.step = step_from(r.at("step").get<std::string>());
        plan.linked = r.value("linked", false);
        s.rekey = std::move(plan);
    }
    return s;
}

// The reverse of state_from. The first four sections are always present, even when empty; "rekey"
// and a pin's "descriptor" appear only when set. The ordered JSON type keeps the keys in the order
// of the assignments here.
Json state_to(const state::StateFile& s) {
    Json out = Json::object();
    out["touched"] = Json::object();
    for (const auto& [k, v] : s.touched) out["touched"][k] = v;
    out["audit"] = Json::object();
    for (const auto& [k, v] : s.audit) out["audit"][k] = {{"seq", v.seq}, {"hash", v.hash.to_hex()}};
    out["no_expiry"] = std::vector<std::string>(s.no_expiry.begin(), s.no_expiry.end());
    out["pins"] = Json::object();
    for (const auto& [k, v] : s.pins) {
        Json pins = Json::object();
        if (v.descriptor)
            pins["descriptor"] = {{"generation", v.descriptor->generation}, {"hash", v.descriptor->hash.to_hex()}};
        // The same pairing as in state_from, here with pointers to constant maps. Both keys are
        // written for each vault, with {} for a map that has no entries.
        for (const auto& [which, map] : {std::pair{"secrets", &v.secrets}, std::pair{"configs", &v.configs}}) {
            pins[which] = Json::object();
            for (const auto& [index, version] : *map) pins[which][index.to_hex()] = version;
        }
        out["pins"][k] = pins;
    }
    if (s.rekey) {
        const auto& r = *s.rekey;
        // The ids are turned into hexadecimal first, since the model carries them as text that
        // state_from can read back.
        std::vector<std::string> old_ids, new_ids;
        for (const auto& id : r.old_ids) old_ids.push_back(id.to_hex());
        for (const auto& id : r.new_ids) new_ids.push_back(id.to_hex());
        out["rekey"] = {{"path", r.path},     {"kit", r.kit.string()},  {"nodes", r.nodes},
                        {"old_ids", old_ids}, {"new_ids", new_ids},    {"remint", r.remint},
                        {"step", std::string(state::word(r.step))}, {"linked", r.linked}};
    }
    return out;
}

// Loads once and then saves the same growing state n times, so what other processes saved in the
// meantime is not in the state handed to save. The tag has to differ between processes: with tag
// "a" and n = 2 the keys are "a-0" and "a-1".
int hammer_state(const std::string& dir, const std::string& tag, int n) {
    state::FileStateStore store(dir);
    auto loaded = store.load();
    if (!loaded) die(loaded.error().message(), 1);
    state::LocalState s = std::move(*loaded);
    for (int i = 0; i < n; ++i) {
        const std::string key = tag + "-" + std::to_string(i);
        s.touched[key] = i;
        // The project is held under its own key and has an empty tree; the server carries the tag,
        // so a test can tell which writer an entry came from.
        s.projects[key] = state::ProjectState{"https://" + tag, {key}, {}};
        // The first refused save ends the process with status 1; later rounds are not tried.
        if (auto saved = store.save(s); !saved) die(saved.error().message(), 1);
    }
    return 0;
}

// Each round sets one entry of its own. Tag "a" gives the paths "a/e0", "a/e1" and so on, with the
// values "zvk1_a0", "zvk1_a1".
int hammer_creds(const std::string& file, const std::string& tag, int n) {
    const keystore::CredentialsFile store(file);
    for (int i = 0; i < n; ++i) {
        // The tag becomes the first part of an environment path, so it has to be valid there;
        // otherwise this counts as misuse and exits with 2.
        const auto path = proto::path::EnvPath::parse(tag + "/e" + std::to_string(i));
        if (!path) die("bad tag");
        if (auto r = store.set(keystore::KeyName::Node{*path}, "zvk1_" + tag + std::to_string(i)); !r)
            die(r.error().message(), 1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: state_tool COMMAND ...");
    const std::string cmd = argv[1];
    try {
        if (cmd == "config-from-json") {
            const auto j = Json::parse(input());
            state::ConfigFile c;
            // A null version is treated like a missing one. config-to-json prints null when there
            // is no version, so its output can be fed straight back in.
            if (j.contains("version") && !j["version"].is_null()) c.version = j["version"].get<std::uint32_t>();
            c.projects = projects_from(j.value("projects", Json::object()));
            auto text = state::write_config(c);
            if (!text) die(text.error().message, 1);
            // Nothing is added to the text, not even a line feed, so the test gets exactly what
            // the writer made.
            std::cout << *text;
        } else if (cmd == "state-from-json") {
            auto text = state::write_state(state_from(Json::parse(input())));
            if (!text) die(text.error().message, 1);
            std::cout << *text;
        } else if (cmd == "config-to-json") {
            // The text is kept after reading because render_fault needs it together with the
            // fault.
            const std::string text = input();
            auto c = state::read_config(text);
            if (!c) die(state::render_fault(text, c.error()), 1);
            Json out = {{"version", c->version ? Json(*c->version) : Json(nullptr)}, {"projects", projects_to(c->projects)}};
            std::cout << out.dump();
        } else if (cmd == "state-to-json") {
            const std::string text = input();
            auto s = state::read_state(text);
            if (!s) die(state::render_fault(text, s.error()), 1);
            std::cout << state_to(*s).dump();
        } else if (cmd == "hammer-state" && argc == 5) {
            return hammer_state(argv[2], argv[3], std::atoi(argv[4]));
        } else if (cmd == "hammer-creds" && argc == 5) {
            return hammer_creds(argv[2], argv[3], std::atoi(argv[4]));
        } else {
            // A hammer command with the wrong number of arguments ends here too, since its branch
            // also tests argc.
            die("unknown command: " + cmd);
        }
    } catch (const nlohmann::json::exception& e) {
        // Covers text that does not parse, missing keys and values of the wrong type, in any of
        // the commands. It exits with 2, the default status of die.
        die(std::string("bad json: ") + e.what());
    }
    return 0;
}
