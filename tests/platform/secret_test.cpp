// secret_test - SecretString: nothing of a secret is left in memory it lets go, neither
// in its own object (a short secret) nor in a heap block (a long one).
#include "platform/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::SecretString;

const std::string kShort = "pw-Zq8";                               // held in the object itself
const std::string kLong = "long-password-" + std::string(60, 'Q'); // held in a heap block

// The heap blocks of secrets given back while an instance lives, as they were when given
// back (after the overwrite, before the heap has them again).
class ReleasedBlocks {
public:
    ReleasedBlocks() {
        current_ = this;
        platform::setSecretReleaseObserverForTest(&observe);
    }
    ~ReleasedBlocks() {
        platform::setSecretReleaseObserverForTest(nullptr);
        current_ = nullptr;
    }
    std::vector<std::string> blocks;

private:
    static void observe(const unsigned char* block, size_t bytes) {
        current_->blocks.emplace_back(reinterpret_cast<const char*>(block), bytes);
    }
    static inline ReleasedBlocks* current_ = nullptr;
};

bool allZero(const std::string& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// An object of type T made in storage that outlives it; use(object) runs, the object is
// destroyed, and the storage's bytes (an unsigned char array, which goes on existing) are
// the result.
template <class T, class F> std::string storageAfter(F&& use) {
    alignas(T) unsigned char storage[sizeof(T)] = {};
    T* object = ::new (storage) T();
    use(*object);
    object->~T();
    return std::string(reinterpret_cast<const char*>(storage), sizeof storage);
}

TEST(SecretString, AShortSecretIsNotLeftInItsObject) {
    const std::string after = storageAfter<SecretString>([](SecretString& s) { s = kShort; });
    EXPECT_EQ(after.find(kShort), std::string::npos);
    EXPECT_TRUE(allZero(after.substr(after.size() - 16))); // the in-object buffer
    // What this looks for is there to be found: a plain string leaves it behind.
    const std::string plain = storageAfter<std::string>([](std::string& s) { s = kShort; });
    EXPECT_NE(plain.find(kShort), std::string::npos);
}

TEST(SecretString, ReassignedMovedAndClearedValuesAreOverwritten) {
    struct Case {
        const char* name;
        void (*use)(SecretString& s);
    };
    const Case cases[] = {
        {"given a shorter value",
         [](SecretString& s) {
             s = kShort;
             s = "ab";
             EXPECT_EQ(s, "ab");
         }},
        {"cleared",
         [](SecretString& s) {
             s = kShort;
             s.clear();
             EXPECT_TRUE(s.empty());
         }},
        {"moved from",
         [](SecretString& s) {
             s = kShort;
             SecretString taken(std::move(s));
             EXPECT_EQ(taken, kShort);
         }},
        {"moved over",
         [](SecretString& s) {
             s = kShort;
             SecretString other = "xy";
             other = std::move(s);
             EXPECT_EQ(other, kShort);
         }},
        {"given a view of itself",
         [](SecretString& s) {
             s = kShort;
             s = std::string_view(s).substr(3);
             EXPECT_EQ(s, kShort.substr(3));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The object's bytes while it still lives (its object representation) and after.
        alignas(SecretString) unsigned char storage[sizeof(SecretString)] = {};
        SecretString* s = ::new (storage) SecretString();
        c.use(*s);
        const std::string living(reinterpret_cast<const char*>(storage), sizeof storage);
        EXPECT_EQ(living.find(kShort), std::string::npos);
        s->~SecretString();
    }
}

TEST(SecretString, HeapBlocksAreOverwrittenBeforeTheyAreGivenBack) {
    ReleasedBlocks released;
    {
        SecretString grown = "short";
        grown = kLong;                 // a heap block
        grown = kLong + kLong + kLong; // a larger one: the first is given back
        SecretString copy = grown;
        SecretString moved = std::move(copy);
        moved = "tiny";
        EXPECT_EQ(grown, kLong + kLong + kLong);
    }
    ASSERT_GE(released.blocks.size(), 3u);
    for (const std::string& block : released.blocks) {
        EXPECT_TRUE(allZero(block));
        EXPECT_GE(block.size(), kLong.size());
    }
}

TEST(SecretString, ReadsAsTheTextItHolds) {
    SecretString s = std::string("p\0ss", 4);
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(s, std::string("p\0ss", 4));
    EXPECT_EQ(std::string_view(s), std::string_view("p\0ss", 4));
    EXPECT_FALSE(s == "p");
    EXPECT_TRUE(SecretString(kLong) == SecretString(kLong));
    std::string out;
    out = s; // a copy for a caller that needs one
    EXPECT_EQ(out, std::string("p\0ss", 4));
    s.assign("abc", 2);
    EXPECT_EQ(s, "ab");
    EXPECT_TRUE(SecretString().empty());
}

} // namespace
