#pragma once
// The error of the owner engine's own checks: chains, stored keys, children records and rekey
// plans. The message is the whole text; there is no underlying cause.
#include <string>
#include <variant>

#include "base/one_of.hpp"
#include "error/error.hpp"
#include "proto/path.hpp"

namespace zv::owner {

struct OwnerErrorCases {
    struct EmptyChain {
        friend bool operator==(const EmptyChain&, const EmptyChain&) = default;
    };
    struct NotOwner {
        std::string path;
        friend bool operator==(const NotOwner&, const NotOwner&) = default;
    };
    struct NoTokenList {
        std::string path;
        friend bool operator==(const NoTokenList&, const NoTokenList&) = default;
    };
    // A stored environment key that does not decode.
    struct KeyDamaged {
        std::string path;
        friend bool operator==(const KeyDamaged&, const KeyDamaged&) = default;
    };
    // A stored key decoding to a version this build does not know.
    struct KeyVersion {
        std::string path;
        char version;
        friend bool operator==(const KeyVersion&, const KeyVersion&) = default;
    };
    // A stored key known by its credential-store entry rather than its path.
    struct EntryDamaged {
        std::string entry;
        friend bool operator==(const EntryDamaged&, const EntryDamaged&) = default;
    };
    struct NotListed {
        std::string parent;
        std::string segment;
        friend bool operator==(const NotListed&, const NotListed&) = default;
    };
    struct SealedKeyShut {
        std::string path;
        std::string parent;
        friend bool operator==(const SealedKeyShut&, const SealedKeyShut&) = default;
    };
    struct Path {
        proto::path::PathError error;
        friend bool operator==(const Path&, const Path&) = default;
    };
    struct PlanDamaged {
        friend bool operator==(const PlanDamaged&, const PlanDamaged&) = default;
    };
    struct PlanPath {
        std::string path;
        proto::path::PathError error;
        friend bool operator==(const PlanPath&, const PlanPath&) = default;
    };
    struct PlanKey {
        friend bool operator==(const PlanKey&, const PlanKey&) = default;
    };
    struct OldParentUnlisted {
        std::string label;
        friend bool operator==(const OldParentUnlisted&, const OldParentUnlisted&) = default;
    };
    struct ChangedSincePlan {
        std::string label;
        friend bool operator==(const ChangedSincePlan&, const ChangedSincePlan&) = default;
    };
    struct OldVaultGone {
        std::string label;
        friend bool operator==(const OldVaultGone&, const OldVaultGone&) = default;
    };
    struct NoOldStatus {
        std::string label;
        friend bool operator==(const NoOldStatus&, const NoOldStatus&) = default;
    };
    struct RetireRaced {
        std::string label;
        friend bool operator==(const RetireRaced&, const RetireRaced&) = default;
    };
    struct ClaimRaced {
        std::string root;
        friend bool operator==(const ClaimRaced&, const ClaimRaced&) = default;
    };
    using Variant = std::variant<EmptyChain, NotOwner, NoTokenList, KeyDamaged, KeyVersion, EntryDamaged, NotListed,
                                 SealedKeyShut, Path, PlanDamaged, PlanPath, PlanKey, OldParentUnlisted,
                                 ChangedSincePlan, OldVaultGone, NoOldStatus, RetireRaced, ClaimRaced>;
};

class OwnerError : public base::OneOf<OwnerErrorCases> {
public:
    using OneOf::OneOf;

    std::string message() const;
    std::string to_string() const { return message(); }
};

// The library error with the message: "invalid_path" for Path, "unsupported_by_client" for
// KeyVersion, else Other.
error::Error to_error(const OwnerError& e);

}  // namespace zv::owner
