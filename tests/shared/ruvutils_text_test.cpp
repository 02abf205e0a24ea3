// stringTrim, base64 (RFC 4648) and isValidEmail.
#include "ruvutils/text.h"

#include <gtest/gtest.h>

using namespace ruvutils;

namespace {

TEST(StringTrim, RemovesOuterSpaceOnly) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"abc", "abc"},
        {" \t\r\n\v\fabc \t\r\n", "abc"},
        {"  a b  ", "a b"},
        {"\r\nline\r\n", "line"},
        {" <bob@example.com>;", "<bob@example.com>;"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stringTrim(std::string(c.in)), c.want) << "[" << c.in << "]";
        EXPECT_EQ(stringTrim(toCi(c.in)), toCi(c.want)) << "[" << c.in << "]";
        EXPECT_EQ(stringTrim(c.in), c.want);
    }
    EXPECT_EQ(stringTrim(std::string("\0x\0", 3)), std::string("\0x\0", 3)); // NUL is not space
}

// RFC 4648 section 10.
TEST(Base64, TestVectorsEncodeAndDecode) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(base64Encode(plain), coded);
        auto back = base64Decode(coded);
        ASSERT_TRUE(back.has_value()) << coded;
        EXPECT_EQ(*back, plain);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 256; ++i)
            all += static_cast<char>(i);
    for (size_t n = 0; n <= all.size(); n += 37) {
        std::string part = all.substr(0, n);
        auto back = base64Decode(base64Encode(part));
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_EQ(*back, part);
    }
    EXPECT_EQ(base64Encode(std::string("\xff\xfe\xfd", 3)), "//79");
    EXPECT_EQ(base64Encode(std::string("\xfb\xef", 2)), "++8=");
}

TEST(Base64, LineBreaksAreSkipped) {
    EXPECT_EQ(base64Decode("Zm9v\r\nYmFy\r\n"), "foobar");
    EXPECT_EQ(base64Decode("Zm\n9vYg=\r\n="), "foob");
    EXPECT_EQ(base64Decode("\r\n"), "");
}

TEST(Base64, MalformedInputIsRefused) {
    const char* bad[] = {
        "Zg",           // not whole groups
        "Zg=",          // not whole groups
        "Zm9vY",        // not whole groups
        "Z===",         // three pads
        "====",         // nothing but padding
        "Zg==Zg==",     // padding before the end
        "Zm=v",         // padding inside a group
        "Zh==",         // bits under the padding not zero
        "Zm9=",         // bits under the padding not zero
        "Zm9v YmFy",    // blank
        "Zm9v\tYmFy",   // tab
        "Zm9v!mFy",     // outside the alphabet
        "Zm9v-_Fy",     // the URL-safe alphabet is not base64
        "Zm9v\xc3\xa9", // non-ASCII
    };
    for (const char* b : bad)
        EXPECT_FALSE(base64Decode(b).has_value()) << b;
    EXPECT_FALSE(base64Decode(std::string("Zm9v\0AAA", 8)).has_value());
}

TEST(Base64, ResultSizeIsBounded) {
    EXPECT_FALSE(base64Decode("Zm9vYmFy", 5).has_value());
    EXPECT_EQ(base64Decode("Zm9vYmFy", 6), "foobar");
    EXPECT_EQ(base64Decode("Zm9vYg==", 4), "foob");
    EXPECT_FALSE(base64Decode("Zm9vYg==", 3).has_value());
}

TEST(IsValidEmail, Table) {
    const std::string local64(64, 'a'), local65(65, 'a');
    const std::string label63(63, 'b'), label64(64, 'b');
    // A domain of exactly 255 bytes: three labels of 63, one of 60 and "de".
    const std::string domain255 =
        label63 + "." + label63 + "." + label63 + "." + std::string(60, 'c') + ".de";
    ASSERT_EQ(domain255.size(), 255u);
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"user@example.com", true},
        {"user+tag@example.com", true},
        {"first.last@sub.example.co.uk", true},
        {"o'brien@example.ie", true},
        {"!#$%&'*+-/=?^_`{|}~@example.com", true},
        {"x@a-b.example", true},
        {"UPPER@EXAMPLE.COM", true},
        {"1@2.3", true},
        {local64 + "@example.com", true},
        {"u@" + label63 + ".com", true},
        {"u@" + domain255, true},
        {"", false},
        {"example.com", false},
        {"@example.com", false},
        {"user@", false},
        {"user@localhost", false},
        {"user@@example.com", false},
        {"a@b@example.com", false},
        {".user@example.com", false},
        {"user.@example.com", false},
        {"us..er@example.com", false},
        {"user name@example.com", false},
        {" user@example.com", false},
        {"user@example.com ", false},
        {"user@exa mple.com", false},
        {"<user@example.com>", false},
        {"User <user@example.com>", false},
        {"\"quoted\"@example.com", false},
        {"user(comment)@example.com", false},
        {"user@example..com", false},
        {"user@.example.com", false},
        {"user@example.com.", false},
        {"user@-example.com", false},
        {"user@example-.com", false},
        {"user@exa_mple.com", false},
        {"user@[192.0.2.1]", false},
        {"user@example.com\r\n", false},
        {std::string("user\0@example.com", 17), false},
        {"us\ter@example.com", false},
        {"us\x7f"
         "er@example.com",
         false},
        {"us\xc3\xa9r@example.com", false},
        {"user@ex\xc3\xa4mple.com", false},
        {local65 + "@example.com", false},
        {"u@" + label64 + ".com", false},
        {"u@" + domain255 + "x", false},
        {"u@a." + domain255, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidEmail(c.text), c.valid) << "[" << c.text << "]";
        EXPECT_EQ(isValidEmail(toCi(c.text)), c.valid) << "[" << c.text << "]";
    }
    EXPECT_FALSE(isValidEmail(static_cast<const char*>(nullptr)));
}

} // namespace
