/*
 * Remembers the newest verified audit head of each vault. `known` takes the higher sequence number
 * of two sources, a map in memory and the owner's state file, while `keep` updates the map first
 * and then the file. One mutex spans the file's load and save as well, so threads sharing this
 * object do not overwrite each other's heads.
 */
#include "pins.hpp"

#include <unistd.h>

#include <system_error>

namespace zv::mcp {

namespace {

using proto::audit::ChainHead;

bool newer(const std::optional<ChainHead>& candidate, const std::optional<ChainHead>& than) {
    // Equal numbers are not newer: with 7 known, a candidate of 7 is passed over and 8 wins. A
    // missing candidate never wins.
    return candidate && (!than || candidate->seq > than->seq);
}

}  // namespace

AuditPins::AuditPins(const std::optional<std::filesystem::path>& home) {
    // With an error code, a failing lookup counts as no file instead of throwing.
    std::error_code ec;
    if (home && std::filesystem::is_regular_file(*home / "config.toml", ec))
        store_ = std::make_unique<state::FileStateStore>(*home);
}

std::optional<ChainHead> AuditPins::known(const proto::ids::VaultId& vault) {
    const std::string key = vault.to_hex();
    std::lock_guard guard(mutex_);
    std::optional<ChainHead> best;
    if (auto it = heads_.find(key); it != heads_.end()) best = it->second;
    if (store_) {
        // An unreadable state only loses the owner's head; this process's own still holds.
        if (auto local = store_->load()) {
            if (auto it = local->audit.find(key); it != local->audit.end() && newer(it->second, best))
                best = it->second;
        }
    }
    return best;
}

void AuditPins::keep(const proto::ids::VaultId& vault, const ChainHead& head) {
    const std::string key = vault.to_hex();
    std::lock_guard guard(mutex_);
    auto it = heads_.find(key);
    if (it == heads_.end() || head.seq > it->second.seq) heads_.insert_or_assign(key, head);
    if (!store_) return;
    // Loaded afresh so the save builds on the file's present contents and not on a stale copy.
    auto local = store_->load();
    std::string failure;
    if (!local) {
        failure = local.error().message();
    } else if (!local->server_for_vault(vault)) {
        return;  // not one of the owner's vaults
    } else {
        auto mine = local->audit.find(key);
        if (mine != local->audit.end() && mine->second.seq >= head.seq) return;
        local->audit.insert_or_assign(key, head);
        auto saved = store_->save(*local);
        if (saved) return;
        failure = saved.error().message();
    }
    if (warned_) return;
    warned_ = true;
    const std::string line = "zv-mcp: warning: audit heads are kept for this process only: " + failure + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace zv::mcp
