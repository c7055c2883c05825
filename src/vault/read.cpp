// Reading one record: the served record is checked (index, version, generation, deleted flag,
// signature, pin) before anything in it is believed, then opened.
#include "vault/handle.hpp"
#include "vault/detail.hpp"

namespace zv::vault {

namespace {

using proto::api::ErrorCode;
using proto::integrity::IntegrityError;

std::string record_context(const std::string& label, std::uint64_t version, const std::string& record) {
    return label + ": version " + std::to_string(version) + " of " + record;
}

error::Error no_secret_right(const std::string& label) {
    return error::Error::Forbidden{label + ": this credential can list names but cannot decrypt secrets"};
}

error::Error no_config_right(const std::string& label) {
    return error::Error::Forbidden{label + ": this credential cannot read configs"};
}

// The checks of a current version that need no key beyond the descriptor.
[[nodiscard]] std::expected<void, seal::SealError> check_current(const View& view, RecordKind kind,
                                                   const proto::api::SecretVersion& record) {
    const auto& d = view.descriptor;
    if (record.generation != d.generation) return std::unexpected(seal::SealError::Generation{d.generation, record.generation});
    // A tombstone must have no value and a live record must have one: a flag of true with a value,
    // or of false without one, is refused.
    if (record.tombstone != !record.value_ct.has_value())
        return std::unexpected(seal::SealError(IntegrityError::Mismatch{"tombstone flag"}));
    // Stays empty for a tombstone, so the signature is checked over a context built without a
    // value.
    std::optional<crypto::ByteView> value_ct;
    if (record.value_ct) value_ct = record.value_ct->view();
    const auto context = proto::record::RecordContext::make(d.vault_id, d.generation, kind, record.name_hmac,
                                                           record.version, record.written_at,
                                                           record.name_ct.view(), value_ct);
    const auto& writer = kind == RecordKind::Secret ? d.secret_writer_pub : d.config_writer_pub;
    if (auto ok = context.verify(writer, record.sig); !ok) return std::unexpected(seal::SealError(ok.error()));
    return {};
}

}  // namespace

// Works in two modes. Without a version it fetches the current record, checks it in full and may
// ask again; with one it makes a single request and returns after comparing index and version,
// since an old version may rightly lie below the pin.
std::expected<proto::api::SecretVersion, error::Error> Handle::fetch(const ViewPtr& view, RecordKind kind,
                                                                     std::string_view name,
                                                                     std::optional<std::uint64_t> version) const {
    const auto index = view->bundle.name_key().index(kind, crypto::as_bytes(name));
    const std::string what = std::string(kind_word(kind)) + " " + std::string(name);
    for (int attempt = 1;; ++attempt) {
        // Read again on each attempt, before the request. With 5 known, a pin raised to 7
        // meanwhile and a reply of 6, check_reply gives false and the loop asks again; now 7 is
        // known, so another 6 is a rollback error.
        const std::uint64_t known = pinned(kind, index);
        auto reply = api_.record(auth(), kind, index, version);
        if (!reply) {
            const auto& e = reply.error();
            if (e.is(ErrorCode::Forbidden))
                return std::unexpected(error::Error::Forbidden{label_ + ": this credential may not read " + what});
            if (e.is(ErrorCode::NotFound)) {
                // Comes ahead of the lost-version test, so that an error from moved_on is reported
                // in place of a rollback or a missing name.
                if (auto moved = moved_on(view->descriptor.generation); !moved) return std::unexpected(moved.error());
                // A name this machine saw at a version never goes away: a tombstone would stand in its place.
                if (known > 0 && !version)
                    return std::unexpected(error::Error::Integrity{
                        error::IntegrityFailure::VersionRollback{known, 0},
                        label_ + ": " + what + ": the server lost a version this machine saw (version " +
                            std::to_string(known) + ")"});
                if (version)
                    return std::unexpected(
                        error::Error::NotFound{label_ + ": " + what + " has no version " + std::to_string(*version)});
                return std::unexpected(error::Error::NotFound{label_ + ": no " + std::string(kind_word(kind)) + " named " +
                                                              std::string(name)});
            }
            return std::unexpected(api_error(e));
        }
        notice(reply->expires_at);
        proto::api::SecretVersion record = std::move(reply->value);
        // The index was computed here from the name, so a record filed under another one is not
        // the one asked for, however well it is signed. Both modes need this test.
        if (record.name_hmac != index)
            return std::unexpected(error::Error::integrity(label_, IntegrityError::Mismatch{"record index"}));
        if (version) {
            if (record.version != *version)
                return std::unexpected(error::Error::integrity(label_, IntegrityError::Mismatch{"record version"}));
            // The rest of an old version's checks belong to opening it.
            return record;
        }
        // Must come before check_reply, which raises the pin to the version it accepts. If an
        // unsigned version 900 were pinned, the genuine version 8 would fail as a rollback from
        // then on.
        if (auto ok = check_current(*view, kind, record); !ok)
            return std::unexpected(seal::to_error(ok.error(), record_context(label_, record.version, what)));
        auto fresh = check_reply(kind, index, record.version, known);
        // After the last attempt a record behind the raised pin is returned all the same; it is
        // still no older than what was known when it was asked for.
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        // Behind a pin another thread raised meanwhile: ask again rather than show an older version.
        if (*fresh || attempt == k_read_attempts) return record;
    }
}

std::expected<seal::record::OpenedRecord, error::Error> Handle::open_record(
    const ViewPtr& view, RecordKind kind, const proto::api::SecretVersion& record) const {
    // Null when the bundle holds no key for this kind. get and get_config test the same before
    // they fetch; it is tested here too because the pointer may be dereferenced below.
    const crypto::Secret* box = detail::box_for(view->bundle, kind);
    if (box == nullptr) return std::unexpected(kind == RecordKind::Secret ? no_secret_right(label_) : no_config_right(label_));
    const auto& prepared = kind == RecordKind::Secret ? view->secret_identity : view->config_identity;
    const auto& names = view->bundle.name_key();
    // Generic in the key, so that a prepared identity and a view of the box key can both go
    // through it. The prepared one is used if the view has it for this kind.
    const auto open = [&](const auto& key) {
        return kind == RecordKind::Secret ? seal::record::open_secret(view->descriptor, names, key, record)
                                          : seal::record::open_config_record(view->descriptor, names, key, record);
    };
    auto opened = prepared ? open(*prepared) : open(box->view());
    if (!opened)
        return std::unexpected(
            seal::to_error(opened.error(), record_context(label_, record.version,
                                                              record_words(*view, kind, record.name_hmac,
                                                                           record.name_ct.view()))));
    return std::move(*opened);
}

std::expected<vault::SecretValue, error::Error> Handle::get(std::string_view name,
                                                            std::optional<std::uint64_t> version) const {
    // One snapshot serves both steps: fetch checks the record against the same descriptor whose
    // bundle open_record then uses.
    const ViewPtr snapshot = view();
    // A credential without the secrets' key is turned away before a request is spent on a record
    // it could not open.
    if (detail::box_for(snapshot->bundle, RecordKind::Secret) == nullptr) return std::unexpected(no_secret_right(label_));
    auto record = fetch(snapshot, RecordKind::Secret, name, version);
    if (!record) return std::unexpected(std::move(record.error()));
    auto opened = open_record(snapshot, RecordKind::Secret, *record);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Opening a tombstone succeeds but yields no value, so a deletion shows up only here. With a
    // version given, the message speaks of that version and not of the name's current state.
    if (!opened->value)
        return std::unexpected(error::Error::NotFound{label_ + ": " + std::string(name) + " was deleted at version " +
                                                      std::to_string(record->version)});
    return vault::SecretValue{std::move(opened->name), std::move(*opened->value), record->version};
}

std::expected<vault::ConfigDocument, error::Error> Handle::get_config(std::string_view name,
                                                                      std::optional<std::uint64_t> version) const {
    const ViewPtr snapshot = view();
    if (detail::box_for(snapshot->bundle, RecordKind::Config) == nullptr) return std::unexpected(no_config_right(label_));
    auto record = fetch(snapshot, RecordKind::Config, name, version);
    if (!record) return std::unexpected(std::move(record.error()));
    auto opened = open_record(snapshot, RecordKind::Config, *record);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Both the body and its format are dereferenced in the return below, so a lack of either has
    // to end here.
    if (!opened->value || !opened->format)
        // The body, if any, is wiped with `opened`.
        return std::unexpected(error::Error::NotFound{label_ + ": config " + std::string(name) +
                                                      " was deleted at version " + std::to_string(record->version)});
    return vault::ConfigDocument{std::move(opened->name), std::move(*opened->value), record->version, *opened->format};
}

}  // namespace zv::vault
