// Copying every record history of one vault into another, re-sealed with the target's keys. The
// copy resumes where the target's histories stop, so a second run writes only what is missing.
#include "vault/handle.hpp"

namespace zv::vault {

namespace {

error::Error needs_every_key(const std::string& label) {
    return error::Error::Forbidden{label + ": this needs every key of the vault (the owner, or an admin token)"};
}

// The versions to copy: the history, less the tombstones before the first live version.
std::vector<const proto::api::VersionMeta*> copy_list(const std::vector<proto::api::VersionMeta>& history) {
    std::vector<const proto::api::VersionMeta*> out;
    bool live_seen = false;
    for (const auto& entry : history) {
        live_seen = live_seen || !entry.tombstone;
        if (live_seen) out.push_back(&entry);
    }
    return out;
}

}  // namespace

std::expected<std::uint64_t, error::Error> Handle::copy_from(const Handle& source, std::string_view skip) const {
    const ViewPtr target_view = view();
    const ViewPtr source_view = source.view();
    if (target_view->bundle.kind() != keys::bundle::BundleKind::Full) return std::unexpected(needs_every_key(label_));
    if (source_view->bundle.kind() != keys::bundle::BundleKind::Full)
        return std::unexpected(needs_every_key(source.label()));

    std::uint64_t count = 0;
    for (const RecordKind kind : {RecordKind::Secret, RecordKind::Config}) {
        auto items = source.list_kind(source_view, kind);
        if (!items) return std::unexpected(std::move(items.error()));
        for (const auto& item : *items) {
            if (kind == RecordKind::Secret && !skip.empty() && std::string_view(item.name).starts_with(skip)) continue;
            auto history = source.versions_kind(source_view, kind, item.name);
            if (!history) return std::unexpected(std::move(history.error()));
            const auto versions = copy_list(*history);
            auto written = versions_kind(target_view, kind, item.name);
            if (!written) return std::unexpected(std::move(written.error()));
            if (written->size() >= versions.size()) continue;
            Pre expected = Pre::absent();
            if (!written->empty())
                expected = written->back().tombstone ? Pre::deleted(written->back().version)
                                                      : Pre::live(written->back().version);
            for (std::size_t i = written->size(); i < versions.size(); ++i) {
                auto record = source.fetch(source_view, kind, item.name, versions[i]->version);
                if (!record) return std::unexpected(std::move(record.error()));
                auto opened = source.open_record(source_view, kind, *record);
                if (!opened) return std::unexpected(std::move(opened.error()));
                // The plaintext is wiped when `opened` goes out of scope.
                auto version = opened->value ? write_value(target_view, kind, item.name, opened->format,
                                                           opened->value->view(), expected, opened->written_at)
                                             : write_tombstone(target_view, kind, item.name, expected,
                                                               opened->written_at);
                if (!version) return std::unexpected(std::move(version.error()));
                expected = opened->value ? Pre::live(*version) : Pre::deleted(*version);
                ++count;
            }
        }
    }
    return count;
}

}  // namespace zv::vault
