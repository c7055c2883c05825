#pragma once
// Every JSON record exchanged with the storage server. Both sides use these: a client writes the
// requests and reads the replies, the server reads the requests and writes the replies.
//
//   auto reply = proto::api::read<proto::api::PutSecretResponse>(body);
//   auto body = proto::api::write(request);
//
// Readers take one JSON value with only white space around it, match keys exactly, skip keys
// they do not know, refuse a key given twice or a required key missing, and read an optional
// key that is absent or null as none. Writers emit compact JSON in each record's fixed order.
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "proto/api_audit.hpp"
#include "proto/api_bundle.hpp"
#include "proto/api_capabilities.hpp"
#include "proto/api_fields.hpp"
#include "proto/api_paging.hpp"
#include "proto/api_records.hpp"
#include "proto/api_replies.hpp"
#include "proto/api_requests.hpp"
#include "proto/api_scope.hpp"
#include "proto/api_status.hpp"
#include "proto/api_tokens.hpp"

namespace zv::proto::api {

template <class R>
json::Result<R> read(std::string_view body) {
    if constexpr (requires { R::read(body); }) {
        return R::read(body);
    } else {
        return fields::read_body<R>(body);
    }
}

// Fails only for a text that is not UTF-8.
template <class R>
json::Result<std::string> write(const R& record) {
    if constexpr (requires { record.to_json(); }) {
        return record.to_json();
    } else {
        return fields::write_body(record);
    }
}

}  // namespace zv::proto::api
