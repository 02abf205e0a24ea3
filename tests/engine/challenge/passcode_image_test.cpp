// passcode_image_test - the passcode picture: drawing, and its GIF stream read back by a decoder.
#include "engine/challenge/passcode_image.h"

#include <gif_lib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/tempenv.h"

namespace {

using engine::PasscodeImage;

// Offsets of the stream's fixed parts.
constexpr size_t kColourTableOffset = 13;
constexpr size_t kDescriptorOffset = 37;
constexpr size_t kMinCodeSizeOffset = 47;
constexpr size_t kDataOffset = 48;

struct MemoryInput {
    const uint8_t* data;
    size_t size;
    size_t position;
};

int readFromMemory(GifFileType* gif, GifByteType* buffer, int length) noexcept {
    auto* input = static_cast<MemoryInput*>(gif->UserData);
    if (length <= 0) {
        return 0;
    }
    const size_t count = std::min(static_cast<size_t>(length), input->size - input->position);
    std::memcpy(buffer, input->data + input->position, count);
    input->position += count;
    return static_cast<int>(count);
}

struct Decoded {
    bool ok = false;
    std::string error;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> indices; // one colour index per pixel, rows top to bottom
    std::vector<GifColorType> colours;
};

// Decodes a GIF stream with giflib.
Decoded decode(const std::vector<uint8_t>& stream) {
    Decoded result;
    MemoryInput input{stream.data(), stream.size(), 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&input, readFromMemory, &error);
    if (!gif) {
        result.error = std::string("DGifOpen: ") + GifErrorString(error);
        return result;
    }
    if (DGifSlurp(gif) != GIF_OK) {
        result.error = std::string("DGifSlurp: ") + GifErrorString(gif->Error);
    } else if (gif->ImageCount != 1) {
        result.error = "image count " + std::to_string(gif->ImageCount);
    } else {
        const SavedImage& image = gif->SavedImages[0];
        result.width = image.ImageDesc.Width;
        result.height = image.ImageDesc.Height;
        result.indices.assign(image.RasterBits,
                              image.RasterBits + static_cast<size_t>(result.width) * result.height);
        if (gif->SColorMap) {
            result.colours.assign(gif->SColorMap->Colors,
                                  gif->SColorMap->Colors + gif->SColorMap->ColorCount);
        }
        result.ok = gif->SWidth == result.width && gif->SHeight == result.height;
        if (!result.ok) {
            result.error = "screen and image sizes differ";
        }
    }
    DGifCloseFile(gif, &error);
    return result;
}

// --- A PNG of a decoded picture, for a look at the test's output ------------------------
// RGB, 8 bits a channel, the image data in stored (uncompressed) deflate blocks.

uint32_t crc32Of(const uint8_t* data, size_t size, uint32_t crc = 0) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void putBigEndian(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void putChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
    putBigEndian(png, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    putBigEndian(png, crc32Of(body.data(), body.size()));
}

std::vector<uint8_t> pngOf(const Decoded& picture) {
    std::vector<uint8_t> rows; // each row: filter type 0, then RGB
    for (int y = 0; y < picture.height; ++y) {
        rows.push_back(0);
        for (int x = 0; x < picture.width; ++x) {
            const uint8_t index = picture.indices[static_cast<size_t>(y) * picture.width + x];
            const GifColorType c =
                index < picture.colours.size() ? picture.colours[index] : GifColorType{0, 0, 0};
            rows.insert(rows.end(), {c.Red, c.Green, c.Blue});
        }
    }
    std::vector<uint8_t> zlib = {0x78, 0x01};
    uint32_t a = 1, b = 0; // Adler-32
    for (uint8_t byte : rows) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    size_t at = 0;
    do {
        const size_t piece = std::min<size_t>(65535, rows.size() - at);
        zlib.push_back(at + piece == rows.size() ? 1 : 0);
        zlib.insert(zlib.end(), {static_cast<uint8_t>(piece), static_cast<uint8_t>(piece >> 8),
                                 static_cast<uint8_t>(~piece), static_cast<uint8_t>(~piece >> 8)});
        zlib.insert(zlib.end(), rows.begin() + static_cast<long>(at),
                    rows.begin() + static_cast<long>(at + piece));
        at += piece;
    } while (at < rows.size());
    putBigEndian(zlib, (b << 16) | a);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    putBigEndian(header, static_cast<uint32_t>(picture.width));
    putBigEndian(header, static_cast<uint32_t>(picture.height));
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, filter 0, no interlace
    putChunk(png, "IHDR", header);
    putChunk(png, "IDAT", zlib);
    putChunk(png, "IEND", {});
    return png;
}

// Writes the picture as <output folder>/<name>.png and names the file in the
// test's properties. The output folder is the build's test-output folder
// under RUV_BINARY_DIR (CTest sets it), else the temporary folder.
void attachForALook(const Decoded& picture, const std::string& name) {
    namespace fs = std::filesystem;
    const char* build = std::getenv("RUV_BINARY_DIR");
    fs::path folder = build && *build ? fs::path(build) / "test-output" / "engine_passcode_image"
                                      : fs::path(::testing::TempDir());
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path file = folder / (name + ".png");
    const std::vector<uint8_t> png = pngOf(picture);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    out.close();
    ASSERT_TRUE(out) << "cannot write " << file;
    ::testing::Test::RecordProperty(name, file.string());
}

std::vector<uint8_t> encoded(const PasscodeImage& image) {
    std::vector<uint8_t> stream;
    EXPECT_TRUE(image.encode(stream));
    return stream;
}

// Every pixel the decoder shows is the picture's own.
void expectDecodesToPicture(const PasscodeImage& image) {
    const Decoded decoded = decode(encoded(image));
    ASSERT_TRUE(decoded.ok) << decoded.error;
    ASSERT_EQ(decoded.width, image.width());
    ASSERT_EQ(decoded.height, image.height());
    for (unsigned y = 0; y < image.height(); ++y) {
        for (unsigned x = 0; x < image.width(); ++x) {
            ASSERT_EQ(decoded.indices[y * image.width() + x], image.colourAt(x, y))
                << "pixel " << x << "," << y << "\n"
                << image.debugText();
        }
    }
}

// The data sub-blocks after the minimum code size: their lengths, and their bytes.
struct SubBlocks {
    std::vector<size_t> lengths;
    std::vector<uint8_t> bytes;
    size_t end = 0; // offset of the block terminator
};

SubBlocks readSubBlocks(const std::vector<uint8_t>& stream) {
    SubBlocks blocks;
    size_t at = kDataOffset;
    while (at < stream.size() && stream[at] != 0) {
        const size_t length = stream[at];
        EXPECT_LE(at + 1 + length, stream.size());
        blocks.lengths.push_back(length);
        blocks.bytes.insert(blocks.bytes.end(), stream.begin() + at + 1,
                            stream.begin() + std::min(stream.size(), at + 1 + length));
        at += 1 + length;
    }
    blocks.end = at;
    return blocks;
}

PasscodeImage bluePasscodePicture() {
    PasscodeImage image;
    image.setColor(0, 255, 255, 255);
    image.setColor(1, 0, 0, 255);
    return image;
}

unsigned countColour(const PasscodeImage& image, int colour, unsigned x0, unsigned x1, unsigned y0,
                     unsigned y1) {
    unsigned count = 0;
    for (unsigned y = y0; y < y1; ++y) {
        for (unsigned x = x0; x < x1; ++x) {
            count += image.colourAt(x, y) == colour ? 1 : 0;
        }
    }
    return count;
}

TEST(PasscodeImageTest, PngForALookHoldsThePixels) {
    Decoded picture;
    picture.width = 2;
    picture.height = 1;
    picture.indices = {0, 1};
    picture.colours = {GifColorType{255, 255, 255}, GifColorType{0, 0, 255}};
    const std::vector<uint8_t> png = pngOf(picture);
    // Signature, IHDR (13 bytes), IDAT: zlib header, one final stored block of
    // the 7 row bytes, Adler-32; IEND.
    const std::vector<uint8_t> idat = {0x78, 0x01, 0x01, 7, 0,   0xF8, 0xFF, 0,    255,
                                       255,  255,  0,    0, 255, 0x0F, 0xF7, 0x03, 0xFD};
    ASSERT_EQ(png.size(), 8u + 25u + 12u + idat.size() + 12u);
    EXPECT_EQ(std::vector<uint8_t>(png.begin() + 41, png.begin() + 41 + idat.size()), idat);
    // The CRC of IEND is the well-known AE 42 60 82.
    EXPECT_EQ(std::vector<uint8_t>(png.end() - 4, png.end()),
              (std::vector<uint8_t>{0xAE, 0x42, 0x60, 0x82}));
}

TEST(PasscodeImageTest, HandSetPictureDecodesPixelForPixel) {
    PasscodeImage image;
    for (unsigned i = 0; i < 8; ++i) {
        image.setColor(i, static_cast<uint8_t>(i * 30), static_cast<uint8_t>(255 - i),
                       static_cast<uint8_t>(i * 7));
    }
    image.setSize(7, 5);
    for (unsigned y = 0; y < 5; ++y) {
        for (unsigned x = 0; x < 7; ++x) {
            image.setPixel(x, y, (x * 3 + y * 5) % 8);
        }
    }
    expectDecodesToPicture(image);

    const Decoded decoded = decode(encoded(image));
    ASSERT_EQ(decoded.colours.size(), 8u);
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(decoded.colours[i].Red, i * 30);
        EXPECT_EQ(decoded.colours[i].Green, 255 - i);
        EXPECT_EQ(decoded.colours[i].Blue, i * 7);
    }
}

TEST(PasscodeImageTest, StreamOfThreeByTwoPictureIsExactlyTheLayout) {
    PasscodeImage image;
    image.setColor(0, 255, 255, 255);
    image.setColor(1, 0, 0, 255);
    image.setColor(7, 0x12, 0x34, 0x56);
    image.setSize(3, 2);
    image.setPixel(1, 0, 1);
    image.setPixel(2, 1, 7);

    // clang-format off
    std::vector<uint8_t> expected = {'G', 'I', 'F', '8', '9', 'a',
                                     3, 0,    // width
                                     2, 0,    // height
                                     0xA2,    // 17 * 3 + 111
                                     0, 0};   // background, aspect ratio
    const std::vector<uint8_t> table = {255, 255, 255, 0, 0, 255, 0, 0, 0, 0,    0,    0,
                                        0,   0,   0,   0, 0, 0,   0, 0, 0, 0x12, 0x34, 0x56};
    expected.insert(expected.end(), table.begin(), table.end());
    const std::vector<uint8_t> rest = {0x2C, 0, 0, 0, 0, 3, 0, 2, 0, // separator, left, top, size
                                       2,                            // bits per pixel - 1
                                       3,                            // minimum code size
                                       3, 0x80, 0x81, 0x80,          // row 0
                                       3, 0x80, 0x80, 0x87,          // row 1
                                       0x00, 0x3B};
    // clang-format on
    expected.insert(expected.end(), rest.begin(), rest.end());

    EXPECT_EQ(encoded(image), expected);
    EXPECT_EQ(image.encodedSize(), expected.size());
}

TEST(PasscodeImageTest, MallocBlockHoldsTheSameStream) {
    PasscodeImage image;
    image.setSize(4, 3);
    image.setPixel(3, 2, 1);
    uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(image.encode(data, size));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), encoded(image));
    PasscodeImage::freeData(data);
    PasscodeImage::freeData(nullptr);
}

