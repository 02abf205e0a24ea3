// html_sanitiser - HTML from incoming mail made safe to show: a whitelist of elements and
// attributes, nothing that loads, runs or navigates.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace engine {

struct SanitiseOptions {
    // The URL a picture of the message itself ("cid:" reference, the part's Content-ID
    // without "cid:" and angle brackets) is shown from; "" leaves the picture out (its alt
    // text stands). Not set: every picture is left out.
    std::function<std::string(std::string_view contentId)> pictureUrl;
    // Elements nested deeper than this lose their tags (their text stays), so that a
    // message cannot make the renderer recurse without bound.
    size_t maxNesting = 48;
    // Bytes of HTML read at most; the rest is dropped.
    size_t maxInputBytes = 2u << 20;
};

// The HTML with only what the whitelist keeps:
// - elements of text and layout (p, div, span, font, b, i, u, tables, lists, headings,
//   pre, blockquote, a, img, br, hr, ...) with a few attributes of layout (align, width,
//   colours, border, ...) whose values are plain words, numbers or colours; no style, no
//   class, no event handler ("on..."), no background;
// - a: href only when it is http:, https: or mailto: (after entities and white space are
//   taken out of it); img: src only as the pictureUrl of a "cid:" reference, else the img
//   goes; width and height of at most 4096;
// - script, style, title, iframe, object, applet, embed, noscript, template, svg, math,
//   frameset, noframes, textarea, select and xml go with their content (to the end of the
//   text when they are not closed); every other element (html, head, body, meta, base, link,
//   form, input, frame, ...) loses its tag and keeps its text; comments, declarations and
//   processing instructions go;
// - text: a '<' or '&' that opens nothing is escaped, control characters go, every
//   non-ASCII character is written as a numeric reference (a byte that is no valid UTF-8 as
//   U+FFFD), so the result is ASCII and reads the same in any charset.
std::string sanitiseHtml(std::string_view html, const SanitiseOptions& options = {});

// Whether a link target may stand in a shown page: http:, https: or mailto: (without regard
// to case, after control characters and white space are removed).
bool isSafeLinkTarget(std::string_view url);

} // namespace engine
