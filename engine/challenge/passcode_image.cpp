// passcode_image - the passcode drawn as a small GIF89a picture for challenge mails.
#include "engine/challenge/passcode_image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H

#include "ruvutils/log.h"

using namespace ruvutils;

namespace engine {

namespace {

constexpr uint8_t kPixelBase = 0x80; // every pixel byte has its high bit set
constexpr unsigned kColourCount = 8;
constexpr size_t kSubBlockMax = 255;
constexpr size_t kHeaderSize = 13;
constexpr size_t kDescriptorSize = 10;

struct FcConfigDeleter {
    void operator()(FcConfig* config) const noexcept { FcConfigDestroy(config); }
};
using FcConfigPtr = std::unique_ptr<FcConfig, FcConfigDeleter>;

struct FcPatternDeleter {
    void operator()(FcPattern* pattern) const noexcept { FcPatternDestroy(pattern); }
};
using FcPatternPtr = std::unique_ptr<FcPattern, FcPatternDeleter>;

struct FtLibraryDeleter {
    void operator()(FT_Library library) const noexcept { FT_Done_FreeType(library); }
};
using FtLibraryPtr = std::unique_ptr<FT_LibraryRec_, FtLibraryDeleter>;

struct FtFaceDeleter {
    void operator()(FT_Face face) const noexcept { FT_Done_Face(face); }
};
using FtFacePtr = std::unique_ptr<FT_FaceRec_, FtFaceDeleter>;

struct FontChoice {
    std::string file;
    int index = 0;
    bool embolden = false; // the font is not bold itself; thicken its strokes
};

// The font fontconfig gives for bold sans, or an empty file name. The
// configuration is our own, loaded for the call: the process's current one is
// left to whoever else uses fontconfig in this process.
FontChoice findBoldSans() {
    FontChoice choice;
    const FcConfigPtr config(FcInitLoadConfigAndFonts());
    if (!config) {
        return choice;
    }
    FcPatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>("Sans:bold")));
    if (!pattern) {
        return choice;
    }
    if (!FcConfigSubstitute(config.get(), pattern.get(), FcMatchPattern)) {
        return choice;
    }
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    FcPatternPtr match(FcFontMatch(config.get(), pattern.get(), &result));
    if (!match) {
        return choice;
    }
    FcChar8* file = nullptr;
    if (FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch || !file) {
        return choice;
    }
    choice.file = reinterpret_cast<const char*>(file);
    int index = 0;
    if (FcPatternGetInteger(match.get(), FC_INDEX, 0, &index) == FcResultMatch) {
        choice.index = index;
    }
    FcBool embolden = FcFalse;
    if (FcPatternGetBool(match.get(), FC_EMBOLDEN, 0, &embolden) == FcResultMatch) {
        choice.embolden = embolden != FcFalse;
    }
    return choice;
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes UTF-8; a byte that does not start a valid, shortest-form sequence
// stands for the Latin-1 character of its value. Stops after maxChars + 1
// characters so that the caller can tell the text is too long.
std::u32string decodeText(std::string_view text, size_t maxChars) {
    std::u32string chars;
    size_t i = 0;
    while (i < text.size() && chars.size() <= maxChars) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        char32_t code = lead;
        unsigned char low = 0x80; // bounds of the second byte
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
            low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
        }
        bool valid = length > 1 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if (!isContinuation(byte) || (k == 1 && (byte < low || byte > high))) {
                valid = false;
            } else {
                code = (code << 6) | (byte & 0x3F);
            }
        }
        if (valid) {
            chars.push_back(code);
            i += length;
        } else {
            chars.push_back(lead);
            i += 1;
        }
    }
    return chars;
}

long roundToPixels(FT_Pos value) {
    return (value + 32) >> 6;
}

// Sets the face to a cell height (ascent plus descent) of cellHeight pixels
// and gives the ascent and descent in pixels; false when it has no usable size.
bool sizeFace(FT_Face face, unsigned cellHeight, long& ascent, long& descent) {
    if (FT_IS_SCALABLE(face)) {
        FT_Size_RequestRec request{};
        request.type = FT_SIZE_REQUEST_TYPE_CELL;
        request.height = static_cast<FT_Long>(cellHeight) * 64;
        if (FT_Request_Size(face, &request) != 0) {
            return false;
        }
        const FT_Fixed scale = face->size->metrics.y_scale;
        ascent = roundToPixels(FT_MulFix(face->ascender, scale));
        descent = roundToPixels(FT_MulFix(-face->descender, scale));
        return true;
    }
    // A bitmap font: the strike nearest to the cell height.
    if (face->num_fixed_sizes <= 0 || !face->available_sizes) {
        return false;
    }
    int best = 0;
    for (int i = 1; i < face->num_fixed_sizes; ++i) {
        const long distance = std::labs(long{face->available_sizes[i].height} - long(cellHeight));
        const long bestDistance =
            std::labs(long{face->available_sizes[best].height} - long(cellHeight));
        if (distance < bestDistance) {
            best = i;
        }
    }
    if (FT_Select_Size(face, best) != 0) {
        return false;
    }
    ascent = roundToPixels(face->size->metrics.ascender);
    descent = roundToPixels(-face->size->metrics.descender);
    return true;
}

