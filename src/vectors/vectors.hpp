#pragma once
// The conformance-vector runner: one case of a named construct, run with the system's own code,
// answered with what it observed. Pure: every key is an input, nothing is read, written or kept.
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "proto/vectors.hpp"

namespace zv::vectors {

// The case's "op" (when a string) and "inputs" (else null), run by the construct's runner.
// Answers {"outputs":...,"result":...}; never fails.
json::Value run(std::string_view construct, const json::Value& case_value);

// Routes the construct to its runner.
proto::vectors::Outcome run_op(std::string_view construct, std::string_view op, const json::Value& inputs);

// The protocol's own constructs "pow", "paths", "audit" and "strings".
proto::vectors::Outcome protocol(std::string_view construct, std::string_view op, const json::Value& inputs);

// The construct "kits".
proto::vectors::Outcome kits(std::string_view op, const json::Value& inputs);

// The answer as compact JSON text, members in ascending byte order.
std::string to_text(const json::Value& answer);

}  // namespace zv::vectors
