#pragma once
// The plain records through which decrypted secrets, config documents and listings leave the
// vault layer, and through which a caller says what a write expects. Values and bodies live in
// Secret buffers, so releasing a record wipes them.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "crypto/secret.hpp"
#include "proto/ids.hpp"
#include "seal/envelope.hpp"

namespace zv::vault {

using seal::envelope::ConfigFormat;

struct SecretValue {
    std::string name;
    crypto::Secret value;
    std::uint64_t version = 0;
};

// In the order of the listing it was built from.
using SecretSet = std::vector<SecretValue>;

// One row of a listing, as the vault lists it and as every caller shows it.
struct Entry {
    std::string name;
    std::uint64_t version = 0;  // the newest version the server lists
    std::int64_t written_at = 0;
    std::uint32_t size = 0;
    bool deleted = false;  // the newest version is a tombstone
    proto::ids::NameHmac name_hmac{};
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct ConfigDocument {
    std::string name;
    crypto::Secret body;
    std::uint64_t version = 0;
    ConfigFormat format = ConfigFormat::Text;
};

// What a writer (or a deleter) expects of the current record before it writes.
struct Expect {
    struct Version {
        std::uint64_t version = 0;  // live at exactly this version
        friend bool operator==(const Version&, const Version&) = default;
    };
    struct New {  // absent, or deleted
        friend bool operator==(const New&, const New&) = default;
    };
    struct Any {  // whatever is current when the write is made
        friend bool operator==(const Any&, const Any&) = default;
    };
    std::variant<Version, New, Any> value;

    static Expect version(std::uint64_t v) { return {Version{v}}; }
    static Expect fresh() { return {New{}}; }
    static Expect any() { return {Any{}}; }
    friend bool operator==(const Expect&, const Expect&) = default;
};

struct NewConfig {
    Expect expect = Expect::any();
    crypto::Secret body;
    bool allow_literals = false;  // skips the credential-literal scan for this write
    ConfigFormat format = ConfigFormat::Text;
};

}  // namespace zv::vault
