#pragma once
// Conformance vectors of the key hierarchy and of what is signed or sealed with it: key
// derivation, record names and signatures, bundles, child lists, every signature, descriptors.
#include <string_view>

#include "crypto/secret.hpp"
#include "json/reader.hpp"
#include "keys/bundle.hpp"
#include "keys/key_error.hpp"
#include "keys/node.hpp"
#include "keys/owner.hpp"
#include "proto/ids.hpp"
#include "proto/record.hpp"
#include "proto/vectors.hpp"

namespace zv::keys::vectors {

using proto::vectors::Inputs;
using proto::vectors::Outcome;
using proto::vectors::Read;

// The constructs "keys", "names", "records", "bundles", "children", "signatures", "descriptors".
Outcome run(std::string_view construct, std::string_view op, const json::Value& inputs);

// "kind": "secret" or "config", else the runner error "no record kind {}".
Read<proto::record::RecordKind> kind(const Inputs& in);
// A 32-byte node key read under `name`.
Read<node::NodeKey> node(const Inputs& in, std::string_view name);
// The owner keys of "owner_node_key".
Read<owner::OwnerKeys> owner_keys(const Inputs& in);
// Success with exactly "signing_input" and "sig".
Outcome signed_outputs(crypto::ByteView signing_input, const proto::ids::Sig64& sig);
// "kind", "name_key" and the keys the bundle's kind carries.
json::Value bundle_outputs(const bundle::Bundle& bundle);
// The outputs of a verified descriptor (its vault id is the case's own input).
json::Value descriptor_fields(const proto::descriptor::Descriptor& descriptor);
// The failure name of a key error.
std::string_view key_failure(const KeyError& error);

// One construct each; `run` picks among them.
Outcome keys(std::string_view op, const Inputs& in);
Outcome names(std::string_view op, const Inputs& in);
Outcome records(std::string_view op, const Inputs& in);
Outcome bundles(std::string_view op, const Inputs& in);
Outcome children(std::string_view op, const Inputs& in);
Outcome signatures(std::string_view op, const Inputs& in);
Outcome descriptors(std::string_view op, const Inputs& in);

}  // namespace zv::keys::vectors
