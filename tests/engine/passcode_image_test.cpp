// passcode_image_test - the passcode picture: drawing, and its GIF stream read back by a decoder.
#include "engine/passcode_image.h"

#include <gif_lib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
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
