#include "owner/owner_error.hpp"

#include <string_view>

#include "base/overload.hpp"

namespace zv::owner {

namespace {

constexpr std::string_view k_empty_chain = "a key chain includes its target";
constexpr std::string_view k_plan_damaged = "the rekey plan in local state is damaged";
constexpr std::string_view k_plan_key = "the rekey plan in local state does not match its stored key";

}  // namespace

std::string OwnerError::message() const {
    return visit(base::Overload{
        [](const EmptyChain&) { return std::string(k_empty_chain); },
        [](const NotOwner& e) { return e.path + ": the vault was not opened by its owner"; },
        [](const NoTokenList& e) {
            return e.path + ": the server did not send this vault's token list; ask for status as the owner";
        },
        [](const KeyDamaged& e) { return "the stored key for " + e.path + " is damaged"; },
        [](const KeyVersion& e) {
            return "the stored key for " + e.path + " carries version " + std::string(1, e.version) +
                   ", which this build does not know";
        },
        [](const EntryDamaged& e) { return "the stored key " + e.entry + " is damaged"; },
        [](const NotListed& e) { return e.parent + "'s children record no longer lists " + e.segment; },
        [](const SealedKeyShut& e) {
            return e.path + " was not re-created: its sealed key in " + e.parent + "'s children record does not open";
        },
        [](const Path& e) { return e.error.message(); },
        [](const PlanDamaged&) { return std::string(k_plan_damaged); },
        [](const PlanPath& e) {
            return "the rekey plan names " + proto::path::quote(e.path) + ": " + e.error.message();
        },
        [](const PlanKey&) { return std::string(k_plan_key); },
        [](const OldParentUnlisted& e) {
            return e.label + " is no longer listed in its old parent's children record";
        },
        [](const ChangedSincePlan& e) { return e.label + " changed since the rekey was planned; abort the rekey"; },
        [](const OldVaultGone& e) {
            return e.label + "'s old vault is gone before its records were copied; abort the rekey";
        },
        [](const NoOldStatus& e) { return e.label + ": the server sent no status for the old vault"; },
        [](const RetireRaced& e) {
            return e.label + "'s old vault kept changing while the rekey retired it; stop the other writers, then "
                             "resume the rekey";
        },
        [](const ClaimRaced& e) {
            return e.root + "'s old vault kept changing while this rekey claimed it; resume the rekey";
        },
    });
}

error::Error to_error(const OwnerError& e) {
    if (e.is<OwnerError::Path>()) return error::Error::Invalid{"invalid_path", e.message()};
    if (e.is<OwnerError::KeyVersion>()) return error::Error::Invalid{"unsupported_by_client", e.message()};
    return error::Error::Other{e.message()};
}

}  // namespace zv::owner
