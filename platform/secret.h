// secret - SecretString, the string that holds a password: its bytes are overwritten
// before its memory is let go, and it has no formatter.
//
// Overwritten (explicit_bzero, which the compiler may not drop) are:
//   - the bytes held in the object itself (a short text) and in its heap block, when it
//     is destroyed, cleared or given a new value (before the new value goes in);
//   - every heap block it lets go, also one left behind when it grows;
//   - what a moved-from string held.
// It converts to std::string_view for the calls that take a secret (the log sink, the
// POP3 client, constant-time comparison); a copy made from that view is the caller's to
// wipe. No operator<< exists, so a secret is never formatted by accident.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

// Overwrites n bytes at p; never optimised away.
void wipeBytes(void* p, size_t n) noexcept;

// Overwrites every byte a plain string holds, its unused room too, and empties it (for
// buffers that may have carried a secret, such as a command line).
void wipeString(std::string& s) noexcept;

// A heap block of a secret: taken, and given back overwritten.
void* takeSecretBlock(size_t bytes);
void releaseSecretBlock(void* block, size_t bytes) noexcept;

// Tests only: observer(block, bytes) is called with every heap block of a secret after it
// was overwritten and before it is given back (null removes it).
void setSecretReleaseObserverForTest(void (*observer)(const unsigned char* block, size_t bytes));

// The allocator of SecretString: its blocks are overwritten before they are given back.
template <class T> struct WipingAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    WipingAllocator() noexcept = default;
    template <class U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(takeSecretBlock(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { releaseSecretBlock(p, n * sizeof(T)); }
    template <class U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

class SecretString {
    using Text = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
    template <class T>
    static constexpr bool kText = std::is_convertible_v<const T&, std::string_view> &&
                                  !std::is_same_v<std::remove_cvref_t<T>, SecretString>;

public:
    SecretString() = default;
    template <class T>
    requires kText<T> SecretString(const T& text) { // NOLINT: as a std::string would take it
        const std::string_view v(text);
        text_.assign(v.data(), v.size());
    }
    SecretString(const SecretString& other) : text_(other.text_) {}
    SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    ~SecretString() { wipe(); }

    SecretString& operator=(const SecretString& other) {
        if (this != &other)
            assign(other.text_.data(), other.text_.size());
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    template <class T>
    requires kText<T> SecretString& operator=(const T& text) {
        const std::string_view v(text);
        assign(v.data(), v.size());
        return *this;
    }
    // The old value is overwritten first (a view into it is copied before).
    void assign(const char* data, size_t size) {
        SecretString copy;
        copy.text_.assign(data, size);
        *this = std::move(copy);
    }
    void clear() { wipe(); }

    const char* data() const { return text_.data(); }
    size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    std::string_view view() const { return std::string_view(text_.data(), text_.size()); }
    operator std::string_view() const { return view(); } // NOLINT: the calls that take one

    bool operator==(const SecretString& other) const { return view() == other.view(); }
    template <class T>
    requires kText<T>
    bool operator==(const T& other) const { return view() == std::string_view(other); }

private:
    // Every byte the object can hold, the unused ones included, then empty.
    void wipe() noexcept {
        text_.resize(text_.capacity()); // no reallocation: only the bytes become the text's
        wipeBytes(text_.data(), text_.size());
        text_.clear();
    }

    Text text_;
};

} // namespace platform
