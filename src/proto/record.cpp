#include "proto/record.hpp"

#include <mutex>
#include <string>
#include <unordered_set>

#include "crypto/sodium.hpp"
#include "proto/frame.hpp"

namespace zv::proto::record {

std::string_view to_string(RecordKind kind) noexcept { return kind == RecordKind::Secret ? "secret" : "config"; }

RecordContext RecordContext::make(const ids::VaultId& vault_id, std::uint32_t generation, RecordKind kind,
                                  const ids::NameHmac& name_hmac, std::uint64_t version, std::int64_t written_at,
                                  crypto::ByteView name_ct, std::optional<crypto::ByteView> value_ct) {
    RecordContext c;
    c.vault_id = vault_id;
    c.generation = generation;
    c.kind = kind;
    c.name_hmac = name_hmac;
    c.version = version;
    c.written_at = written_at;
    c.deleted = !value_ct.has_value();
    c.value_hash = crypto::sha256(value_ct.value_or(crypto::ByteView()));
    c.name_hash = crypto::sha256(name_ct);
    return c;
}

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> be(std::uint64_t v) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[N - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}
}  // namespace

crypto::Bytes RecordContext::signing_input() const {
    const auto gen = be<4>(generation);
    const std::uint8_t code = kind_code(kind);
    const auto ver = be<8>(version);
    const auto at = be<8>(static_cast<std::uint64_t>(written_at));  // two's complement
    const std::uint8_t flag = deleted ? 1 : 0;
    return frame::frame("zv/v1/record", {vault_id.view(), gen, crypto::ByteView(&code, 1), name_hmac.view(), ver, at,
                                         crypto::ByteView(&flag, 1), value_hash, name_hash});
}

namespace {

// Record signatures that verified, by their exact inputs (key, signature and frame): a listing
// and the reads that follow it check the same records, and reading a current version checks its
// record when it is fetched and again when it is opened. A repeat is answered from here rather
// than by a second Ed25519 verification. Only successes are kept, compared byte for byte, and
// only so many: when full, the set starts afresh.
class Verified {
public:
    bool contains(const std::string& inputs) {
        std::lock_guard lock(mu_);
        return seen_.contains(inputs);
    }
    void add(std::string inputs) {
        std::lock_guard lock(mu_);
        if (seen_.size() >= k_capacity) seen_.clear();
        seen_.insert(std::move(inputs));
    }

private:
    static constexpr std::size_t k_capacity = 4096;
    std::mutex mu_;
    std::unordered_set<std::string> seen_;
};

Verified& verified() {
    static Verified set;
    return set;
}

}  // namespace

std::expected<void, integrity::IntegrityError> RecordContext::verify(const ids::Key32& writer_pub,
                                                                     const ids::Sig64& sig) const {
    const crypto::Bytes message = signing_input();
    std::string inputs;
    inputs.reserve(writer_pub.view().size() + sig.view().size() + message.size());
    for (crypto::ByteView part : {writer_pub.view(), sig.view(), crypto::ByteView(message)})
        inputs.append(reinterpret_cast<const char*>(part.data()), part.size());
    if (verified().contains(inputs)) return {};
    auto ok = integrity::verify_ed25519(writer_pub, message, sig, "record");
    if (ok) verified().add(std::move(inputs));
    return ok;
}

}  // namespace zv::proto::record