// Loads the glyph of one character into the face's slot, hinted for
// monochrome output, thickened when the font is not bold itself.
bool loadGlyph(FT_Face face, char32_t code, bool embolden) {
    const FT_UInt glyph = FT_Get_Char_Index(face, code);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_TARGET_MONO) != 0) {
        return false;
    }
    if (embolden) {
        FT_GlyphSlot_Embolden(face->glyph);
    }
    return true;
}

// True when the rendered bitmap has ink at (column, row).
bool inked(const FT_Bitmap& bitmap, unsigned column, unsigned row) {
    const int pitch = bitmap.pitch;
    const unsigned char* line =
        pitch >= 0 ? bitmap.buffer + static_cast<size_t>(row) * static_cast<size_t>(pitch)
                   : bitmap.buffer +
                         static_cast<size_t>(bitmap.rows - 1 - row) * static_cast<size_t>(-pitch);
    switch (bitmap.pixel_mode) {
    case FT_PIXEL_MODE_MONO:
        return (line[column / 8] & (0x80u >> (column % 8))) != 0;
    case FT_PIXEL_MODE_GRAY:
        return line[column] >= 128; // half of the grey range and more reads as black
    default:
        return false;
    }
}

void put16(uint8_t*& out, uint16_t value) {
    *out++ = static_cast<uint8_t>(value & 0xFF);
    *out++ = static_cast<uint8_t>(value >> 8);
}

} // namespace

PasscodeImage::PasscodeImage() = default;

void PasscodeImage::setColor(unsigned index, uint8_t red, uint8_t green, uint8_t blue) {
    if (index >= kColourCount) {
        return;
    }
    colourTable_[index * 3] = red;
    colourTable_[index * 3 + 1] = green;
    colourTable_[index * 3 + 2] = blue;
}

void PasscodeImage::allocPixels() {
    pixels_.clear();
    pixels_.shrink_to_fit();
    rowLength_ = 0;
    if (width_ == 0 || height_ == 0) {
        return;
    }
    pixels_.assign(static_cast<size_t>(width_) * height_, kPixelBase);
    rowLength_ = width_;
}

void PasscodeImage::setSize(uint16_t width, uint16_t height) {
    width_ = width;
    height_ = height;
    allocPixels();
}

void PasscodeImage::setPixel(unsigned x, unsigned y, unsigned colour) {
    if (x >= width_ || y >= height_ || pixels_.empty() || colour >= kColourCount) {
        return;
    }
    pixels_[static_cast<size_t>(y) * rowLength_ + x] = static_cast<uint8_t>(kPixelBase | colour);
}

int PasscodeImage::colourAt(unsigned x, unsigned y) const {
    if (x >= width_ || y >= height_ || pixels_.empty()) {
        return -1;
    }
    return pixels_[static_cast<size_t>(y) * rowLength_ + x] & 0x7F;
}

std::string PasscodeImage::debugText() const {
    std::string text;
    if (pixels_.empty()) {
        return text;
    }
    text.reserve(static_cast<size_t>(height_) * (width_ + 1));
    for (unsigned y = 0; y < height_; ++y) {
        for (unsigned x = 0; x < width_; ++x) {
            const int colour = colourAt(x, y);
            text += colour == 0 ? '.' : static_cast<char>('0' + (colour & 0x0F));
        }
        text += '\n';
    }
    return text;
}

bool PasscodeImage::drawText(std::string_view text) {
    const FontChoice font = findBoldSans();
    if (font.file.empty()) {
        logWrite("Failed finding a bold sans font for the passcode picture\n");
        return false;
    }
    return drawWith(text, font.file, font.index, font.embolden);
}

bool PasscodeImage::drawTextWithFont(std::string_view text, const std::string& fontFile) {
    return drawWith(text, fontFile, 0, false);
}