TEST(PasscodeImageTest, PictureWithoutPixelsHasNoRows) {
    struct Case {
        uint16_t width;
        uint16_t height;
    };
    for (const Case c : {Case{0, 0}, Case{5, 0}, Case{0, 5}}) {
        PasscodeImage image;
        image.setSize(c.width, c.height);
        EXPECT_FALSE(image.hasPixels());
        image.setPixel(0, 0, 1); // no buffer: nothing to set
        const std::vector<uint8_t> stream = encoded(image);
        ASSERT_EQ(stream.size(), 13u + 24u + 10u + 1u + 2u);
        EXPECT_EQ(std::string(stream.begin(), stream.begin() + 6), "GIF89a");
        EXPECT_EQ(stream[6], c.width);
        EXPECT_EQ(stream[8], c.height);
        EXPECT_EQ(stream[kDescriptorOffset], 0x2C);
        EXPECT_EQ(stream[kMinCodeSizeOffset], 3);
        EXPECT_EQ(stream[kDataOffset], 0x00);
        EXPECT_EQ(stream[kDataOffset + 1], 0x3B);
    }
}

TEST(PasscodeImageTest, ColourIndexEightOrMoreChangesNothing) {
    PasscodeImage image;
    for (unsigned i = 0; i < 8; ++i) {
        image.setColor(i, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 2),
                       static_cast<uint8_t>(i + 3));
    }
    image.setSize(2, 2);
    const std::vector<uint8_t> before = encoded(image);
    for (const unsigned index : {8u, 9u, 255u, UINT_MAX}) {
        image.setColor(index, 0xEE, 0xEE, 0xEE);
    }
    EXPECT_EQ(encoded(image), before);
    EXPECT_EQ(before[kColourTableOffset + 21], 8);
    EXPECT_EQ(before[kDescriptorOffset], 0x2C);
}

