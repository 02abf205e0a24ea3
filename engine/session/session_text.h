// session_text - small text helpers of the mail session: command words, arguments, lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The line without its LF and a CR before it.
inline std::string withoutLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return std::string(line);
}

inline char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// True when text begins with prefix, compared without regard to ASCII case.
inline bool startsWithCi(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (asciiUpper(text[i]) != asciiUpper(prefix[i]))
            return false;
    return true;
}

// The command word of a line: its bytes up to the first blank, tab, CR or LF (empty when
// the line begins with one). A command is its whole word: "STATUS" is not STAT, nor
// "PASSX" PASS.
inline std::string_view commandWord(std::string_view line) {
    size_t n = 0;
    while (n < line.size() && line[n] != ' ' && line[n] != '\t' && line[n] != '\r' &&
           line[n] != '\n')
        ++n;
    return line.substr(0, n);
}

// True when a and b are the same word without regard to ASCII case.
inline bool sameWordCi(std::string_view a, std::string_view b) {
    return a.size() == b.size() && startsWithCi(a, b);
}

// True when the command word of text is word (any case).
inline bool startsWithWord(std::string_view text, std::string_view word) {
    return sameWordCi(commandWord(text), word);
}

// One entry of a table of commands: the command word and what it stands for.
template <class Command> struct CommandName {
    std::string_view word;
    Command command;
};

// The command of a line: the table's entry for the line's command word (any case), else
// unknown.
template <class Command, size_t N>
Command commandOf(std::string_view line, const CommandName<Command> (&table)[N], Command unknown) {
    const std::string_view word = commandWord(line);
    for (const CommandName<Command>& entry : table)
        if (sameWordCi(word, entry.word))
            return entry.command;
    return unknown;
}

// The text of a command line from its skip-th byte to the line end, at most maxBytes.
inline std::string argumentText(std::string_view line, size_t skip, size_t maxBytes = 259) {
    std::string text = withoutLineEnd(line);
    if (text.size() <= skip)
        return std::string();
    return text.substr(skip, maxBytes);
}

// The words of a line (separated by blanks and tabs; the line end is not part of any).
inline std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() &&
               (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            ++i;
        size_t b = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
               line[i] != '\n')
            ++i;
        if (i > b)
            words.push_back(line.substr(b, i - b));
    }
    return words;
}

// Reads data as lines, continuing the line left in partial by the previous call: calls
// f(line) for each line ended by LF (the LF included), and keeps the rest in partial.
// Only the first maxBytes of a line are kept; longer lines reach f cut to that.
template <class F>
void forEachLine(std::string_view data, std::string& partial, bool& cut, F&& f,
                 size_t maxBytes = 512) {
    while (!data.empty()) {
        const size_t nl = data.find('\n');
        std::string_view piece = nl == std::string_view::npos ? data : data.substr(0, nl + 1);
        data.remove_prefix(piece.size());
        if (partial.size() < maxBytes) {
            partial.append(piece.substr(0, maxBytes - partial.size()));
        } else {
            cut = true;
        }
        if (nl == std::string_view::npos)
            return;
        if (partial.back() != '\n')
            partial.push_back('\n'); // a cut line still ends
        std::string line;
        line.swap(partial);
        cut = false;
        f(line);
    }
}

} // namespace engine
