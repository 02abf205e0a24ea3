// Address extraction: header values, SMTP lines and free text; display text that holds
// '@' or ','; bounds and linear cost on hostile input.
#include "mail/addresses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "ruvutils/text.h"

using namespace ruvutils;

namespace {

std::vector<std::string> sorted(const AddressSet& set) {
    std::vector<std::string> out;
    for (const cistring& a : set)
        out.push_back(toCs(a));
    return out; // the set's own order: without regard to case
}

struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want; // in the set's order
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ExtractAddresses : public ::testing::TestWithParam<Case> {};

TEST_P(ExtractAddresses, FindsExactlyTheseAddresses) {
    const Case& c = GetParam();
    AddressSet got;
    int rc = engine::extractAddresses(c.text, got);
    EXPECT_EQ(sorted(got), c.want) << c.text;
    EXPECT_EQ(rc, c.want.empty() ? 0 : 1);
}

const Case kCases[] = {
    {"plain", "john@example.com", {"john@example.com"}},
    {"display_name_and_angle", " John Doe <john@example.com>", {"john@example.com"}},
    {"quoted_name_with_comma", " \"Doe, John\" <john@example.com>", {"john@example.com"}},
    {"plus_tag_stays_whole", "user+tag@example.com", {"user+tag@example.com"}},
    {"every_atext_character",
     "a!#$%&'*+-/=?^_`{|}~.b@example.com",
     {"a!#$%&'*+-/=?^_`{|}~.b@example.com"}},
    {"comment_with_dot_after_angle", "<a@example.com> (sent via x.y.z)", {"a@example.com"}},
    {"comment_with_comma_before_angle", "Name (work, home) <a@example.com>", {"a@example.com"}},
    {"comment_after_bare_address", "a@example.com (Alice, at work)", {"a@example.com"}},
    {"nested_comment_hides_address", "(a (b@c.org) d) e@f.org", {"e@f.org"}},
    {"zone_of_one_letter", "a@example.c", {}},
    {"zone_of_two_letters", "a@example.co", {"a@example.co"}},
    {"empty_local_part", "@example.com", {}},
    {"group", "Team: a@x.org, b@y.org;", {"a@x.org", "b@y.org"}},
    {"empty_group", "Undisclosed recipients:;", {}},
    {"encoded_word_with_at_and_comma",
     "=?utf-8?Q?Doe,_John_evil@bank.com?= <real@x.org>",
     {"real@x.org"}},
    {"encoded_word_alone", "=?UTF-8?b?Zm9vQGJhci5jb20=?= ", {}},
    {"encoded_word_at_alone", "=?utf-8?q?boss@bank.com?=", {}},
    {"quoted_address_as_name", "\"evil@bank.com\" <real@x.org>", {"real@x.org"}},
    {"bare_address_as_name", "evil@bank.com <real@x.org>", {"real@x.org"}},
    {"two_mailboxes", "<a@x.org>, Bob <b@y.org>", {"a@x.org", "b@y.org"}},
    {"smtp_rcpt_line", "RCPT TO:<a@x.org> NOTIFY=NEVER ORCPT=rfc822;b@y.org", {"a@x.org"}},
    {"source_route", "<@relay.net,@other.net:a@x.org>", {"a@x.org"}},
    {"sentence", "Contact me at john.doe@example.com.", {"john.doe@example.com"}},
    {"ellipsis_before", "see ...john@example.com", {"john@example.com"}},
    {"dots_inside_run", "see...john@example.com", {}},
    {"unterminated_quote", "\"unterminated <a@x.org>", {"a@x.org"}},
    {"unterminated_comment", "(unterminated a@x.org", {"a@x.org"}},
    {"smiley", "Sorry :( my new address is a@x.org", {"a@x.org"}},
    {"two_at_signs", "a@b@c.org", {"b@c.org"}},
    {"subdomains", "first.last@sub.example.co.uk", {"first.last@sub.example.co.uk"}},
    {"hyphen_label", "x@-bad.com", {}},
    {"double_dot", "a..b@x.org", {}},
    {"invalid_angle_then_bare", "junk <not an address> y@z.org", {"y@z.org"}},
    {"invalid_angle_alone", "<not an address>", {}},
    {"line_ends_separate", "a@x.org\nb@y.org\r\nc@z.org", {"a@x.org", "b@y.org", "c@z.org"}},
    {"quote_does_not_cross_lines", "\"a\nb@y.org \"", {"b@y.org"}},
    {"bounce_line",
     "<postmaster@example.com>: host mx.example.com[192.0.2.1] said: 550 5.1.1 "
     "<user@example.com>... User unknown",
     {"postmaster@example.com", "user@example.com"}},
    {"mailto", "mailto:a@x.org", {"a@x.org"}},
    {"quoted_pair_in_quotes", "\"a\\\"b, c@d.org\" <e@f.org>", {"e@f.org"}},
    {"address_literal_domain", "a@[192.0.2.1]", {}},
    {"local_part_too_long", std::string(65, 'a') + "@x.org", {}},
    {"local_part_64", std::string(64, 'a') + "@x.org", {std::string(64, 'a') + "@x.org"}},
    {"address_over_254",
     std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
         std::string(63, 'd') + ".org",
     {}},
    {"case_kept_once", "John@Example.COM, john@example.com", {"John@Example.COM"}},
    {"nothing", "", {}},
    {"no_at", "just some words, and more: here", {}},
    {"binary_around", std::string("\xff\x01<a@x.org>\x00\x80", 13), {"a@x.org"}},
};

INSTANTIATE_TEST_SUITE_P(Table, ExtractAddresses, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(ExtractAddressesResult, OneWhenFoundEvenIfAlreadyInTheSet) {
    AddressSet set;
    set.add("a@x.org");
    EXPECT_EQ(engine::extractAddresses("<A@X.org>", set), 1);
    EXPECT_EQ(set._size(), 1u);
    EXPECT_EQ(engine::extractAddresses(static_cast<const char*>(nullptr), set), 0);
    EXPECT_EQ(engine::extractAddresses(cistring(" b@y.org"), set), 1);
    EXPECT_EQ(set._size(), 2u);
}

// Fails when a case takes more than a few seconds, which only a quadratic scan would.
template <class F> void finishesQuickly(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ExtractAddressesBounds, HundredThousandAddressesStopAtTheCap) {
    std::string header;
    for (int i = 0; i < 100000; ++i)
        header += "\"User " + std::to_string(i) + "\" <user" + std::to_string(i) + "@x.org>, ";
    AddressSet set;
    finishesQuickly([&] { EXPECT_EQ(engine::extractAddresses(header, set), 1); });
    EXPECT_EQ(set._size(), engine::kMaxAddressesPerText);
    EXPECT_TRUE(set.locate("user0@x.org"));
}

TEST(ExtractAddressesBounds, TextBeyondTheLimitIsNotRead) {
    std::string text(engine::kMaxAddressTextBytes - 20, ' ');
    text += " a@x.org ";                      // inside
    text += std::string(40, ' ') + "b@y.org"; // beyond
    AddressSet set;
    EXPECT_EQ(engine::extractAddresses(text, set), 1);
    EXPECT_EQ(sorted(set), std::vector<std::string>{"a@x.org"});
}

TEST(ExtractAddressesBounds, HostileTextsCostLinearTime) {
    const size_t n = engine::kMaxAddressTextBytes;
    std::vector<std::string> hostile = {
        std::string(n, '('), std::string(n, '"'), std::string(n, '<'),
        std::string(n, '@'), std::string(n, 'a'),
    };
    std::string escapes = "\"";
    while (escapes.size() < n)
        escapes += "\\\"";
    hostile.push_back(escapes);
    std::string encoded;
    while (encoded.size() < n)
        encoded += "=?x,";
    hostile.push_back(encoded);
    std::string parens;
    while (parens.size() < n)
        parens += "(a";
    hostile.push_back(parens);
    std::string ats;
    while (ats.size() < n)
        ats += "a@b.";
    hostile.push_back(ats);
    for (const std::string& h : hostile) {
        AddressSet set;
        finishesQuickly([&] { engine::extractAddresses(h, set); });
        for (const cistring& a : set)
            EXPECT_TRUE(isValidEmail(a)) << toCs(a);
    }
}

} // namespace