TEST(PasscodeImageTest, PixelOutsideOrOfUnusableColourChangesNothing) {
    PasscodeImage image;
    image.setSize(4, 3);
    image.setPixel(1, 1, 1);
    const std::vector<uint8_t> before = encoded(image);
    struct Case {
        unsigned x;
        unsigned y;
        unsigned colour;
    };
    // clang-format off
    const Case cases[] = {
        {4, 0, 1},         {0, 3, 1},         {4, 3, 1},   {UINT_MAX, 0, 1}, {0, UINT_MAX, 1},
        {65535, 65535, 1}, {12, 0, 1},        // 12 = one row further in a flat buffer
        {0, 0, 8},         {0, 0, 9},         {2, 2, 15}, // clear code, end code, no such code
        {0, 0, UINT_MAX},
    };
    // clang-format on
    for (const Case& c : cases) {
        image.setPixel(c.x, c.y, c.colour);
        EXPECT_EQ(encoded(image), before) << c.x << "," << c.y << " colour " << c.colour;
    }
    EXPECT_EQ(image.colourAt(4, 0), -1);
    EXPECT_EQ(image.colourAt(0, 3), -1);
    expectDecodesToPicture(image);
}

TEST(PasscodeImageTest, NewSizeStartsFromColourZero) {
    PasscodeImage image;
    image.setSize(3, 3);
    image.setPixel(2, 2, 5);
    image.setSize(3, 3);
    EXPECT_EQ(image.colourAt(2, 2), 0);
    image.setPixel(2, 2, 5);
    image.allocPixels();
    EXPECT_EQ(image.colourAt(2, 2), 0);
    EXPECT_EQ(image.debugText(), "...\n...\n...\n");
}

