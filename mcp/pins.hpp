#pragma once
// The audit heads this server has verified, one per vault. A head only ever moves forward: a
// storage server that later serves a shorter log (its newest rows dropped) no longer matches it,
// and the verification fails instead of passing on what is left. The heads live for the process
// and, when the owner's home is here, in its state.toml beside the heads `zv audit` keeps.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proto/audit_chain.hpp"
#include "proto/ids.hpp"
#include "state/state.hpp"

namespace zv::mcp {

class AuditPins {
public:
    // `home`: the owner's home directory; its state is used only when it holds a config.toml.
    explicit AuditPins(const std::optional<std::filesystem::path>& home);

    // The newest head known for the vault, from this process or from the owner's state.
    std::optional<proto::audit::ChainHead> known(const proto::ids::VaultId& vault);
    // Keeps a head this process verified when it is newer than the one known. A failure to
    // write the owner's state is said once on stderr; the head is kept in memory all the same.
    void keep(const proto::ids::VaultId& vault, const proto::audit::ChainHead& head);

private:
    std::mutex mutex_;
    std::map<std::string, proto::audit::ChainHead> heads_;
    std::unique_ptr<state::FileStateStore> store_;
    bool warned_ = false;
};

}  // namespace zv::mcp
