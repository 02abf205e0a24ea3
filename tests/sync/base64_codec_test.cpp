// base64_codec_test - the sync mail's Base64 coding: line layout, padding, the decoder's
// leniencies and refusals, buffer reuse, and random round trips against Python's base64.
#include "sync/base64_codec.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempenv.h"

namespace {

using ruvsync::Base64Codec;

std::string encoded(std::string_view data) {
    Base64Codec c;
    EXPECT_TRUE(c.encode(data.data(), data.size()));
    EXPECT_EQ(c.encodedData()[c.encodedSize()], '\0');
    return c.encodedText();
}

TEST(Base64Codec, EncodingLayout) {
    struct Case {
        std::string data;
        std::string want;
    } cases[] = {
        {"", ""},
        {"Man", "TWFu"},          // a multiple of three: no line end
        {"Many", "TWFueQ==\r\n"}, // two groups, the second padded twice, then CR LF
        {"Ma", "TWE=\r\n"},       // one padding character
        {"M", "TQ==\r\n"},
        {std::string(57, 'a'), ""}, // filled below
    };
    // 57 bytes: one full line of 76 characters, ended by CR LF.
    cases[5].want = std::string(19 * 4, ' ');
    for (int i = 0; i < 19; ++i)
        cases[5].want.replace(i * 4, 4, "YWFh");
    cases[5].want += "\r\n";
    for (const Case& c : cases)
        EXPECT_EQ(encoded(c.data), c.want) << c.data.size() << " bytes";

    // 58 bytes: the full line, then a last group with its own CR LF.
    std::string e = encoded(std::string(58, 'a'));
    EXPECT_EQ(e.size(), 76u + 2 + 4 + 2);
    EXPECT_EQ(e.substr(76), "\r\nYQ==\r\n");
    // 60 bytes (a multiple of three, last line not full): no line end at the end.
    e = encoded(std::string(60, 'a'));
    EXPECT_EQ(e.substr(76), "\r\nYWFh");
    // 114 bytes: two full lines, each ended.
    e = encoded(std::string(114, 'a'));
    EXPECT_EQ(e.size(), 2u * 78);
    EXPECT_EQ(e.substr(e.size() - 2), "\r\n");
}

TEST(Base64Codec, EncodesATextUpToItsNul) {
    Base64Codec c;
    EXPECT_TRUE(c.encode("Man"));
    EXPECT_EQ(c.encodedText(), "TWFu");
    EXPECT_FALSE(c.encode(static_cast<const char*>(nullptr)));
}

TEST(Base64Codec, DecodingCases) {
    struct Case {
        std::string text;
        bool good;
        std::string want;
    } cases[] = {
        {"TWFu", true, "Man"},
        {"TQ==", true, "M"},  // two padding characters: one byte
        {"TWE=", true, "Ma"}, // one: two bytes
        {"TWFueQ==\r\n", true, "Many"},
        {"T W\r\nF\tu", true, "Man"}, // blanks and control bytes 7 to 13 anywhere
        {"\x07TWFu\x0b\x0c", true, "Man"},
        {"TWE", true, "Ma"}, // a last group of three characters
        {"TQ", true, "M"},   // of two
        {"", true, ""},
        {"TWFuT", false, "Man"},  // one character left: nothing for it
        {"TW\x01Fu", false, ""},  // a control byte outside 7 to 13
        {"TW-Fu", false, ""},     // not of the alphabet
        {"=WFu", false, ""},      // padding first
        {"TQ=u", false, ""},      // padding, then a value
        {"TQ==TWFu", false, "M"}, // a group after padding
    };
    for (const Case& c : cases) {
        Base64Codec codec;
        EXPECT_EQ(codec.decode(c.text.data(), c.text.size()), c.good) << c.text;
        EXPECT_EQ(codec.decodedBytes(), c.want) << c.text;
        EXPECT_EQ(codec.decodedData()[codec.decodedSize()], 0) << c.text;
    }
}

TEST(Base64Codec, TopBitCharactersReadAsTheirPlainForm) {
    std::string text = "TWFu";
    for (char& c : text)
        c = static_cast<char>(static_cast<unsigned char>(c) | 0x80);
    Base64Codec codec;
    EXPECT_TRUE(codec.decode(text.data(), text.size()));
    EXPECT_EQ(codec.decodedBytes(), "Man");
    std::string padded = "TQ";
    padded += static_cast<char>(61 + 128);
    padded += static_cast<char>(61 + 128);
    EXPECT_TRUE(codec.decode(padded.data(), padded.size()));
    EXPECT_EQ(codec.decodedBytes(), "M");
}

TEST(Base64Codec, DecodeTable) {
    const uint8_t* t = ruvsync::base64DecodeTable();
    int alphabet = 0, pads = 0, foreign = 0;
    for (int i = 0; i < 256; ++i) {
        if (t[i] < 64)
            ++alphabet;
        else if (t[i] == ruvsync::kBase64Pad)
            ++pads;
        else if (t[i] == ruvsync::kBase64Foreign)
            ++foreign;
    }
    EXPECT_EQ(alphabet, 128);
    EXPECT_EQ(pads, 2);
    EXPECT_EQ(foreign, 126);
    EXPECT_EQ(t['A'], 0);
    EXPECT_EQ(t['/'], 63);
    EXPECT_EQ(t['/' + 128], 63);
    EXPECT_EQ(t[189], ruvsync::kBase64Pad);
}

TEST(Base64Codec, BuffersAreReusedAndZeroFilled) {
    Base64Codec c;
    ASSERT_TRUE(c.reserveEncoded(10));
    const char* first = c.encodedData();
    ASSERT_TRUE(c.encode("abcdef"));
    EXPECT_EQ(c.encodedData(), first); // 4,096 bytes: no new buffer
    ASSERT_TRUE(c.reserveEncoded(4095));
    EXPECT_EQ(c.encodedData(), first);
    EXPECT_EQ(c.encodedSize(), 0u);
    EXPECT_EQ(c.encodedData()[0], '\0');
    ASSERT_TRUE(c.reserveEncoded(5000)); // a larger one: 8,192 bytes
    EXPECT_EQ(c.encodedSize(), 0u);
    // A shorter text after a longer one leaves nothing of the longer behind.
    ASSERT_TRUE(c.encode(std::string(300, 'x').c_str()));
    ASSERT_TRUE(c.encode("x"));
    EXPECT_EQ(std::string(c.encodedData()), "eA==\r\n");
}

TEST(Base64Codec, IsSkipped) {
    Base64Codec c;
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(c.isSkipped(static_cast<char>(i)), (i >= 7 && i <= 13) || i == 32) << i;
}

// Arbitrary bytes never make the decoder write past its buffer or claim more than three
// bytes for four characters; a text of the alphabet alone decodes without complaint.
TEST(Base64Codec, ArbitraryInputStaysInBounds) {
    std::mt19937 rng(4711);
    Base64Codec c;
    for (int round = 0; round < 2000; ++round) {
        std::string text(rng() % 300, '\0');
        for (char& b : text)
            b = static_cast<char>(rng() & 0xff);
        (void)c.decode(text.data(), text.size());
        EXPECT_LE(c.decodedSize(), text.size() / 4 * 3 + 2);
        EXPECT_EQ(c.decodedData()[c.decodedSize()], 0);
    }
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int round = 0; round < 200; ++round) {
        std::string text((rng() % 75 + 1) * 4, 'A');
        for (char& b : text)
            b = alphabet[rng() % 64];
        EXPECT_TRUE(c.decode(text.data(), text.size())) << text;
        EXPECT_EQ(c.decodedSize(), text.size() / 4 * 3);
        ASSERT_TRUE(c.encode(c.decodedData(), c.decodedSize()));
        std::string back = c.encodedText();
        std::string joined;
        for (char ch : back)
            if (ch != '\r' && ch != '\n')
                joined += ch;
        EXPECT_EQ(joined, text);
    }
}

