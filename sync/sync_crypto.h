// sync_crypto - what makes a sync point authentic: the account's keys, this installation's
// tag, the MAC of a plain sync point and the authenticated cipher stage.
//
// Keys. A 32-byte master key is PBKDF2-HMAC-SHA256 of the account's POP3 password (as the
// account list keeps it after the first accepted login), salted with a fixed label, a NUL
// and the account's own address in lower case, kSyncKeyIterations rounds; worked out once
// per process and account (cached by a digest of name, address and password). HKDF-SHA256
// splits it into a MAC key and a cipher key. Every computer of the user that knows the same
// password derives the same keys; nobody without it can make or read a sync point. No
// password or no address: no keys.
//
// Cipher stage image: "RVSE", version byte 1, three zero bytes, a random 12-byte nonce, the
// ChaCha20-Poly1305 ciphertext of the plain file, its 16-byte tag. The first 20 bytes are
// authenticated with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nettle/sha2.h>

#include "ruvutils/cistring.h"

namespace ruvutils {
class EmailAccount;
}

namespace ruvsync {

using ruvutils::EmailAccount;

// SHA-256 of a sequence of pieces, each fed with its length (8 bytes, little-endian) first,
// so that no two sequences of pieces feed the same bytes.
class PiecesDigest {
public:
    PiecesDigest() { sha256_init(&ctx_); }
    void add(std::string_view piece) {
        const uint64_t size = piece.size();
        uint8_t length[8];
        for (int i = 0; i < 8; ++i)
            length[i] = static_cast<uint8_t>(size >> (8 * i));
        sha256_update(&ctx_, sizeof length, length);
        sha256_update(&ctx_, piece.size(), reinterpret_cast<const uint8_t*>(piece.data()));
    }
    // The digest (32 bytes); the pieces start again.
    std::string digest() {
        std::string out(SHA256_DIGEST_SIZE, '\0');
        sha256_digest(&ctx_, out.size(), reinterpret_cast<uint8_t*>(out.data()));
        return out;
    }

private:
    sha256_ctx ctx_;
};

inline constexpr unsigned kSyncKeyIterations = 120000;
inline constexpr size_t kInstallationTagBytes = 16;
inline constexpr size_t kMacBytes = 32;
inline constexpr std::string_view kCipherMagic{"RVSE", 4};
inline constexpr size_t kCipherHeaderBytes = 20;
inline constexpr size_t kCipherTagBytes = 16;

struct SyncKeys {
    std::array<uint8_t, 32> mac{};
    std::array<uint8_t, 32> cipher{};
};

using InstallationTag = std::array<uint8_t, kInstallationTagBytes>;
using Mac = std::array<uint8_t, kMacBytes>;

// The keys of an account (false, logged, when it has no POP3 password or no address).
[[nodiscard]] bool syncKeysFor(const EmailAccount& account, SyncKeys& keys);
// The same for an account of the account list found by its account name.
[[nodiscard]] bool syncKeysForAccount(const ruvutils::cistring& accountName, SyncKeys& keys);

// HMAC-SHA256 under the MAC key of the pieces given, one after the other.
Mac syncMac(const SyncKeys& keys, std::initializer_list<std::string_view> pieces);
// Compares two MACs in constant time.
bool macEquals(const Mac& a, const Mac& b);

// This installation's tag: 16 random bytes made once and kept (0600) in the data folder as
// kTagFileName. false when it can be neither read nor made (a damaged file is left alone),
// or, with make false, when it was never made (this installation never wrote a sync point).
inline constexpr const char* kTagFileName = "syncpoint.tag";
[[nodiscard]] bool installationTag(InstallationTag& tag, bool make = true);

// The cipher stage of a plain file, and back. openCipher gives false (out untouched) for an
// image that is not ours, is cut, or fails its tag.
[[nodiscard]] bool sealCipher(const SyncKeys& keys, std::string_view plain, std::string& out);
[[nodiscard]] bool openCipher(const SyncKeys& keys, std::string_view image, std::string& out);
inline bool isCipherImage(std::string_view bytes) {
    return bytes.size() >= kCipherMagic.size() && bytes.substr(0, 4) == kCipherMagic;
}

// Forgets the cached keys (tests that change passwords).
void forgetSyncKeys();

} // namespace ruvsync
