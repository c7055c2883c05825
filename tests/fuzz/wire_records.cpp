// What a client reads from a server: every reply record, refusals, audit pages, descriptors and
// the children record. The first byte picks the reader, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/api_error.hpp"
#include "proto/api_audit.hpp"
#include "proto/api_bundle.hpp"
#include "proto/api_capabilities.hpp"
#include "proto/api_records.hpp"
#include "proto/api_replies.hpp"
#include "proto/api_status.hpp"
#include "proto/api_tokens.hpp"
#include "proto/children.hpp"
#include "proto/descriptor.hpp"

namespace api = zv::proto::api;

// Lets one fuzz target cover twenty readers: the first byte selects a reader and the remaining
// bytes go to it unchanged. Results are discarded, so a run fails only by crashing or by a
// sanitizer report. Both views point into the fuzzer's buffer and copy nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a selector byte there is nothing to read, and size - 1 would wrap around to a huge
    // length below. An input of one byte is fine and gives an empty body.
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const zv::crypto::ByteView bytes(data + 1, size - 1);
    // The remainder keeps every byte value usable: 17, 37 and 57 all pick case 17. The modulus
    // must equal the number of cases, so a new reader needs both a case and a larger modulus, and
    // changing it gives saved inputs a different reader.
    switch (data[0] % 20) {
        case 0: (void)api::fields::read_body<api::ChallengeResponse>(body); break;
        case 1: (void)api::fields::read_body<api::CreateVaultResponse>(body); break;
        case 2: (void)api::fields::read_body<api::RegisterTokenResponse>(body); break;
        case 3: (void)api::fields::read_body<api::RevokeResponse>(body); break;
        case 4: (void)api::fields::read_body<api::PutSecretResponse>(body); break;
        case 5: (void)api::fields::read_body<api::RotationResponse>(body); break;
        case 6: (void)api::fields::read_body<api::DescriptorList>(body); break;
        case 7: (void)api::fields::read_body<api::ErrorBody>(body); break;
        case 8: (void)api::fields::read_body<api::SecretList>(body); break;
        case 9: (void)api::fields::read_body<api::SecretVersion>(body); break;
        case 10: (void)api::fields::read_body<api::VersionList>(body); break;
        case 11: (void)api::fields::read_body<api::SignedBundle>(body); break;
        case 12: (void)api::fields::read_body<api::TokenSelf>(body); break;
        case 13: (void)api::fields::read_body<api::Capabilities>(body); break;
        case 14: (void)api::fields::read_body<api::VaultStatus>(body); break;
        case 15: (void)api::Refusal::read(body); break;
        case 16: (void)api::AuditPage::read(body); break;
        // The readers from here on take raw bytes instead of text.
        case 17: (void)zv::client::api::LooseError::read(bytes); break;
        case 18: (void)zv::proto::children::ChildrenRecord::parse(bytes); break;
        case 19: (void)zv::proto::descriptor::Descriptor::decode(bytes); break;
    }
    return 0;
}
