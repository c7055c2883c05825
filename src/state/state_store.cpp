// Loading and saving the local state: the two files, their private atomic writes, and the lock
// and merge that keep two processes from losing each other's entries.
#include <algorithm>
#include <system_error>

#include "platform/files.hpp"
#include "state/state.hpp"
#include "state/toml.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zv::state {

namespace fs = std::filesystem;
namespace files = platform::files;
using state::StoreError;

namespace {

constexpr std::string_view k_reading = "reading {}: {}";
constexpr std::string_view k_writing = "writing {}: {}";
constexpr std::string_view k_state_empty =
    "{}: the file is empty, so the rollback pins and audit heads it kept are lost; restore it from a backup, or "
    "delete it to go on without them";
constexpr std::string_view k_wrong_version = "{} is local state format {}, which this build does not read (it reads {})";

StoreError io_error(std::string_view verb, const fs::path& path, std::error_code error) {
    return StoreError::with_source(std::string(verb) + " " + path.string() + ": " + util::text::os_error(error),
                                   state::io_cause(error));
}

// The file's text; none when it does not exist.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> read_text(const fs::path& path) {
    auto bytes = files::read_file(path);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(io_error("reading", path, bytes.error()));
    }
    std::string text(bytes->str());
    if (!util::text::is_utf8(text))
        return std::unexpected(StoreError::with_source(util::text::fill(k_reading, {path.string(), util::text::k_file_not_utf8}),
                                                       std::make_shared<error::TextCause>(std::string(util::text::k_file_not_utf8))));
    return text;
}

// A file that does not parse, or holds what it may not: one line that points at the spot.
StoreError malformed(const fs::path& path, const std::string& report) {
    return StoreError::with_source(one_line(path.string(), report), std::make_shared<error::TextCause>(report));
}

StoreError writing(const fs::path& path, const std::string& message) {
    return StoreError::with_source(util::text::fill(k_writing, {path.string(), message}),
                                   std::make_shared<error::TextCause>(message));
}

// ---------------------------------------------------------------------------------------------
// Merging: each side's changes are judged against the state it last read.

// Entries `ours` added, changed or removed since `base` are applied to `theirs`; `merge_value`
// decides an entry both sides hold.
template <class Map, class F>
Map merge_map(const Map& base, const Map& ours, const Map& theirs, F merge_value) {
    Map out = theirs;
    auto visit = [&](const auto& key) {
        const auto b = base.find(key);
        const auto o = ours.find(key);
        const bool in_base = b != base.end(), in_ours = o != ours.end();
        if (in_base == in_ours && (!in_base || b->second == o->second)) return;
        if (!in_ours) {
            out.erase(key);
            return;
        }
        const auto t = theirs.find(key);
        if (in_base && t != theirs.end())
            out.insert_or_assign(key, merge_value(b->second, o->second, t->second));
        else
            out.insert_or_assign(key, o->second);
    };
    for (const auto& [key, value] : base) visit(key);
    for (const auto& [key, value] : ours)
        if (!base.contains(key)) visit(key);
    return out;
}

template <class V>
V take_ours(const V&, const V& ours, const V&) {
    return ours;
}

template <class Set>
Set merge_set(const Set& base, const Set& ours, const Set& theirs) {
    Set out = theirs;
    for (const auto& v : base)
        if (!ours.contains(v)) out.erase(v);
    for (const auto& v : ours)
        if (!base.contains(v)) out.insert(v);
    return out;
}

// Held paths keep their list order: theirs, less what this side dropped, then what it added.
std::vector<std::string> merge_list(const std::vector<std::string>& base, const std::vector<std::string>& ours,
                                    const std::vector<std::string>& theirs) {
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    std::vector<std::string> out;
    for (const auto& s : theirs)
        if (!(has(base, s) && !has(ours, s))) out.push_back(s);
    for (const auto& s : ours)
        if (!has(base, s) && !has(out, s)) out.push_back(s);
    return out;
}

ProjectState merge_project(const ProjectState& base, const ProjectState& ours, const ProjectState& theirs) {
    ProjectState out;
    out.server = ours.server != base.server ? ours.server : theirs.server;
    out.held = merge_list(base.held, ours.held, theirs.held);
    out.tree = merge_map(base.tree, ours.tree, theirs.tree, take_ours<TreeNode>);
    return out;
}

}  // namespace

