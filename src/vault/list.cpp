// Listing the records of a kind, the history of one name and, from it, a name's current state.
#include <algorithm>
#include <set>

#include "util/parallel.hpp"
#include "vault/handle.hpp"
#include "vault/detail.hpp"

namespace zv::vault {

namespace {

using proto::api::ErrorCode;
using proto::integrity::IntegrityError;

// Threads that check a page of listed records: each takes a share of eight or more, whose
// signature checks take far longer than starting a thread.
std::size_t checking_threads(std::size_t items) { return std::min<std::size_t>(8, items / 8); }

}  // namespace

error::Error Handle::unexpected_reply(const proto::api::PagingError& e) const {
    return error::Error::Other{label_ + ": " + client::api::ApiError{client::api::ApiError::Unexpected{e.message}}.to_string()};
}

std::expected<std::vector<vault::Entry>, error::Error> Handle::list() const { return list_kind(view(), RecordKind::Secret); }

std::expected<std::vector<vault::Entry>, error::Error> Handle::list_configs() const {
    return list_kind(view(), RecordKind::Config);
}

// The view comes from the caller, so one snapshot of descriptor and name key serves the whole
// listing, and all_versions can go on using that same snapshot for its later calls. A fault on any
// page fails the listing as a whole; no partial result is returned.
std::expected<std::vector<vault::Entry>, error::Error> Handle::list_kind(const ViewPtr& view, RecordKind kind) const {
    const auto& d = view->descriptor;
    const keys::name_key::NameContext names{d.vault_id, d.generation, kind};
    std::vector<vault::Entry> items;
    for (int attempt = 1;; ++attempt) {
        // A repeated attempt starts from nothing: entries, cursor and seen names are all fresh, or
        // the second pass would add its entries to those of the first.
        items.clear();
        // A hostile server could send cursors that never move forward; those are refused.
        proto::api::ListingCursor cursor;
        // Copied before the first request, so replies are held to what was known when they were
        // asked for. With 5 known here and the pin raised to 7 meanwhile, version 4 is a rollback
        // error, while version 6 only marks the listing stale.
        const auto known = pinned_all(kind);
        // Each name once: a second entry would be an older version the server passes off as current.
        std::set<proto::ids::NameHmac> seen;
        bool stale = false;
        while (true) {
            auto page = api_.list(auth(), kind, cursor.after());
            if (!page) return std::unexpected(api_error(page.error()));
            notice(page->expires_at);
            const auto& listed = page->value.items;
            // The signatures and names of a page are checked on a few threads at once; what they
            // found is taken in the server's order below, so the first fault is reported as before.
            std::vector<std::optional<std::expected<std::string, seal::SealError>>> opened(listed.size());
            // Each call writes only its own slot of `opened`, so the slots need no lock. A page of
            // 40 records gives min(8, 40 / 8) = 5 threads, one of 100 reaches the cap of 8.
            const auto failed = util::parallel::run_in_order(listed.size(), checking_threads(listed.size()), [&](std::size_t i) {
                const auto& item = listed[i];
                if (auto ok = seal::record::verify_listed(d, kind, item); !ok) {
                    opened[i] = std::unexpected(ok.error());
                } else if (auto name = view->bundle.name_key().open_name(names, item.name_hmac, item.name_ct.view())) {
                    opened[i] = std::move(*name);
                } else {
                    opened[i] = std::unexpected(seal::SealError(name.error()));
                }
                return opened[i]->has_value();
            });
            // The failing slot is included so that its error gets reported; slots after it may be
            // unfilled and must not be read. A failure at index 12 leaves 13 slots to take in, 0
            // to 12.
            const std::size_t checked = failed ? *failed + 1 : listed.size();
            for (std::size_t i = 0; i < checked; ++i) {
                const auto& item = listed[i];
                auto& name = *opened[i];
                if (!name)
                    return std::unexpected(seal::to_error(
                        name.error(), label_ + ": " + record_words(*view, kind, item.name_hmac, item.name_ct.view())));
                if (!seen.insert(item.name_hmac).second)
                    return std::unexpected(error::Error::Integrity{
                        error::IntegrityFailure::BindingMismatch{"listing"},
                        label_ + ": " + std::string(kind_word(kind)) + " " + *name +
                            ": integrity check failed: the listing holds this name twice"});
                // Pins are touched only here, after the signature check, because check_reply
                // raises the pin to the version it accepts and later replies are measured against
                // it. A name without a pin counts as 0, which lets any version through.
                const auto pin = known.find(item.name_hmac);
                auto fresh = check_reply(kind, item.name_hmac, item.version, pin == known.end() ? 0 : pin->second);
                if (!fresh) return std::unexpected(fresh.error());
                stale = stale || !*fresh;
                items.push_back(vault::Entry{std::move(*name), item.version, item.written_at, item.size, item.tombstone, item.name_hmac});
            }
            auto more = cursor.advance(page->value.next_cursor);
            if (!more) return std::unexpected(unexpected_reply(more.error()));
            if (!*more) break;
        }
        // Behind a pin another thread raised meanwhile: list again rather than show older versions.
        if (!stale || attempt == k_read_attempts) break;
    }
    std::stable_sort(items.begin(), items.end(), [](const vault::Entry& a, const vault::Entry& b) { return a.name < b.name; });
    return items;
}

std::expected<std::vector<proto::api::VersionMeta>, error::Error> Handle::versions(RecordKind kind,
                                                                                 std::string_view name) const {
    return versions_kind(view(), kind, name);
}

// Checks each entry from the hashes it carries, so no ciphertext is fetched or decrypted. The
// entries keep the server's order, which callers must not take as ascending; current_kind looks
// for the highest version itself.
std::expected<std::vector<proto::api::VersionMeta>, error::Error> Handle::versions_kind(const ViewPtr& view,
                                                                                      RecordKind kind,
                                                                                      std::string_view name) const {
    const auto& d = view->descriptor;
    const auto index = view->bundle.name_key().index(kind, crypto::as_bytes(name));
    auto reply = api_.versions(auth(), kind, index);
    if (!reply) {
        if (reply.error().is(ErrorCode::NotFound)) {
            // An unknown name gives an empty history and no error, but moved_on is asked first and
            // its error goes to the caller instead. From an empty history, current_kind uses the
            // pin to tell an absent name from a lost one.
            if (auto moved = moved_on(d.generation); !moved) return std::unexpected(moved.error());
            return std::vector<proto::api::VersionMeta>{};
        }
        return std::unexpected(api_error(reply.error()));
    }
    notice(reply->expires_at);
    const auto& writer = kind == RecordKind::Secret ? d.secret_writer_pub : d.config_writer_pub;
    for (const auto& entry : reply->value.versions) {
        std::optional<seal::SealError> fault;
        // Tested ahead of the signature because the writer key belongs to this descriptor's
        // generation; an entry from another one is reported as a generation fault and not as a bad
        // signature.
        if (entry.generation != d.generation) {
            fault = seal::SealError::Generation{d.generation, entry.generation};
        } else {
            proto::record::RecordContext context;
            context.vault_id = d.vault_id;
            context.generation = d.generation;
            context.kind = kind;
            // The index that was asked for goes into the signed context, not one taken from the
            // reply, so an entry signed for another name does not verify.
            context.name_hmac = index;
            context.version = entry.version;
            context.written_at = entry.written_at;
            context.deleted = entry.tombstone;
            context.value_hash = entry.value_ct_hash.bytes();
            context.name_hash = entry.name_ct_hash.bytes();
            if (auto ok = context.verify(writer, entry.sig); !ok) fault = seal::SealError(ok.error());
        }
        if (fault)
            return std::unexpected(seal::to_error(*fault, label_ + ": version " + std::to_string(entry.version) + " of " +
                                                              std::string(kind_word(kind)) + " " + std::string(name)));
    }
    return std::move(reply->value.versions);
}

// Costs one request per name and one per version on top of the listing: 3 names with 4 versions
// each take 3 + 12 = 15 more. The first error ends the walk and drops what was gathered.
std::expected<std::vector<proto::api::SecretVersion>, error::Error> Handle::all_versions(const ViewPtr& view,
                                                                                       RecordKind kind) const {
    auto items = list_kind(view, kind);
    if (!items) return std::unexpected(std::move(items.error()));
    std::vector<proto::api::SecretVersion> out;
    for (const auto& item : *items) {
        auto history = versions_kind(view, kind, item.name);
        if (!history) return std::unexpected(std::move(history.error()));
        for (const auto& entry : *history) {
            // With a version given, fetch compares just the index and the version number. Whoever
            // takes these records has to open them before believing their contents.
            auto record = fetch(view, kind, item.name, entry.version);
            if (!record) return std::unexpected(std::move(record.error()));
            out.push_back(std::move(*record));
        }
    }
    return out;
}

std::expected<Handle::Pre, error::Error> Handle::current_kind(RecordKind kind, std::string_view name) const {
    const ViewPtr snapshot = view();
    const auto index = snapshot->bundle.name_key().index(kind, crypto::as_bytes(name));
    const std::uint64_t known = pinned(kind, index);
    auto history = versions_kind(snapshot, kind, name);
    if (!history) return std::unexpected(std::move(history.error()));
    // The order of the history is the server's word; each entry's version is signed. The newest
    // is the one a write goes over, and it may not be below what this handle saw.
    const auto newest = std::max_element(history->begin(), history->end(),
                                         [](const auto& a, const auto& b) { return a.version < b.version; });
    // max_element gives end() for an empty history. That means an absent name if nothing was
    // pinned; with version 3 pinned it is a rollback from 3 to 0, since a deleted name would still
    // show its tombstone.
    if (newest == history->end()) {
        if (known == 0) return Pre::absent();
        return std::unexpected(error::Error::integrity(label_, IntegrityError::VersionRollback{known, 0}));
    }
    auto fresh = check_reply(kind, index, newest->version, known);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // A deletion keeps its version number: a name deleted at version 7 gives deleted(7), not
    // absent, so the caller still learns which version a write goes over.
    return newest->tombstone ? Pre::deleted(newest->version) : Pre::live(newest->version);
}

std::expected<Handle::Pre, error::Error> Handle::current(std::string_view name) const {
    return current_kind(RecordKind::Secret, name);
}

std::expected<Handle::Pre, error::Error> Handle::config_current(std::string_view name) const {
    return current_kind(RecordKind::Config, name);
}

}  // namespace zv::vault
