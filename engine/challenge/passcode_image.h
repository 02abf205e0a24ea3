// passcode_image - the passcode drawn as a small GIF89a picture for challenge mails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// A picture of one byte per pixel (0x80 ORed with a colour index 0 to 7), rows
// top to bottom, with an 8-entry colour table, written as a GIF89a stream that
// needs no compressor: each pixel byte carries a literal 4-bit code followed by
// the clear code, so the decoder's table never grows.
class PasscodeImage {
public:
    // Longest text drawText accepts, in characters (a passcode has 3 to 12).
    static constexpr size_t kMaxTextLength = 64;
    // Cell height of the font, in pixels (ascent plus descent).
    static constexpr unsigned kFontCellHeight = 36;

    PasscodeImage();

    // Sets colour-table entry index; an index of 8 or more is ignored.
    void setColor(unsigned index, uint8_t red, uint8_t green, uint8_t blue);

    // Drops any old buffer; when width and height are both non-zero, makes a
    // buffer of width x height pixels of colour 0, otherwise leaves none.
    void allocPixels();
    // Sets the size and makes a fresh buffer of colour 0 (allocPixels).
    void setSize(uint16_t width, uint16_t height);

    // Sets one pixel to colour (0 to 7). Ignored outside the picture, when
    // there is no buffer, and for colours of 8 or more (their codes would be
    // the clear or end code, or codes the decoder has no entry for).
    void setPixel(unsigned x, unsigned y, unsigned colour);

    // Renders text in bold sans (the font fontconfig gives for "Sans:bold"),
    // sets the size to the text's extent (advance width x cell height) and
    // marks every inked pixel colour 1, the rest colour 0. Text is UTF-8; a
    // byte that is not part of a valid sequence stands for itself (Latin-1).
    // False, with the picture left as it was, when the text is empty or longer
    // than kMaxTextLength, or no font can be found or loaded.
    [[nodiscard]] bool drawText(std::string_view text);
    // The same with the given font file.
    [[nodiscard]] bool drawTextWithFont(std::string_view text, const std::string& fontFile);

    // Builds the GIF stream in one zeroed malloc'd block; the caller releases
    // it with freeData. False (data null, size 0) when no memory can be had.
    [[nodiscard]] bool encode(uint8_t*& data, size_t& size) const;
    // Builds the GIF stream into a vector.
    [[nodiscard]] bool encode(std::vector<uint8_t>& out) const;
    // Releases a block from encode; a null pointer is ignored.
    static void freeData(uint8_t* data);

    uint16_t width() const { return width_; }
    uint16_t height() const { return height_; }
    bool hasPixels() const { return !pixels_.empty(); }
    // The colour index at (x, y), or -1 outside the picture or without a buffer.
    int colourAt(unsigned x, unsigned y) const;
    // The picture as text, one line per row, '.' for colour 0 and the colour
    // digit for the others (for looking at a drawing while debugging).
    std::string debugText() const;

    // The size of the stream encode writes.
    size_t encodedSize() const;

private:
    bool drawWith(std::string_view text, const std::string& fontFile, int faceIndex, bool embolden);
    void encodeInto(uint8_t* out) const;

    uint16_t width_ = 0;
    uint16_t height_ = 0;
    std::vector<uint8_t> pixels_;
    uint8_t bitsPerPixel_ = 3;
    std::array<uint8_t, 24> colourTable_{};
    uint32_t rowLength_ = 0;
};

} // namespace engine
