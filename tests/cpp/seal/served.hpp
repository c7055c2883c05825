#pragma once
// A written record as a server hands it back in a listing or a read.
#include "seal/record.hpp"

namespace zv::test {

inline proto::api::SecretVersion served(const seal::record::WrittenRecord& w) {
    proto::api::SecretVersion v;
    v.name_hmac = w.name_hmac;
    v.version = w.version;
    v.name_ct = proto::ids::B64(w.name_ct);
    if (w.value_ct) v.value_ct = proto::ids::B64(*w.value_ct);
    v.generation = w.generation;
    v.written_at = static_cast<std::int64_t>(w.written_at);
    v.tombstone = !w.value_ct;
    v.sig = w.sig;
    return v;
}

}  // namespace zv::test