// Random blobs: ours against Python's b64encode, and Python's text (in its own line
// layout) decoded by ours; sizes around the line and group edges included.
TEST(Base64Codec, RandomRoundTripsAgainstPython) {
    testsupport::TempEnv env;
    std::mt19937 rng(20260417);
    std::vector<size_t> sizes = {0,   1,   2,   3,   4,    56,   57,   58,   59,
                                 113, 114, 115, 171, 4095, 4096, 4097, 65536};
    for (int i = 0; i < 40; ++i)
        sizes.push_back(rng() % 20000);
    const std::string dir = env.root();
    std::vector<std::string> blobs;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string blob(sizes[i], '\0');
        for (char& b : blob)
            b = static_cast<char>(rng() & 0xff);
        blobs.push_back(blob);
        std::ofstream(dir + "/" + std::to_string(i) + ".bin", std::ios::binary) << blob;
        std::ofstream(dir + "/" + std::to_string(i) + ".ours", std::ios::binary) << encoded(blob);
    }
    const std::string script = dir + "/check.py";
    std::ofstream(script) << "import base64, sys\n"
                             "d = sys.argv[1]\n"
                             "for i in range(int(sys.argv[2])):\n"
                             "    data = open(f'{d}/{i}.bin', 'rb').read()\n"
                             "    ours = open(f'{d}/{i}.ours', 'rb').read()\n"
                             "    lines = ours.split(b'\\r\\n')\n"
                             "    if lines[-1] == b'': lines.pop()\n"
                             "    assert all(len(l) == 76 for l in lines[:-1]), i\n"
                             "    assert not lines or 0 < len(lines[-1]) <= 76, i\n"
                             "    joined = b''.join(lines)\n"
                             "    assert joined == base64.b64encode(data), i\n"
                             "    assert base64.b64decode(joined, validate=True) == data, i\n"
                             "    open(f'{d}/{i}.py', 'wb').write(base64.encodebytes(data))\n";
    std::string cmd =
        "/usr/bin/python3 '" + script + "' '" + dir + "' " + std::to_string(sizes.size());
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string py = testsupport::slurp(dir + "/" + std::to_string(i) + ".py");
        Base64Codec c;
        EXPECT_TRUE(c.decode(py.data(), py.size())) << i;
        EXPECT_EQ(c.decodedBytes(), blobs[i]) << "blob " << i << " of " << sizes[i] << " bytes";
        // Our own text back through ours, and with blanks thrown in.
        std::string ours = encoded(blobs[i]);
        std::string spaced;
        for (size_t k = 0; k < ours.size(); ++k) {
            spaced += ours[k];
            if (k % 7 == 3)
                spaced += ' ';
        }
        EXPECT_TRUE(c.decode(spaced.c_str())) << i;
        EXPECT_EQ(c.decodedBytes(), blobs[i]) << i;
    }
}

} // namespace
