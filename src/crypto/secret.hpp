#pragma once
// A byte buffer for key material, tokens and plaintext that zeroes itself when released.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zv::crypto {

namespace detail {
// What grow_unset appends; as a value (inserted before existing bytes) it is zero.
struct Unset {
    constexpr operator std::uint8_t() const noexcept { return 0; }
};
inline constexpr Unset k_unset{};

// std::allocator, except that a byte built from Unset is left unwritten, so a buffer about to be
// overwritten whole need not be zeroed first. Every other byte is built as std::allocator does.
template <class T>
struct BytesAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = BytesAllocator<U>;
    };
    BytesAllocator() = default;
    template <class U>
    BytesAllocator(const BytesAllocator<U>&) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 1 && (std::is_same_v<std::remove_cvref_t<Args>, Unset> && ...))
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// `count` Unset values, for vector::insert.
struct Unsets {
    using iterator_category = std::forward_iterator_tag;
    using value_type = Unset;
    using difference_type = std::ptrdiff_t;
    using pointer = const Unset*;
    using reference = const Unset&;
    std::size_t count = 0;
    const Unset& operator*() const noexcept { return k_unset; }
    Unsets& operator++() noexcept {
        ++count;
        return *this;
    }
    Unsets operator++(int) noexcept { return {count++}; }
    bool operator==(const Unsets&) const = default;
};
}  // namespace detail

using Bytes = std::vector<std::uint8_t, detail::BytesAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

// Appends `len` bytes left unset, for storage the caller overwrites whole before anyone reads it.
inline void grow_unset(Bytes& bytes, std::size_t len) {
    bytes.insert(bytes.end(), detail::Unsets{0}, detail::Unsets{len});
}

void wipe(void* data, std::size_t len) noexcept;

inline ByteView as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Secret {
public:
    Secret() = default;
    explicit Secret(std::size_t len) : data_(len, 0) {}
    // `len` bytes left unset, for a buffer the caller overwrites whole before reading it.
    static Secret uninitialized(std::size_t len) {
        Secret s;
        grow_unset(s.data_, len);
        return s;
    }
    explicit Secret(ByteView bytes) : data_(bytes.begin(), bytes.end()) {}
    static Secret from_string(std::string_view s) { return Secret(as_bytes(s)); }
    // Takes the bytes and wipes the source.
    static Secret take(Bytes& bytes) {
        Secret s{ByteView(bytes)};
        wipe(bytes.data(), bytes.size());
        bytes.clear();
        return s;
    }
    static Secret take(std::string& text) {
        Secret s = from_string(text);
        wipe(text.data(), text.size());
        text.clear();
        return s;
    }

    Secret(const Secret& other) : data_(other.data_) {}
    Secret& operator=(const Secret& other) {
        if (this != &other) {
            clear();
            data_ = other.data_;
        }
        return *this;
    }
    Secret(Secret&& other) noexcept : data_(std::move(other.data_)) { other.clear(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            clear();
            data_ = std::move(other.data_);
            other.clear();
        }
        return *this;
    }
    ~Secret() { clear(); }

    void clear() noexcept {
        // Zero the whole allocation, not just the used part, before giving it back.
        if (data_.capacity() != 0) {
            grow_unset(data_, data_.capacity() - data_.size());
            wipe(data_.data(), data_.size());
        }
        data_.clear();
        data_.shrink_to_fit();
    }
    // Growing reallocates: copy into a fresh buffer and wipe the old one ourselves.
    void append(ByteView bytes) {
        if (data_.size() + bytes.size() > data_.capacity()) {
            Storage bigger;
            bigger.reserve(std::max<std::size_t>(64, 2 * (data_.size() + bytes.size())));
            bigger.assign(data_.begin(), data_.end());
            clear();
            data_ = std::move(bigger);
        }
        data_.insert(data_.end(), bytes.begin(), bytes.end());
    }
    void append(std::string_view s) { append(as_bytes(s)); }
    // Bytes added are zero.
    void resize(std::size_t len) {
        if (len <= data_.capacity()) {
            std::size_t old = data_.size();
            data_.resize(len);
            if (len > old) std::fill(data_.begin() + static_cast<std::ptrdiff_t>(old), data_.end(), 0);
            return;
        }
        Secret grown(len);
        std::copy(data_.begin(), data_.end(), grown.data_.begin());
        *this = std::move(grown);
    }

    std::uint8_t* data() noexcept { return data_.data(); }
    const std::uint8_t* data() const noexcept { return data_.data(); }
    std::size_t size() const noexcept { return data_.size(); }
    bool empty() const noexcept { return data_.empty(); }
    std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
    ByteView view() const noexcept { return {data_.data(), data_.size()}; }
    std::span<std::uint8_t> span() noexcept { return {data_.data(), data_.size()}; }
    std::string_view str() const noexcept {
        return {reinterpret_cast<const char*>(data_.data()), data_.size()};
    }
    auto begin() const noexcept { return data_.begin(); }
    auto end() const noexcept { return data_.end(); }

    // Constant-time comparison.
    bool operator==(const Secret& other) const noexcept;

private:
    using Storage = Bytes;
    Storage data_;
};

}  // namespace zv::crypto
