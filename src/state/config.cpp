// config.toml: the owner's projects, each with its server, held paths and known tree.
#include "state/state.hpp"
#include "state/toml.hpp"

namespace zv::state {

namespace {

// The bool in a row is true for vault_id and false for sealed, whose default in TreeNode stands
// when its function does not run.
const Reader::Field<TreeNode> k_node_fields[] = {
    {"vault_id", true,
     [](Reader& r, const toml::node& v, TreeNode& n) -> std::expected<void, Fault> {
         // The id is parsed into a temporary and checked first, so a bad text leaves the node's
         // vault_id unchanged.
         auto id = r.hex<proto::ids::VaultId>(v);
         if (!id) return std::unexpected(id.error());
         n.vault_id = *id;
         return {};
     }},
    {"sealed", false,
     [](Reader& r, const toml::node& v, TreeNode& n) -> std::expected<void, Fault> {
         auto b = r.boolean(v);
         if (!b) return std::unexpected(b.error());
         n.sealed = *b;
         return {};
     }},
};

const Reader::Field<ProjectState> k_project_fields[] = {
    {"server", true,
     [](Reader& r, const toml::node& v, ProjectState& p) -> std::expected<void, Fault> {
         auto s = r.string(v);
         if (!s) return std::unexpected(s.error());
         p.server = std::move(*s);
         return {};
     }},
    {"held", false,
     [](Reader& r, const toml::node& v, ProjectState& p) -> std::expected<void, Fault> {
         // Clearing first makes the parsed list replace what the project held instead of adding to
         // it.
         p.held.clear();
         return r.seq(v, [&](const toml::node& e) -> std::expected<void, Fault> {
             auto s = r.string(e);
             if (!s) return std::unexpected(s.error());
             p.held.push_back(std::move(*s));
             return {};
         });
     }},
    {"tree", false,
     [](Reader& r, const toml::node& v, ProjectState& p) -> std::expected<void, Fault> {
         p.tree.clear();
         return r.map(v, [&](const toml::key& k, const toml::node& e) -> std::expected<void, Fault> {
             TreeNode node;
             // The node is new for each entry, so one without a sealed line gets false and not the
             // value of the entry before it.
             if (auto ok = r.record<TreeNode>(e, "TreeNode", k_node_fields, node); !ok) return ok;
             // The key is stored as text without parsing it as a path; ProjectState::descendants
             // later skips keys that do not parse.
             p.tree[std::string(k.str())] = node;
             return {};
         });
     }},
};

const Reader::Field<ConfigFile> k_config_fields[] = {
    {"version", false,
     [](Reader& r, const toml::node& v, ConfigFile& c) -> std::expected<void, Fault> {
         // The number is only stored here, and read_config returns it without comparing it with
         // k_format_version, so that comparison belongs to the caller.
         auto n = r.u32(v);
         if (!n) return std::unexpected(n.error());
         c.version = *n;
         return {};
     }},
    {"projects", false,
     [](Reader& r, const toml::node& v, ConfigFile& c) -> std::expected<void, Fault> {
         c.projects.clear();
         return r.map(v, [&](const toml::key& k, const toml::node& e) -> std::expected<void, Fault> {
             ProjectState project;
             if (auto ok = r.record<ProjectState>(e, "ProjectState", k_project_fields, project); !ok) return ok;
             c.projects[std::string(k.str())] = std::move(project);
             return {};
         });
     }},
};

// Appends one section: a blank line when something precedes it, then the header and its lines.
void section(std::string& out, const std::string& header, const std::string& body) {
    if (!out.empty()) out += "\n";
    out += header;
    out += body;
}

}  // namespace

[[nodiscard]] std::expected<ConfigFile, Fault> read_config(std::string_view text) {
    // Syntax faults end the read here, before any field is looked at. A fault in a field drops the
    // partly filled config, so a caller gets a whole one or none.
    auto root = parse_document(text);
    if (!root) return std::unexpected(std::move(root.error()));
    Reader reader;
    ConfigFile config;
    auto ok = reader.record<ConfigFile>(*root, "ConfigFile", k_config_fields, config);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return config;
}

[[nodiscard]] std::expected<std::string, WriteError> write_config(const ConfigFile& config) {
    std::string out;
    // The version must precede the first header, because TOML assigns a bare key after a header to
    // that header's table.
    if (config.version) out += "version = " + std::to_string(*config.version) + "\n";
    auto fail = [](const WriteError& e) { return std::unexpected(e); };
    // With version 1 and no projects the text is "version = 1", a blank line and "[projects]", so
    // the table is present even when empty.
    if (config.projects.empty()) {
        section(out, "[projects]\n", "");
        return out;
    }
    for (const auto& [name, project] : config.projects) {
        // All three texts are made before any is checked. If several fail, the error returned is
        // the header's, then the server's, then that of the held list.
        auto header = toml_header({"projects", name});
        auto server = toml_string(project.server);
        auto held = toml_string_array(project.held);
        if (!header) return fail(header.error());
        if (!server) return fail(server.error());
        if (!held) return fail(held.error());
        section(out, *header, "server = " + *server + "\nheld = " + *held + "\n");
        // A tree with nodes needs no header of its own, since the node headers below imply it;
        // only an empty one is written out.
        if (project.tree.empty()) {
            auto tree = toml_header({"projects", name, "tree"});
            if (!tree) return fail(tree.error());
            section(out, *tree, "");
        }
        for (const auto& [key, node] : project.tree) {
            // The whole path text is one segment of the header, so nodes at different depths are
            // sibling tables and their nesting shows only in the text.
            auto node_header = toml_header({"projects", name, "tree", key});
            if (!node_header) return fail(node_header.error());
            // Hexadecimal digits need no escaping, so the id is quoted by hand while the server
            // text goes through toml_string.
            section(out, *node_header,
                    "vault_id = \"" + node.vault_id.to_hex() + "\"\nsealed = " + (node.sealed ? "true" : "false") +
                        "\n");
        }
    }
    return out;
}

}  // namespace zv::state
