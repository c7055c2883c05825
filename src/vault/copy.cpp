// Copying every record history of one vault into another, re-sealed with the target's keys. The
// copy is by identity: a version is carried when the target holds no twin of it (the same write
// time, deletion flag and content) after the last version it does hold, so a second run writes
// only what is missing, and a version pruned from either side is neither lost nor carried twice.
#include <algorithm>
#include <array>
#include <map>

#include "crypto/sodium.hpp"
#include "vault/handle.hpp"

namespace zv::vault {

namespace {

using proto::api::VersionMeta;
using Digest = std::array<std::uint8_t, 32>;

error::Error needs_every_key(const std::string& label) {
    return error::Error::Forbidden{label + ": this needs every key of the vault (the owner, or an admin token)"};
}

// The versions to copy: the history, less the tombstones before the first live version.
std::vector<VersionMeta> copy_list(const std::vector<VersionMeta>& history) {
    std::vector<VersionMeta> out;
    bool live_seen = false;
    for (const auto& entry : history) {
        live_seen = live_seen || !entry.tombstone;
        if (live_seen) out.push_back(entry);
    }
    return out;
}

// The server says who wrote each version; a word this client does not know is no owner's.
bool by_owner(const VersionMeta& meta) {
    const auto* actor = meta.written_by.get();
    return actor != nullptr && actor->is_owner();
}

}  // namespace

std::expected<Copied, error::Error> Handle::copy_from(const Handle& source, std::string_view skip, Carry carry) const {
    const ViewPtr target_view = view();
    const ViewPtr source_view = source.view();
    if (target_view->bundle.kind() != keys::bundle::BundleKind::Full) return std::unexpected(needs_every_key(label_));
    if (source_view->bundle.kind() != keys::bundle::BundleKind::Full)
        return std::unexpected(needs_every_key(source.label()));

    Copied out;
    for (const RecordKind kind : {RecordKind::Secret, RecordKind::Config}) {
        auto items = source.list_kind(source_view, kind);
        if (!items) return std::unexpected(std::move(items.error()));
        for (const auto& item : *items) {
            if (kind == RecordKind::Secret && !skip.empty() && std::string_view(item.name).starts_with(skip)) continue;
            auto history = source.versions_kind(source_view, kind, item.name);
            if (!history) return std::unexpected(std::move(history.error()));
            const auto versions = copy_list(*history);
            if (versions.empty()) continue;
            auto written = versions_kind(target_view, kind, item.name);
            if (!written) return std::unexpected(std::move(written.error()));

            // Contents are compared by digest, each version opened at most once; the keys differ,
            // so the ciphertexts of twins do too.
            std::map<std::uint64_t, Digest> source_digests;
            std::map<std::uint64_t, Digest> target_digests;
            auto digest = [&](const Handle& h, const ViewPtr& v, std::map<std::uint64_t, Digest>& seen,
                              std::uint64_t version) -> std::expected<Digest, error::Error> {
                if (auto it = seen.find(version); it != seen.end()) return it->second;
                auto record = h.fetch(v, kind, item.name, version);
                if (!record) return std::unexpected(std::move(record.error()));
                auto opened = h.open_record(v, kind, *record);
                if (!opened) return std::unexpected(std::move(opened.error()));
                crypto::Sha256 hash;
                const std::array<std::uint8_t, 1> format{
                    static_cast<std::uint8_t>(opened->format ? static_cast<int>(*opened->format) + 1 : 0)};
                hash.update(format);
                if (opened->value) hash.update(opened->value->view());
                return seen.emplace(version, hash.finish()).first->second;
            };
            auto twins = [&](const VersionMeta& from, const VersionMeta& to) -> std::expected<bool, error::Error> {
                if (from.written_at != to.written_at || from.tombstone != to.tombstone) return false;
                if (from.tombstone) return true;
                auto a = digest(source, source_view, source_digests, from.version);
                if (!a) return std::unexpected(std::move(a.error()));
                auto b = digest(*this, target_view, target_digests, to.version);
                if (!b) return std::unexpected(std::move(b.error()));
                return *a == *b;
            };
            auto held = [&](const VersionMeta& from) -> std::expected<bool, error::Error> {
                for (const auto& to : *written) {
                    auto same = twins(from, to);
                    if (!same || *same) return same;
                }
                return false;
            };

            // From the newest back to the last version the target holds: only those after it may
            // be missing. A token's version never marks that place when only the owner's are
            // carried, so no write of a token's can hide an owner's write after it.
            std::vector<bool> present(versions.size(), false);
            std::size_t start = 0;
            for (std::size_t i = versions.size(); i-- > 0;) {
                auto there = held(versions[i]);
                if (!there) return std::unexpected(std::move(there.error()));
                present[i] = *there;
                if (*there && (carry == Carry::Everything || by_owner(versions[i]))) {
                    start = i + 1;
                    break;
                }
            }
            bool missing = false;
            for (std::size_t i = start; i < versions.size(); ++i) missing = missing || !present[i];
            if (!missing) continue;

            // The target's newest version, when it is a write of its own (no twin in the source):
            // what the source holds from before it is older and stays out.
            std::optional<std::int64_t> own_newest;
            if (!written->empty()) {
                bool copied = false;
                for (const auto& from : versions) {
                    auto same = twins(from, written->back());
                    if (!same) return std::unexpected(std::move(same.error()));
                    if ((copied = *same)) break;
                }
                if (!copied) own_newest = written->back().written_at;
            }
            Pre expected = Pre::absent();
            if (!written->empty())
                expected = written->back().tombstone ? Pre::deleted(written->back().version)
                                                      : Pre::live(written->back().version);
            bool noted = false;
            for (std::size_t i = start; i < versions.size(); ++i) {
                if (present[i]) continue;
                const VersionMeta& meta = versions[i];
                if (own_newest && *own_newest >= meta.written_at) continue;
                if (carry == Carry::OwnerWrites && !by_owner(meta)) {
                    if (!noted) out.left_behind.emplace_back(kind, item.name);
                    noted = true;
                    continue;
                }
                // Nothing stands to be deleted once a token's version before it stayed behind.
                if (meta.tombstone && !std::holds_alternative<Pre::Live>(expected.value)) continue;
                auto record = source.fetch(source_view, kind, item.name, meta.version);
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
                own_newest.reset();
                ++out.versions;
            }
        }
    }
    return out;
}

}  // namespace zv::vault
