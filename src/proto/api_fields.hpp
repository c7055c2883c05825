#pragma once
// One description per wire record, used both to read it and to write it. A record lists its
// members in declared order in `static void fields(auto& self, auto& f)`, calling
// f(key, member[, presence[, codec]]); the member's type picks how its value is read and written.
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proto/descriptor.hpp"
#include "proto/ids.hpp"

namespace zv::proto::api::fields {

using json::Result;
using json::Value;

enum class Presence : std::uint8_t {
    Required,   // absent or null: refused
    Optional,   // absent or null: none; written as null when none
    Defaulted,  // absent: the member keeps its default; null: refused
    Omitted,    // absent or null: none; left out of a written body when none
};
inline constexpr Presence Required = Presence::Required;
inline constexpr Presence Optional = Presence::Optional;
inline constexpr Presence Defaulted = Presence::Defaulted;
inline constexpr Presence Omitted = Presence::Omitted;

// Whether a record refuses keys it does not describe.
enum class Keys : std::uint8_t { Skip, Refuse };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

inline std::string describe(std::string_view name) {
    if (name.empty()) return "the value";
    return "field \"" + std::string(name) + "\"";
}

inline std::unexpected<json::Error> bad(std::string_view name, std::string_view what,
                                        json::Code code = json::Code::wrong_type) {
    return json::fail(code, describe(name) + ": " + std::string(what));
}

// How a record's members are described; records outside this module get a specialisation.
template <class T>
struct Describe {
    static void fields(auto& self, auto& f) { T::fields(self, f); }
};

// A signed descriptor: {"descriptor": base64url of any length, "sig": 64 bytes}.
template <>
struct Describe<descriptor::SignedDescriptor> {
    static void fields(auto& self, auto& f) {
        f("descriptor", self.descriptor);
        f("sig", self.sig);
    }
};

template <class T>
Result<T> read_value(const Value& v, const std::string& name);
template <class T>
void write_value(json::Writer& w, const T& value);

// The visitor that reads a record's members from a JSON object.
class ReadFields {
public:
    ReadFields(const Value& object, std::string name) : object_(object), name_(std::move(name)) {}

    template <class T>
    void operator()(std::string_view key, T& member, Presence presence = Required) {
        field(key, member, presence, [](const Value& v, const std::string& n) {
            if constexpr (is_optional<T>::value) {
                return read_value<typename T::value_type>(v, n);
            } else {
                return read_value<T>(v, n);
            }
        });
    }
    template <class T, class Codec>
    void operator()(std::string_view key, T& member, Presence presence, Codec codec) {
        field(key, member, presence, [&](const Value& v, const std::string& n) { return codec.read(v, n); });
    }

    // The first value that failed, then a key the record does not allow, then the first
    // required key missing in declared order.
    Result<void> finish(Keys keys) const;

    std::string path(std::string_view key) const {
        return name_.empty() ? std::string(key) : name_ + "." + std::string(key);
    }

private:
    template <class T, class Read>
    void field(std::string_view key, T& member, Presence presence, Read read) {
        declared_.push_back(key);
        if (error_) return;
        const Value* v = find(key);
        if constexpr (is_optional<T>::value) {
            if (v == nullptr || v->is_null()) {
                member.reset();
                if (presence == Required && !missing_) missing_ = key;
                return;
            }
        } else {
            if (v == nullptr) {
                if (presence != Defaulted && !missing_) missing_ = key;
                return;
            }
        }
        auto r = read(*v, path(key));
        if (!r) {
            error_ = std::move(r.error());
            return;
        }
        member = std::move(*r);
    }
    const Value* find(std::string_view key) const;

    const Value& object_;
    std::string name_;
    std::vector<std::string_view> declared_;
    std::optional<json::Error> error_;
    std::optional<std::string_view> missing_;
};

// The visitor that writes a record's members in declared order.
class WriteFields {
public:
    explicit WriteFields(json::Writer& w) : w_(w) {}

    template <class T>
    void operator()(std::string_view key, const T& member, Presence presence = Required) {
        field(key, member, presence, [this](const auto& v) { write_value(w_, v); });
    }
    template <class T, class Codec>
    void operator()(std::string_view key, const T& member, Presence presence, Codec codec) {
        field(key, member, presence, [&](const auto& v) { codec.write(w_, v); });
    }

private:
    template <class T, class Write>
    void field(std::string_view key, const T& member, Presence presence, Write write) {
        if constexpr (is_optional<T>::value) {
            if (!member) {
                if (presence != Omitted) w_.key(key).null();
                return;
            }
            w_.key(key);
            write(*member);
        } else {
            w_.key(key);
            write(member);
        }
    }

