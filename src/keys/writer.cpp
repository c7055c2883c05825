/*
 * Makes a writer key from 32 random bytes and signs a record context's signing input with it.
 */
#include "keys/writer.hpp"

#include "keys/random.hpp"

namespace zv::keys::writer {

WriterKey WriterKey::generate() { return from_seed(random::random_bytes<32>().view()); }

proto::ids::Sig64 WriterKey::sign(const proto::record::RecordContext& context) const {
    return key_.sign(context.signing_input());
}

}  // namespace zv::keys::writer