bool PasscodeImage::drawWith(std::string_view text, const std::string& fontFile, int faceIndex,
                             bool embolden) {
    const std::u32string chars = decodeText(text, kMaxTextLength);
    if (chars.empty() || chars.size() > kMaxTextLength) {
        return false;
    }
    FT_Library rawLibrary = nullptr;
    if (FT_Init_FreeType(&rawLibrary) != 0) {
        logWrite("Failed starting the font renderer for the passcode picture\n");
        return false;
    }
    const FtLibraryPtr library(rawLibrary);
    FT_Face rawFace = nullptr;
    const FT_Error error = FT_New_Face(library.get(), fontFile.c_str(), faceIndex, &rawFace);
    if (error != 0) {
        logWrite("Failed loading font %s for the passcode picture [%d]\n", fontFile.c_str(), error);
        return false;
    }
    const FtFacePtr face(rawFace);
    // Text without a Unicode map draws the font's missing-glyph box.
    FT_Select_Charmap(face.get(), FT_ENCODING_UNICODE);
    long ascent = 0;
    long descent = 0;
    if (!sizeFace(face.get(), kFontCellHeight, ascent, descent)) {
        logWrite("Failed sizing font %s for the passcode picture\n", fontFile.c_str());
        return false;
    }

    // The extent: the advance widths (whole pixels, no kerning) by the cell height.
    long extentWidth = 0;
    for (const char32_t code : chars) {
        if (!loadGlyph(face.get(), code, embolden)) {
            logWrite("Failed loading a glyph of font %s for the passcode picture\n",
                     fontFile.c_str());
            return false;
        }
        extentWidth += roundToPixels(face->glyph->advance.x);
    }
    const long extentHeight = ascent + descent;
    if (extentWidth <= 0 || extentWidth > 0xFFFF || extentHeight <= 0 || extentHeight > 0xFFFF) {
        return false;
    }
    const auto newWidth = static_cast<uint16_t>(extentWidth);
    const auto newHeight = static_cast<uint16_t>(extentHeight);
    std::vector<uint8_t> ink(static_cast<size_t>(newWidth) * newHeight, kPixelBase);

    // Each glyph at its pen position on the baseline; what falls outside the
    // extent is clipped.
    long penX = 0;
    for (const char32_t code : chars) {
        if (!loadGlyph(face.get(), code, embolden) ||
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO) != 0) {
            logWrite("Failed rendering a glyph of font %s for the passcode picture\n",
                     fontFile.c_str());
            return false;
        }
        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& bitmap = slot->bitmap;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            const long y = ascent - slot->bitmap_top + static_cast<long>(row);
            if (y < 0 || y >= extentHeight) {
                continue;
            }
            for (unsigned column = 0; column < bitmap.width; ++column) {
                const long x = penX + slot->bitmap_left + static_cast<long>(column);
                if (x < 0 || x >= extentWidth || !inked(bitmap, column, row)) {
                    continue;
                }
                ink[static_cast<size_t>(y) * newWidth + static_cast<size_t>(x)] = kPixelBase | 1;
            }
        }
        penX += roundToPixels(slot->advance.x);
    }

    width_ = newWidth;
    height_ = newHeight;
    pixels_ = std::move(ink);
    rowLength_ = width_;
    return true;
}

size_t PasscodeImage::encodedSize() const {
    size_t size = kHeaderSize + colourTable_.size() + kDescriptorSize + 1; // + minimum code size
    if (!pixels_.empty()) {
        const size_t blocksPerRow = (rowLength_ + kSubBlockMax - 1) / kSubBlockMax;
        size += static_cast<size_t>(height_) * (blocksPerRow + rowLength_);
    }
    return size + 2; // block terminator and trailer
}

void PasscodeImage::encodeInto(uint8_t* out) const {
    // Header: signature, logical screen size, flags (global table of
    // 2^bitsPerPixel entries, colour resolution bitsPerPixel), background 0,
    // aspect ratio 0.
    std::memcpy(out, "GIF89a", 6);
    out += 6;
    put16(out, width_);
    put16(out, height_);
    *out++ = static_cast<uint8_t>(17 * bitsPerPixel_ + 111);
    *out++ = 0;
    *out++ = 0;
    std::memcpy(out, colourTable_.data(), colourTable_.size());
    out += colourTable_.size();

    // Image descriptor: the whole screen, no local table, not interlaced.
    *out++ = 0x2C;
    put16(out, 0);
    put16(out, 0);
    put16(out, width_);
    put16(out, height_);
    *out++ = static_cast<uint8_t>(bitsPerPixel_ - 1);

    // Image data: minimum code size, so 4-bit codes with clear code 8. Each
    // pixel byte is already a literal code and a clear code, low bits first.
    *out++ = bitsPerPixel_;
    if (!pixels_.empty()) {
        for (size_t row = 0; row < height_; ++row) {
            const uint8_t* line = pixels_.data() + row * rowLength_;
            for (size_t done = 0; done < rowLength_; done += kSubBlockMax) {
                const size_t count = std::min(kSubBlockMax, rowLength_ - done);
                *out++ = static_cast<uint8_t>(count);
                std::memcpy(out, line + done, count);
                out += count;
            }
        }
    }
    *out++ = 0x00; // block terminator
    *out++ = 0x3B; // trailer
}

bool PasscodeImage::encode(uint8_t*& data, size_t& size) const {
    data = nullptr;
    size = 0;
    const size_t needed = encodedSize();
    auto* block = static_cast<uint8_t*>(std::calloc(needed, 1));
    if (!block) {
        logWrite("Failed allocating %zu bytes for the passcode picture\n", needed);
        return false;
    }
    encodeInto(block);
    data = block;
    size = needed;
    return true;
}

bool PasscodeImage::encode(std::vector<uint8_t>& out) const {
    out.clear();
    try {
        out.resize(encodedSize());
    } catch (const std::bad_alloc&) {
        logWrite("Failed allocating the passcode picture\n");
        return false;
    }
    encodeInto(out.data());
    return true;
}

void PasscodeImage::freeData(uint8_t* data) {
    std::free(data);
}

} // namespace engine