    json::Writer& w_;
};

// A record that refuses unknown keys says so with `static constexpr Keys k_keys = Keys::Refuse`.
template <class T>
constexpr Keys keys_of() {
    if constexpr (requires { T::k_keys; }) {
        return T::k_keys;
    } else {
        return Keys::Skip;
    }
}

template <class T>
Result<T> read_record(const Value& v, const std::string& name, Keys keys = keys_of<T>()) {
    if (!v.is_object()) {
        if constexpr (requires { T::k_name; }) {
            return bad(name, "expected " + std::string(T::k_name) + " as a JSON object");
        } else {
            return bad(name, "expected an object");
        }
    }
    T out{};
    ReadFields f(v, name);
    Describe<T>::fields(out, f);
    if (auto r = f.finish(keys); !r) return std::unexpected(r.error());
    return out;
}

template <class T>
void write_record(json::Writer& w, const T& value) {
    w.begin_object();
    WriteFields f(w);
    Describe<T>::fields(value, f);
    w.end_object();
}

// A whole body: one JSON value with only white space around it.
template <class T>
Result<T> read_body(std::string_view body, Keys keys = keys_of<T>()) {
    auto v = json::parse(body);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_record<T>(*v, "", keys);
}

template <class T>
Result<std::string> write_body(const T& value) {
    json::Writer w;
    write_record(w, value);
    return w.finish();
}

namespace detail {

template <class T>
inline constexpr bool is_hex_id = std::same_as<T, ids::VaultId> || std::same_as<T, ids::TokenId> ||
                                  std::same_as<T, ids::NameHmac> || std::same_as<T, ids::Hash32>;
template <class T>
inline constexpr bool is_b64 = std::same_as<T, ids::Key32> || std::same_as<T, ids::Sig64> || std::same_as<T, ids::B64>;

template <class E>
std::string error_text(const E& e) {
    if constexpr (std::same_as<E, std::string>) {
        return e;
    } else {
        return e.message();
    }
}

}  // namespace detail

template <class T>
Result<T> read_value(const Value& v, const std::string& name) {
    if constexpr (std::same_as<T, bool> || std::integral<T> || std::same_as<T, std::string>) {
        return json::get<T>(v, name);
    } else if constexpr (detail::is_hex_id<T> || detail::is_b64<T>) {
        if (!v.is_string()) return bad(name, "expected a string");
        const std::string& text = v.get_ref<const std::string&>();
        auto r = [&] {
            if constexpr (detail::is_hex_id<T>) {
                return T::from_hex(text);
            } else {
                return T::from_base64url(text);
            }
        }();
        if (!r) return bad(name, detail::error_text(r.error()));
        return std::move(*r);
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) return bad(name, "expected an array");
        T out;
        out.reserve(v.size());
        std::size_t i = 0;
        for (const Value& e : v) {
            auto item = read_value<typename T::value_type>(e, json::element_name(name, i++));
            if (!item) return std::unexpected(std::move(item.error()));
            out.push_back(std::move(*item));
        }
        return out;
    } else if constexpr (requires { T::read_json(v, name); }) {
        return T::read_json(v, name);
    } else {
        return read_record<T>(v, name);
    }
}

template <class T>
void write_value(json::Writer& w, const T& value) {
    if constexpr (std::same_as<T, bool> || std::integral<T> || std::same_as<T, std::string>) {
        w.value(value);
    } else if constexpr (detail::is_hex_id<T>) {
        w.value(value.to_hex());
    } else if constexpr (detail::is_b64<T>) {
        w.value(value.to_base64url());
    } else if constexpr (is_vector<T>::value) {
        w.begin_array();
        for (const auto& e : value) write_value(w, e);
        w.end_array();
    } else if constexpr (requires { value.write_json(w); }) {
        value.write_json(w);
    } else {
        write_record(w, value);
    }
}

// A u64 that must also fit a signed 64-bit integer: versions and sequence numbers are kept in
// TOML files, whose integers are signed.
struct StorableU64 {
    static Result<std::uint64_t> read(const Value& v, const std::string& name);
    static void write(json::Writer& w, std::uint64_t v) { w.value(v); }
};
inline constexpr StorableU64 storable{};

// A word of a closed list, read from a JSON string; any other word is refused with the list.
template <class E>
Result<E> read_word(const Value& v, const std::string& name) {
    if (!v.is_string()) return bad(name, "expected a string");
    const std::string& word = v.get_ref<const std::string&>();
    if (auto e = E::parse(word)) return *e;
    std::string list;
    for (auto w : E::k_words) list += (list.empty() ? "`" : ", `") + std::string(w) + "`";
    return bad(name, "unknown variant `" + word + "`, expected one of " + list);
}

}  // namespace zv::proto::api::fields