TEST(PasscodeImageTest, DrawnPasscodeIsWhiteWithBlueLetters) {
    PasscodeImage image = bluePasscodePicture();
    ASSERT_TRUE(image.drawText("k7Q"));
    EXPECT_EQ(image.height(), PasscodeImage::kFontCellHeight);
    EXPECT_GT(image.width(), 3u * 10u);
    EXPECT_LT(image.width(), 3u * PasscodeImage::kFontCellHeight);

    const std::vector<uint8_t> stream = encoded(image);
    ASSERT_GE(stream.size(), 50u);
    EXPECT_EQ(std::string(stream.begin(), stream.begin() + 6), "GIF89a");
    EXPECT_EQ(stream[stream.size() - 2], 0x00);
    EXPECT_EQ(stream.back(), 0x3B);

    const Decoded decoded = decode(stream);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    ASSERT_GE(decoded.colours.size(), 2u);
    EXPECT_EQ(decoded.colours[0].Red, 255);
    EXPECT_EQ(decoded.colours[0].Green, 255);
    EXPECT_EQ(decoded.colours[0].Blue, 255);
    EXPECT_EQ(decoded.colours[1].Red, 0);
    EXPECT_EQ(decoded.colours[1].Green, 0);
    EXPECT_EQ(decoded.colours[1].Blue, 255);
    const auto blue = std::count(decoded.indices.begin(), decoded.indices.end(), 1);
    const auto white = std::count(decoded.indices.begin(), decoded.indices.end(), 0);
    EXPECT_GT(blue, 50) << image.debugText();
    EXPECT_GT(white, blue) << image.debugText();
    EXPECT_EQ(static_cast<size_t>(blue + white), decoded.indices.size());
    expectDecodesToPicture(image);
    attachForALook(decoded, "passcode_k7Q");

    // Each of the three letters has ink in its own third of the picture.
    const unsigned third = image.width() / 3;
    for (unsigned letter = 0; letter < 3; ++letter) {
        EXPECT_GT(countColour(image, 1, letter * third, (letter + 1) * third, 0, image.height()),
                  20u)
            << "letter " << letter << "\n"
            << image.debugText();
    }
}

