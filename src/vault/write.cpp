// Optimistic writes: the caller states what it believes is current, the record is sealed one
// version above it and sent with the matching precondition. Nothing here retries.
#include "vault/handle.hpp"
#include "vault/detail.hpp"

namespace zv::vault {

namespace {

using proto::api::ErrorCode;
using proto::integrity::IntegrityError;

}  // namespace

// Seals one secret, config or tombstone and sends it to the server under a precondition. The
// public calls take the current view and time and pass them to write_value or write_tombstone,
// which run check_not_retired, pick the writer key for the record's kind and build the record.
// Both end in send_write, which chooses the request, checks the version the server acknowledges
// and turns refusals into errors for the caller. One view is handed down the whole chain, so the
// descriptor and the keys used for a record come from the same generation.
std::expected<std::uint64_t, error::Error> Handle::put(std::string_view name, crypto::ByteView value,
                                                       const Pre& expected) const {
    return write_value(view(), RecordKind::Secret, name, std::nullopt, value, expected, now_secs());
}

// A missing format becomes Text, whatever format the current version has, because nothing is
// looked up first. A caller that wants to keep another format must pass it.
std::expected<std::uint64_t, error::Error> Handle::put_config(std::string_view name, std::optional<ConfigFormat> format,
                                                              crypto::ByteView body, const Pre& expected) const {
    return write_value(view(), RecordKind::Config, name, format.value_or(ConfigFormat::Text), body, expected,
                       now_secs());
}

// Takes a bare version instead of a Pre, so a deletion has to name the live version it replaces
// and cannot be asked for unconditionally.
std::expected<std::uint64_t, error::Error> Handle::delete_secret(std::string_view name, std::uint64_t expected) const {
    return write_tombstone(view(), RecordKind::Secret, name, Pre::live(expected), now_secs());
}

std::expected<std::uint64_t, error::Error> Handle::delete_config(std::string_view name, std::uint64_t expected) const {
    return write_tombstone(view(), RecordKind::Config, name, Pre::live(expected), now_secs());
}

// Only builds the error. The refused record was sealed under the old generation's keys, so sending
// it again could not succeed; the caller needs a new view first.
error::Error Handle::stale_write(std::string_view name) const {
    return error::Error::StaleGeneration{label_, label_ + ": the vault was rotated while writing " + std::string(name) +
                                                     "; open it again (or refresh the handle) and retry"};
}

std::expected<std::uint64_t, error::Error> Handle::write_value(const ViewPtr& view, RecordKind kind,
                                                               std::string_view name, std::optional<ConfigFormat> format,
                                                               crypto::ByteView value, const Pre& expected,
                                                               std::uint64_t written_at) const {
    if (auto ok = check_not_retired(*view, name); !ok) return std::unexpected(std::move(ok.error()));
    // Null when the bundle holds no writer key for this kind. The refusal then comes before
    // anything is encrypted or sent.
    const keys::writer::WriterKey* writer = detail::writer_for(view->bundle, kind);
    if (writer == nullptr)
        return std::unexpected(
            error::Error::Forbidden{label_ + ": this credential may not write " + std::string(kind_word(kind)) + "s"});
    const seal::record::Writer sealer{view->descriptor, view->bundle.name_key(), *writer};
    // The version is fixed before sealing and derives from what the caller expects, not from a
    // fresh read: expecting live version 7 gives 8. If the expectation is out of date, the
    // server's precondition check refuses the write.
    const std::uint64_t version = detail::next_version(expected);
    auto record = kind == RecordKind::Secret
                      ? sealer.secret(name, value, version, written_at)
                      : sealer.config(name, format.value_or(ConfigFormat::Text), value, version, written_at);
    if (!record)
        return std::unexpected(seal::to_error(record.error(), label_ + ": encrypting " + std::string(kind_word(kind)) +
                                                                  " " + std::string(name)));
    return send_write(view, name, *record, expected);
}

std::expected<std::uint64_t, error::Error> Handle::write_tombstone(const ViewPtr& view, RecordKind kind,
                                                                   std::string_view name, const Pre& expected,
                                                                   std::uint64_t written_at) const {
    if (auto ok = check_not_retired(*view, name); !ok) return std::unexpected(std::move(ok.error()));
    const keys::writer::WriterKey* writer = detail::writer_for(view->bundle, kind);
    if (writer == nullptr)
        return std::unexpected(
            error::Error::Forbidden{label_ + ": this credential may not write " + std::string(kind_word(kind)) + "s"});
    const std::string context = label_ + ": deleting " + std::string(kind_word(kind)) + " " + std::string(name);
    const seal::record::Writer sealer{view->descriptor, view->bundle.name_key(), *writer};
    // The tombstone goes straight to finish, without passing through secret or config, so the
    // writer key is checked against the kind here first.
    if (auto ok = sealer.check_writer(kind); !ok) return std::unexpected(seal::to_error(ok.error(), context));
    // The nullopt in place of a value makes this a tombstone. It still takes the next version
    // number, so deleting live version 7 writes version 8.
    auto record = sealer.finish(kind, name, std::nullopt, detail::next_version(expected), written_at);
    if (!record) return std::unexpected(seal::to_error(record.error(), context));
    return send_write(view, name, *record, expected);
}

std::expected<std::uint64_t, error::Error> Handle::send_write(const ViewPtr& view, std::string_view name,
                                                              const seal::record::WrittenRecord& record,
                                                              const Pre& expected) const {
    const RecordKind kind = record.kind;
    // Read before the request goes out, so check_version compares the reply with what was pinned
    // when the write began.
    const std::uint64_t known = pinned(kind, record.name_hmac);
    auto reply = [&]() -> std::expected<client::api::Answer<proto::api::PutSecretResponse>, client::api::ApiError> {
        // put_request yields a request only for a record that has a value; a tombstone falls
        // through to the delete request, which carries the encrypted name and the signature but no
        // value.
        if (auto put = record.put_request()) return api_.put(auth(), kind, record.name_hmac, *put, expected);
        const proto::api::DeleteRecordRequest tombstone{proto::ids::B64(record.name_ct), record.generation,
                                                        record.version, static_cast<std::int64_t>(record.written_at),
                                                        record.sig};
        return api_.delete_secret(auth(), kind, record.name_hmac, tombstone, expected);
    }();
    if (reply) {
        notice(reply->expires_at);
        // The record was built for exactly one version, so the server must acknowledge that
        // number: sealed as 8 and answered with 9 is an integrity error, even though the request
        // succeeded.
        if (reply->value.version != record.version)
            return std::unexpected(error::Error::integrity(label_, IntegrityError::Mismatch{"written version"}));
        if (auto ok = check_version(kind, record.name_hmac, record.version, known); !ok)
            return std::unexpected(ok.error());
        return record.version;
    }
    const auto& e = reply.error();
    if (e.is(ErrorCode::Forbidden))
        return std::unexpected(error::Error::Forbidden{label_ + ": this credential may not write " +
                                                       std::string(kind_word(kind)) + " " + std::string(name)});
    if (e.is(ErrorCode::StaleGeneration))
        return std::unexpected(stale_write(name));
    // Both codes mean the current record is not what the caller expected. The history is fetched
    // only to name the current version in the error; an empty history leaves it unset, and a
    // failed fetch returns its own error in place of the conflict.
    if (e.is(ErrorCode::PreconditionFailed) || e.is(ErrorCode::VersionMismatch)) {
        auto history = versions_kind(view, kind, name);
        if (!history) return std::unexpected(std::move(history.error()));
        std::optional<std::uint64_t> current;
        if (!history->empty()) current = history->back().version;
        // The last argument is true for a tombstone, which has no value_ct, so the error can tell
        // a refused deletion from a refused write.
        return std::unexpected(client::api::conflict_error(std::string(name), expected, current,
                                                      !record.value_ct.has_value()));
    }
    return std::unexpected(api_error(e));
}

}  // namespace zv::vault
