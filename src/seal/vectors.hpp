#pragma once
// Conformance vectors of value envelopes: their plaintext form and the opening of a sealed value
// against the record it belongs to.
#include <string_view>

#include "json/reader.hpp"
#include "proto/vectors.hpp"
#include "seal/envelope.hpp"
#include "seal/seal_error.hpp"

namespace zv::seal::vectors {

using proto::vectors::Inputs;
using proto::vectors::Outcome;
using proto::vectors::Read;

// The construct "envelopes".
Outcome run(std::string_view construct, std::string_view op, const json::Value& inputs);

// "vault_id", "generation", "version", "written_at".
Read<envelope::EnvelopeContext> context(const Inputs& in);
// The failure name of a sealing error.
std::string_view seal_failure(const SealError& error);

}  // namespace zv::seal::vectors
