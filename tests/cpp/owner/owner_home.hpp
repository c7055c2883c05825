#pragma once
// An owner's home kept in memory, and what the tests against a real zv-server ask of it and of
// the server without the engine under test.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/http.hpp"
#include "owner/owner.hpp"
#include "tests/cpp/owner/owner_fakes.hpp"
#include "tests/cpp/support/recorder.hpp"
#include "vault/handle.hpp"

namespace zv::owner::test {

using zv::test::Recorder;

inline proto::path::EnvPath path(std::string_view text) { return *proto::path::EnvPath::parse(text); }
inline proto::path::Segment seg(std::string_view text) { return *proto::path::Segment::make(text); }

inline std::vector<std::string> texts(const std::vector<proto::path::EnvPath>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.to_string());
    return out;
}

struct MemoryHome {
    std::shared_ptr<MemoryKeys> keys = std::make_shared<MemoryKeys>();
    std::shared_ptr<MemoryState> store = std::make_shared<MemoryState>();
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
    Owner owner = std::move(*Owner::open(keys, store)).with_events(events);

    // acme with the given environments, every vault created through the engine; the root key.
    keys::node::NodeKey project(const std::string& server, std::initializer_list<const char*> envs) {
        auto pending = owner.begin_init("acme", server);
        EXPECT_TRUE(pending);
        auto root = *pending->kit.key();
        EXPECT_TRUE(std::move(*pending).confirm_kit_stored());
        for (const char* e : envs) EXPECT_TRUE(owner.env_add(path(e))) << e;
        return root;
    }
    std::string id(const char* p) const { return owner.state().projects.at("acme").tree.at(p).vault_id.to_hex(); }
};

inline client::api::Api api_of(const std::string& server) { return *default_connector(server); }

// Ends a vault at once through the server's test controls.
inline void expire(const client::api::Api& api, const std::string& vault_hex) {
    const std::string body = "{\"vault_id\":\"" + vault_hex + "\"}";
    ASSERT_TRUE(api.call(client::transport::Method::Post, "/v1/test/expire", crypto::as_bytes(body),
                         client::api::Auth::none(), std::nullopt))
        << "expire";
}

// Whether the server has a vault for this key, asked without the code under test.
inline bool exists(const client::api::Api& api, const keys::node::NodeKey& key) {
    auto opened = vault::Handle::open_owner(api, key, "check");
    if (!opened) {
        EXPECT_TRUE(opened.error().is<error::Error::VaultNotFound>()) << opened.error().message();
    }
    return opened.has_value();
}

// The children record of a vault, read with its own key, as the server holds it.
inline proto::children::ChildrenRecord children_of(const client::api::Api& api, const keys::node::NodeKey& key) {
    auto handle = vault::Handle::open_owner(api, key, "check");
    EXPECT_TRUE(handle) << handle.error().message();
    auto list = handle->children();
    EXPECT_TRUE(list) << list.error().message();
    return list->record;
}

}  // namespace zv::owner::test