TEST(PasscodeImageTest, ExtentIsTheSumOfAdvanceWidths) {
    PasscodeImage whole;
    PasscodeImage left;
    PasscodeImage right;
    PasscodeImage one;
    PasscodeImage three;
    ASSERT_TRUE(whole.drawText("ab12"));
    ASSERT_TRUE(left.drawText("ab"));
    ASSERT_TRUE(right.drawText("12"));
    ASSERT_TRUE(one.drawText("0"));
    ASSERT_TRUE(three.drawText("000"));
    EXPECT_EQ(whole.width(), left.width() + right.width());
    EXPECT_EQ(three.width(), 3 * one.width());
    EXPECT_EQ(whole.height(), one.height());
}

TEST(PasscodeImageTest, GlyphsSitOnTheBaseline) {
    // A full stop inks only the lower half, an apostrophe only the upper half.
    struct Case {
        const char* text;
        bool lower;
    };
    for (const Case c : {Case{".", true}, Case{"'", false}, Case{"_", true}, Case{"\"", false}}) {
        PasscodeImage image;
        ASSERT_TRUE(image.drawText(c.text)) << c.text;
        const unsigned half = image.height() / 2;
        const unsigned top = countColour(image, 1, 0, image.width(), 0, half);
        const unsigned bottom = countColour(image, 1, 0, image.width(), half, image.height());
        EXPECT_GT(c.lower ? bottom : top, 4u) << c.text << "\n" << image.debugText();
        EXPECT_EQ(c.lower ? top : bottom, 0u) << c.text << "\n" << image.debugText();
    }
}

TEST(PasscodeImageTest, TextWiderThanASubBlockDecodesWhole) {
    PasscodeImage image = bluePasscodePicture();
    ASSERT_TRUE(image.drawText("WMWMWMWMWMWMWMWMWMWM"));
    ASSERT_GT(image.width(), 2 * 255) << "want three sub-blocks per row";

    const std::vector<uint8_t> stream = encoded(image);
    const SubBlocks blocks = readSubBlocks(stream);
    const size_t perRow = (image.width() + 254) / 255;
    ASSERT_EQ(blocks.lengths.size(), perRow * image.height());
    for (size_t i = 0; i < blocks.lengths.size(); ++i) {
        const size_t expected =
            (i % perRow) + 1 < perRow ? 255 : image.width() - 255 * (perRow - 1);
        ASSERT_EQ(blocks.lengths[i], expected) << "sub-block " << i;
    }
    EXPECT_EQ(blocks.end, stream.size() - 2);

    expectDecodesToPicture(image);
    // The last letter is there too.
    const Decoded decoded = decode(stream);
    attachForALook(decoded, "passcode_long");
    unsigned lastInk = 0;
    for (int y = 0; y < decoded.height; ++y) {
        for (int x = 0; x < decoded.width; ++x) {
            if (decoded.indices[static_cast<size_t>(y) * decoded.width + x] == 1) {
                lastInk = std::max(lastInk, static_cast<unsigned>(x));
            }
        }
    }
    EXPECT_GT(lastInk, image.width() - image.width() / 20u);
}