LocalState merge(const LocalState& base, const LocalState& ours, const LocalState& theirs) {
    LocalState out;
    out.projects = merge_map(base.projects, ours.projects, theirs.projects, merge_project);
    out.touched = merge_map(base.touched, ours.touched, theirs.touched,
                            [](std::int64_t, std::int64_t o, std::int64_t t) { return std::max(o, t); });
    out.audit = merge_map(base.audit, ours.audit, theirs.audit, take_ours<proto::audit::ChainHead>);
    out.no_expiry = merge_set(base.no_expiry, ours.no_expiry, theirs.no_expiry);
    out.pins = merge_map(base.pins, ours.pins, theirs.pins, take_ours<vault::Pins>);
    out.rekey = ours.rekey != base.rekey ? ours.rekey : theirs.rekey;
    return out;
}

[[nodiscard]] std::expected<void, StoreError> write_private(const fs::path& target, crypto::ByteView bytes) {
    auto written = files::write_atomic(target, bytes);
    if (written) return {};
    const auto& f = written.error();
    const bool creating = f.step == files::Step::create_dir || f.step == files::Step::create_temp;
    return std::unexpected(io_error(creating ? "creating" : "writing", f.path, f.error));
}

std::expected<LocalState, StoreError> FileStateStore::read_files() const {
    LocalState state;
    const fs::path config_file = config_path();
    auto config_text = read_text(config_file);
    if (!config_text) return std::unexpected(config_text.error());
    if (*config_text) {
        auto config = read_config(**config_text);
        if (!config) return std::unexpected(malformed(config_file, render_fault(**config_text, config.error())));
        if (config->version && *config->version != k_format_version)
            return std::unexpected(StoreError(util::text::fill(k_wrong_version, {config_file.string(),
                                                                           std::to_string(*config->version),
                                                                           std::to_string(k_format_version)})));
        state.projects = std::move(config->projects);
    }
    const fs::path state_file = state_path();
    auto state_text = read_text(state_file);
    if (!state_text) return std::unexpected(state_text.error());
    if (*state_text) {
        // Every save writes at least its first line, so an empty file was cut or cleared by
        // something else, and loading it would drop the pins without a word.
        if ((*state_text)->find_first_not_of(" \t\r\n") == std::string::npos)
            return std::unexpected(StoreError(util::text::fill(k_state_empty, {state_file.string()})));
        auto file = read_state(**state_text);
        if (!file) return std::unexpected(malformed(state_file, render_fault(**state_text, file.error())));
        state.touched = std::move(file->touched);
        state.audit = std::move(file->audit);
        state.no_expiry = std::move(file->no_expiry);
        state.pins = std::move(file->pins);
        state.rekey = std::move(file->rekey);
    }
    return state;
}

std::expected<void, StoreError> FileStateStore::write_files(const LocalState& state) const {
    const ConfigFile config{std::nullopt, state.projects};
    auto config_text = write_config(config);
    if (!config_text) return std::unexpected(writing(config_path(), config_text.error().message));
    const StateFile file{state.touched, state.audit, state.no_expiry, state.pins, state.rekey};
    auto state_text = write_state(file);
    if (!state_text) return std::unexpected(writing(state_path(), state_text.error().message));
    // Two files make one save: when the second cannot be written the first is put back, so a
    // refused save leaves both as they were.
    auto config_before = files::read_file(config_path());
    if (auto w = write_private(config_path(), crypto::as_bytes(*config_text)); !w) return w;
    auto w = write_private(state_path(), crypto::as_bytes(*state_text));
    if (!w) {
        if (config_before) {
            (void)files::write_atomic(config_path(), config_before->view());
        } else if (config_before.error() == std::errc::no_such_file_or_directory) {
            std::error_code ec;
            fs::remove(config_path(), ec);
        }
    }
    return w;
}

std::expected<LocalState, StoreError> FileStateStore::load() {
    std::lock_guard guard(mutex_);
    // Readers never create anything: without a lock file no writer is about.
    const auto lock = files::Lock::shared_if_present(lock_path());
    auto state = read_files();
    if (state) base_ = *state;
    return state;
}

std::expected<void, StoreError> FileStateStore::save(const LocalState& state) {
    std::lock_guard guard(mutex_);
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected(io_error("creating", dir_, ec));
    auto lock = files::Lock::exclusive(lock_path());
    if (!lock) return std::unexpected(io_error("locking", lock_path(), lock.error()));
    LocalState to_write = state;
    if (base_) {
        // Another process may have saved since this one read: keep its changes beside ours.
        auto theirs = read_files();
        if (!theirs) return std::unexpected(theirs.error());
        if (*theirs != *base_) to_write = merge(*base_, state, *theirs);
    }
    auto written = write_files(to_write);
    // The caller goes on from what it handed in, so its next changes are judged against that. A
    // failed save keeps the old base: merging the same changes again is harmless.
    if (written) base_ = state;
    return written;
}

}  // namespace zv::state
