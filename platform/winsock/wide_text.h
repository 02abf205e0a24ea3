// wide_text - UTF-8 and the UTF-16 text of protocol records and provider paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace winsock {

// Strict conversions: invalid input (overlong forms, surrogates in UTF-8,
// unpaired surrogates in UTF-16, bytes past U+10FFFF) gives nullopt.
std::optional<std::u16string> utf8ToUtf16(std::string_view text);
std::optional<std::string> utf16ToUtf8(std::u16string_view text);
// Whether a conversion of text would succeed, without making the converted text.
bool isUtf8(std::string_view text);
bool isUtf16(std::u16string_view text);

// The text of a NUL-terminated char16_t array of at most capacity characters
// (a record's szProtocol); stops at capacity when no NUL is found.
std::u16string_view wideField(const char16_t* field, size_t capacity);

// Copies text into a char16_t array of capacity characters, cut at capacity-1
// whole characters (a surrogate pair is never split) and NUL-terminated; the
// rest of the array is zeroed.
void setWideField(char16_t* field, size_t capacity, std::u16string_view text);

} // namespace winsock