TEST(PasscodeImageTest, EveryPixelByteHasItsHighBitSet) {
    PasscodeImage drawn = bluePasscodePicture();
    ASSERT_TRUE(drawn.drawText("Xy9"));
    PasscodeImage handSet;
    handSet.setSize(300, 2);
    for (unsigned x = 0; x < 300; ++x) {
        handSet.setPixel(x, x % 2, x % 8);
    }
    for (const PasscodeImage* image : {&drawn, &handSet}) {
        const SubBlocks blocks = readSubBlocks(encoded(*image));
        ASSERT_EQ(blocks.bytes.size(), static_cast<size_t>(image->width()) * image->height());
        for (size_t i = 0; i < blocks.bytes.size(); ++i) {
            ASSERT_EQ(blocks.bytes[i] & 0xF8, 0x80) << "pixel byte " << i;
        }
    }
    expectDecodesToPicture(handSet);
}

TEST(PasscodeImageTest, RedrawingReplacesThePicture) {
    PasscodeImage image = bluePasscodePicture();
    ASSERT_TRUE(image.drawText("WWWWWW"));
    const uint16_t wide = image.width();
    ASSERT_TRUE(image.drawText("i"));
    EXPECT_LT(image.width(), wide);
    expectDecodesToPicture(image);
}

TEST(PasscodeImageTest, TextIsUtf8WithStrayBytesAsLatin1) {
    struct Case {
        const char* utf8;
        const char* other;
    };
    const Case cases[] = {
        {"\xC3\xA9t\xC3\xA9", "\xE9t\xE9"}, // é as UTF-8 and as a Latin-1 byte
        {"\xC3\x83", "\xC3"},               // a lead byte at the end stands for itself
        {"\xC3\x83"
         "A",
         "\xC3"
         "A"},                            // so does a lead byte before a non-continuation
        {"\xC3\x80\xC2\x80", "\xC0\x80"}, // an overlong form is two Latin-1 bytes
    };
    for (const Case& c : cases) {
        PasscodeImage a;
        PasscodeImage b;
        ASSERT_TRUE(a.drawText(c.utf8));
        ASSERT_TRUE(b.drawText(c.other));
        EXPECT_EQ(encoded(a), encoded(b)) << c.utf8;
    }
    // Three characters of two, three and four bytes: as wide as three glyphs, not nine.
    PasscodeImage multi;
    ASSERT_TRUE(multi.drawText("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    EXPECT_LT(multi.width(), 3u * PasscodeImage::kFontCellHeight);
}

TEST(PasscodeImageTest, TextLengthIsBounded) {
    testsupport::TempEnv env;
    PasscodeImage image = bluePasscodePicture();
    image.setSize(2, 1);
    image.setPixel(1, 0, 1);
    const std::vector<uint8_t> before = encoded(image);

    EXPECT_FALSE(image.drawText(""));
    EXPECT_FALSE(image.drawText(std::string(PasscodeImage::kMaxTextLength + 1, 'W')));
    EXPECT_FALSE(image.drawText(std::string(100000, 'W')));
    // Sixty-five two-byte characters are too many, though sixty-four would fit in 130 bytes.
    std::string accented;
    for (size_t i = 0; i <= PasscodeImage::kMaxTextLength; ++i) {
        accented += "\xC3\xA9";
    }
    EXPECT_FALSE(image.drawText(accented));
    EXPECT_EQ(encoded(image), before) << "a refused text leaves the picture as it was";

    ASSERT_TRUE(image.drawText(std::string(PasscodeImage::kMaxTextLength, 'W')));
    EXPECT_GT(image.width(), 255u);
    expectDecodesToPicture(image);
}

TEST(PasscodeImageTest, MissingOrBrokenFontLeavesThePicture) {
    testsupport::TempEnv env;
    const std::string notAFont = env.root() + "/not-a-font.ttf";
    FILE* file = std::fopen(notAFont.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("this is not a font", file);
    std::fclose(file);

    PasscodeImage image;
    image.setSize(3, 1);
    image.setPixel(0, 0, 1);
    const std::vector<uint8_t> before = encoded(image);
    for (const std::string& font : {env.root() + "/missing.ttf", notAFont, env.root()}) {
        EXPECT_FALSE(image.drawTextWithFont("abc", font)) << font;
        EXPECT_EQ(encoded(image), before) << font;
    }
}

} // namespace
