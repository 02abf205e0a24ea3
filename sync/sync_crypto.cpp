// sync_crypto - keys, tag, MAC and the cipher stage of sync points (nettle).
#include "sync/sync_crypto.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/chacha-poly1305.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/pbkdf2.h>
#include <nettle/sha2.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "ruvutils/account.h"
#include "ruvutils/log.h"

using namespace ruvutils;

namespace ruvsync {

namespace {

constexpr std::string_view kKeyLabel{"Veltrane Mailvane sync point keys v1"};
constexpr std::string_view kHkdfSalt{"Veltrane Mailvane sync point split"};

std::mutex keysMutex;
std::map<std::string, SyncKeys>& keyCache() {
    static std::map<std::string, SyncKeys> cache;
    return cache;
}

bool randomBytes(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

bool syncKeysFor(const EmailAccount& account, SyncKeys& keys) {
    std::string_view password = account.pop3Password.view();
    std::string address = lowerAscii(view(account.emailAddress));
    if (password.empty() || address.empty()) {
        logWrite("RuvSync: account [%s] has no POP3 password or address yet: no sync point keys\n",
                 account.accountName.c_str());
        return false;
    }
    // The cache is keyed by a digest, so the password itself is kept nowhere else.
    PiecesDigest digest;
    digest.add(toCs(account.accountName));
    digest.add(address);
    digest.add(password);
    const std::string id = digest.digest();

    std::lock_guard<std::mutex> lock(keysMutex);
    auto found = keyCache().find(id);
    if (found != keyCache().end()) {
        keys = found->second;
        return true;
    }
    std::string salt(kKeyLabel);
    salt.push_back('\0');
    salt += address;
    uint8_t master[32];
    pbkdf2_hmac_sha256(password.size(), reinterpret_cast<const uint8_t*>(password.data()),
                       kSyncKeyIterations, salt.size(),
                       reinterpret_cast<const uint8_t*>(salt.data()), sizeof master, master);
    hmac_sha256_ctx mac;
    uint8_t prk[SHA256_DIGEST_SIZE];
    hmac_sha256_set_key(&mac, kHkdfSalt.size(), reinterpret_cast<const uint8_t*>(kHkdfSalt.data()));
    hkdf_extract(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
                 reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
                 sizeof master, master, prk);
    hmac_sha256_set_key(&mac, sizeof prk, prk);
    SyncKeys made;
    hkdf_expand(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
                reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
                3, reinterpret_cast<const uint8_t*>("mac"), made.mac.size(), made.mac.data());
    hmac_sha256_set_key(&mac, sizeof prk, prk);
    hkdf_expand(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
                reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
                6, reinterpret_cast<const uint8_t*>("cipher"), made.cipher.size(),
                made.cipher.data());
    explicit_bzero(master, sizeof master);
    explicit_bzero(prk, sizeof prk);
    explicit_bzero(&mac, sizeof mac);
    keyCache()[id] = made;
    keys = made;
    return true;
}

bool syncKeysForAccount(const ruvutils::cistring& accountName, SyncKeys& keys) {
    EmailAccountSet set;
    if (!loadAccountSet(set)) {
        logWrite("RuvSync: the account list cannot be read: no sync point keys\n");
        return false;
    }
    const EmailAccount* account = set.findByAccountName(accountName);
    if (!account) {
        logWrite("RuvSync: no account [%s] in the account list: no sync point keys\n",
                 accountName.c_str());
        return false;
    }
    return syncKeysFor(*account, keys);
}

void forgetSyncKeys() {
    std::lock_guard<std::mutex> lock(keysMutex);
    keyCache().clear();
}

Mac syncMac(const SyncKeys& keys, std::initializer_list<std::string_view> pieces) {
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, keys.mac.size(), keys.mac.data());
    for (std::string_view data : pieces)
        hmac_sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    Mac out;
    hmac_sha256_digest(&ctx, out.size(), out.data());
    return out;
}

bool macEquals(const Mac& a, const Mac& b) {
    return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

bool installationTag(InstallationTag& tag, bool make) {
    std::string dir = platform::dataDir();
    if (dir.empty())
        return false;
    std::string path = platform::joinPath(dir, kTagFileName);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::optional<std::string> data = platform::readFile(path, 1024);
        if (data) {
            if (data->size() != tag.size()) {
                logWrite("RuvSync: the installation tag [%s] is damaged; left alone\n",
                         path.c_str());
                return false;
            }
            std::memcpy(tag.data(), data->data(), tag.size());
            return true;
        }
        if (!make)
            return false;
        // Made once: the first writer wins, a second one reads what the first made.
        InstallationTag fresh;
        if (!randomBytes(fresh.data(), fresh.size()))
            return false;
        std::string temp = path + ".new" + std::to_string(getpid());
        if (!platform::writeFileAtomic(
                temp, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size())))
            return false;
        int linked = ::link(temp.c_str(), path.c_str());
        ::unlink(temp.c_str());
        if (linked != 0 && errno != EEXIST) {
            logWrite("RuvSync: the installation tag [%s] cannot be made (%s)\n", path.c_str(),
                     std::strerror(errno));
            return false;
        }
    }
    return false;
}

bool sealCipher(const SyncKeys& keys, std::string_view plain, std::string& out) {
    std::string image(kCipherMagic);
    image.push_back('\x01');
    image.append(3, '\0');
    uint8_t nonce[CHACHA_POLY1305_NONCE_SIZE];
    if (!randomBytes(nonce, sizeof nonce))
        return false;
    image.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    size_t at = image.size();
    image.resize(at + plain.size() + kCipherTagBytes);
    chacha_poly1305_ctx ctx;
    chacha_poly1305_set_key(&ctx, keys.cipher.data());
    chacha_poly1305_set_nonce(&ctx, nonce);
    chacha_poly1305_update(&ctx, kCipherHeaderBytes,
                           reinterpret_cast<const uint8_t*>(image.data()));
    chacha_poly1305_encrypt(&ctx, plain.size(), reinterpret_cast<uint8_t*>(image.data() + at),
                            reinterpret_cast<const uint8_t*>(plain.data()));
    chacha_poly1305_digest(&ctx, kCipherTagBytes,
                           reinterpret_cast<uint8_t*>(image.data() + at + plain.size()));
    explicit_bzero(&ctx, sizeof ctx);
    out = std::move(image);
    return true;
}

bool openCipher(const SyncKeys& keys, std::string_view image, std::string& out) {
    if (image.size() < kCipherHeaderBytes + kCipherTagBytes || !isCipherImage(image) ||
        image[4] != '\x01' || image[5] != 0 || image[6] != 0 || image[7] != 0)
        return false;
    size_t length = image.size() - kCipherHeaderBytes - kCipherTagBytes;
    std::string plain(length, '\0');
    chacha_poly1305_ctx ctx;
    chacha_poly1305_set_key(&ctx, keys.cipher.data());
    chacha_poly1305_set_nonce(&ctx, reinterpret_cast<const uint8_t*>(image.data() + 8));
    chacha_poly1305_update(&ctx, kCipherHeaderBytes,
                           reinterpret_cast<const uint8_t*>(image.data()));
    chacha_poly1305_decrypt(&ctx, length, reinterpret_cast<uint8_t*>(plain.data()),
                            reinterpret_cast<const uint8_t*>(image.data() + kCipherHeaderBytes));
    uint8_t tag[kCipherTagBytes];
    chacha_poly1305_digest(&ctx, sizeof tag, tag);
    explicit_bzero(&ctx, sizeof ctx);
    if (!memeql_sec(tag, image.data() + kCipherHeaderBytes + length, sizeof tag)) {
        explicit_bzero(plain.data(), plain.size());
        return false;
    }
    out = std::move(plain);
    return true;
}

} // namespace ruvsync
