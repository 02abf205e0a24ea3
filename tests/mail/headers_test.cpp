// Header blocks into a HeaderMap (unfolding, numbered Received headers, bounds) and the
// Received stamps: the connecting address of each, and which of them the provider wrote.
#include "mail/headers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace ruvutils;

namespace {

using Headers = std::map<std::string, std::string>; // name (as entered) to value

Headers entries(const HeaderMap& map) {
    Headers out;
    for (const auto& [name, value] : map)
        out[toCs(name)] = toCs(value);
    return out;
}

struct BlockCase {
    const char* name;
    std::string block;
    Headers want;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseHeaders : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ParseHeaders, GivesExactlyTheseHeaders) {
    const BlockCase& c = GetParam();
    HeaderMap map;
    map.add("Stale", "from an earlier message");
    engine::parseHeaders(c.block, map);
    EXPECT_EQ(entries(map), c.want);
}

const BlockCase kBlocks[] = {
    {"crlf",
     "From: a@x.org\r\nTo: b@y.org\r\n\r\nBody: not a header\r\n",
     {{"From", " a@x.org"}, {"To", " b@y.org"}}},
    {"bare_lf",
     "From: a@x.org\nTo: b@y.org\n\nBody: no\n",
     {{"From", " a@x.org"}, {"To", " b@y.org"}}},
    {"folded_subject", "Subject: one\r\n two\r\n\tthree\r\n", {{"Subject", " one two\tthree"}}},
    {"folded_from_keeps_the_address",
     "From: \"A Very Long Display Name\"\r\n <a@x.org>\r\n",
     {{"From", " \"A Very Long Display Name\" <a@x.org>"}}},
    {"received_numbered_from_the_top",
     "Received: from a\r\n\tby b\r\nReceived: from c by d\r\nX: 1\r\nreceived: from e by f\r\n",
     {{"Received1", " from a\tby b"},
      {"Received2", " from c by d"},
      {"X", " 1"},
      {"Received3", " from e by f"}}},
    {"received_spf_is_its_own_header",
     "Received-SPF: pass (client-ip=192.0.2.1)\r\n",
     {{"Received-SPF", " pass (client-ip=192.0.2.1)"}}},
    {"numbered_names_from_outside_are_dropped",
     "Received: real\r\nReceived2: forged\r\nReceived: second\r\nReceived1: forged\r\n",
     {{"Received1", " real"}, {"Received2", " second"}}},
    {"first_of_a_name_kept",
     "From: first@x.org\r\nFrom: second@x.org\r\n",
     {{"From", " first@x.org"}}},
    {"line_without_colon_and_its_continuation_dropped",
     "garbage line\r\n continued: no\r\nTo: b@y.org\r\n",
     {{"To", " b@y.org"}}},
    {"continuation_at_the_start_dropped", " orphan: x\r\nTo: b@y.org\r\n", {{"To", " b@y.org"}}},
    {"blanks_before_colon", "Subject  : x\r\n", {{"Subject", " x"}}},
    {"name_with_inner_blank_dropped",
     "Bad Name: x\r\nFrom user@x.org Mon Jan  1 00:00:00 2024\r\n",
     {}},
    {"empty_name_dropped", ": no name\r\n", {}},
    {"nul_bytes_dropped", std::string("Subject: a\0b\r\n", 14), {{"Subject", " ab"}}},
    {"bare_cr_cuts_the_line",
     "Subject: a\rb\r\nTo: c@d.org\r\n",
     {{"Subject", " a"}, {"To", " c@d.org"}}},
    {"empty_value", "Subject:\r\n", {{"Subject", ""}}},
    {"no_final_line_end", "From: a@x.org", {{"From", " a@x.org"}}},
    {"empty_block", "", {}},
    {"only_the_end", "\r\n", {}},
    {"continuation_of_a_dropped_name", "\x01\x02: x\r\n y\r\nZ: 1\r\n", {{"Z", " 1"}}},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseHeaders, ::testing::ValuesIn(kBlocks),
                         [](const ::testing::TestParamInfo<BlockCase>& i) { return i.param.name; });

TEST(ParseHeadersBounds, CountsAndLengthsAreCapped) {
    std::string block;
    for (int i = 0; i < 300; ++i)
        block += "Received: from h" + std::to_string(i) + " by x\r\n";
    for (int i = 0; i < 2000; ++i)
        block += "X-H" + std::to_string(i) + ": v\r\n";
    HeaderMap map;
    engine::parseHeaders(block, map);
    EXPECT_EQ(map._size(), engine::kMaxHeaders);
    EXPECT_NE(map.locate("Received256"), nullptr);
    EXPECT_EQ(map.locate("Received257"), nullptr);
    EXPECT_EQ(map.value("Received256"), " from h255 by x");

    std::string longValue = "Subject: " + std::string(100 * 1024, 's') + "\r\n" +
                            std::string(10, ' ') + "more\r\nTo: a@x.org\r\n";
    engine::parseHeaders(longValue, map);
    EXPECT_EQ(map.value("Subject").size(), engine::kMaxHeaderValueBytes);
    EXPECT_EQ(map.value("To"), " a@x.org");

    std::string big = "A: 1\r\n" + std::string(engine::kMaxHeaderBlockBytes, 'x') + "\r\nB: 2\r\n";
    engine::parseHeaders(big, map);
    EXPECT_EQ(entries(map), (Headers{{"A", " 1"}}));

    std::string longName = std::string(engine::kMaxHeaderNameBytes + 1, 'N') + ": v\r\n" +
                           std::string(engine::kMaxHeaderNameBytes, 'M') + ": w\r\n";
    engine::parseHeaders(longName, map);
    EXPECT_EQ(map._size(), 1u);
    EXPECT_EQ(map.value(toCi(std::string(engine::kMaxHeaderNameBytes, 'M'))), " w");
}

// --- Received stamps ------------------------------------------------------------------

struct HopCase {
    const char* name;
    std::string value;
    engine::ReceivedHop want;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const HopCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceivedHops : public ::testing::TestWithParam<HopCase> {};

TEST_P(ReceivedHops, ReadsTheFromClause) {
    const HopCase& c = GetParam();
    engine::ReceivedHop got = engine::parseReceivedHop(c.value);
    EXPECT_EQ(got.hasFrom, c.want.hasFrom) << c.value;
    EXPECT_EQ(got.address, c.want.address) << c.value;
    EXPECT_EQ(got.ipv4, c.want.ipv4) << c.value;
    EXPECT_EQ(got.system, c.want.system) << c.value;

    std::string ip, system;
    EXPECT_EQ(engine::findIpLiteral(c.value, ip), c.want.ipv4 ? 1 : 0);
    if (c.want.ipv4) {
        EXPECT_EQ(ip, c.want.address);
    }
    EXPECT_EQ(engine::findSourceSystem(c.value, system), c.want.system.empty() ? 0 : 1);
}

const HopCase kHops[] = {
    {"postfix",
     " from mail.sender.org (mail.sender.org [192.0.2.10]) by mx.provider.net (Postfix) with "
     "ESMTPS id 4Xyz; Mon, 1 Jan 2024 10:00:00 +0000",
     {true, "192.0.2.10", true, "mail.sender.org"}},
    {"postfix_forged_helo_literal",
     " from [10.0.0.1] (unknown [198.51.100.7]) by mx.provider.net (Postfix)",
     {true, "198.51.100.7", true, "10.0.0.1"}},
    {"postfix_helo_holding_a_comment",
     " from x([10.0.0.1]) (unknown [198.51.100.7]) by mx.provider.net",
     {true, "198.51.100.7", true, "x"}},
    {"helo_opening_a_comment_that_never_closes",
     " from ( (unknown [198.51.100.7]) by EX01.corp (10.0.0.2) with SMTP; date",
     {true, "198.51.100.7", true, ""}},
    {"helo_named_by",
     " from by (unknown [198.51.100.7]) by mx.provider.net",
     {true, "", false, ""}},
    {"exim_without_reverse_name",
     " from [198.51.100.7] (helo=evil.example) by mx with esmtp",
     {true, "198.51.100.7", true, "evil.example"}},
    {"exim_forged_helo_literal",
     " from host.example ([198.51.100.7] helo=[10.0.0.1]) by mx",
     {true, "198.51.100.7", true, "10.0.0.1"}},
    {"qmail",
     " from unknown (HELO [10.0.0.1]) (198.51.100.7) by mx.provider.net with SMTP; date",
     {true, "198.51.100.7", true, "10.0.0.1"}},
    {"qmail_local",
     " (qmail 1234 invoked from network); 1 Jan 2024 10:00:00 -0000",
     {false, "", false, ""}},
    {"internal_without_from",
     " by 2002:a05:6a10:a64e:b0:3e4:1234:5678 with SMTP id abc; date",
     {false, "", false, ""}},
    {"exchange_by_address_not_taken",
     " from EX01.corp.example (10.1.2.3) by EX02.corp.example (10.1.2.4) with Microsoft SMTP "
     "Server id 15.0.1497.2; date",
     {true, "10.1.2.3", true, "EX01.corp.example"}},
    {"ipv6",
     " from mail.example (mail.example [IPv6:2001:db8::25]) by mx",
     {true, "2001:db8::25", false, "mail.example"}},
    {"bare_ipv6",
     " from x.outlook.example (2603:10b6:408:1::5) by y",
     {true, "2603:10b6:408:1::5", false, "x.outlook.example"}},
    {"ipv4_mapped",
     " from x (x [IPv6:::ffff:198.51.100.7]) by mx",
     {true, "198.51.100.7", true, "x"}},
    {"octet_over_255", " from x (x [256.1.1.1]) by mx", {true, "", false, "x"}},
    {"octets_all_999", " from x (x [999.999.999.999]) by mx", {true, "", false, "x"}},
    {"leading_zero", " from x (x [01.2.3.4]) by mx", {true, "", false, "x"}},
    {"three_groups", " from x (x [1.2.3]) by mx", {true, "", false, "x"}},
    {"unspecified", " from x (x [0.0.0.0]) by mx", {true, "", false, "x"}},
    {"literal_at_the_end_unclosed", " from x (1.2.3.4", {true, "", false, "x"}},
    {"leading_literal_at_the_end", " from [192.0.2.1]", {true, "192.0.2.1", true, "192.0.2.1"}},
    {"port_suffix", " from x ([198.51.100.7]:2525) by mx", {true, "198.51.100.7", true, "x"}},
    {"sendmail_nested",
     " from helo.example (rdns.example [198.51.100.7] (may be forged)) by mx",
     {true, "198.51.100.7", true, "helo.example"}},
    {"courier_trailing_comment",
     " from helo.example ([198.51.100.7]) (AUTH: LOGIN u@x.org, TLS: TLSv1.2) by mx",
     {true, "198.51.100.7", true, "helo.example"}},
    {"folded",
     " from mail.sender.org\r\n\t(mail.sender.org [192.0.2.10])\r\n\tby mx",
     {true, "192.0.2.10", true, "mail.sender.org"}},
    {"upper_case", " FROM host (HOST [192.0.2.10]) BY mx", {true, "192.0.2.10", true, "host"}},
    {"helo_inside_a_word_is_no_keyword",
     " from othelo.example (rdns [198.51.100.7]) by mx",
     {true, "198.51.100.7", true, "othelo.example"}},
    {"by_part_literal_ignored", " from x by mx ([10.0.0.9])", {true, "", false, "x"}},
    {"empty", "", {false, "", false, ""}},
};

INSTANTIATE_TEST_SUITE_P(Table, ReceivedHops, ::testing::ValuesIn(kHops),
                         [](const ::testing::TestParamInfo<HopCase>& i) { return i.param.name; });

uint32_t ip(const char* dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
    return a.s_addr;
}

TEST(ProviderInternal, PrivateLoopbackLinkLocalAndTheServer) {
    const uint32_t server = ip("198.51.100.1");
    for (const char* a :
         {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.5", "169.254.0.9",
          "198.51.100.1", "::1", "fe80::1", "fd00::5", "::ffff:10.0.0.1"})
        EXPECT_TRUE(engine::isProviderInternal(a, server)) << a;
    for (const char* a : {"172.32.0.1", "172.15.0.1", "100.64.0.1", "198.51.100.2", "8.8.8.8",
                          "2001:db8::1", "::ffff:8.8.8.8", "", "not an address"})
        EXPECT_FALSE(engine::isProviderInternal(a, server)) << a;
    EXPECT_FALSE(engine::isProviderInternal("198.51.100.1", 0));
}

struct PathCase {
    const char* name;
    std::vector<std::string> stamps; // Received values, top first
    const char* server;
    size_t trusted;
    std::string sourceIp;
    std::vector<std::string> lower;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceivedPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(ReceivedPaths, BelievesOnlyTheProvidersStamps) {
    const PathCase& c = GetParam();
    std::string block = "From: a@x.org\r\n";
    for (const std::string& s : c.stamps)
        block += "Received:" + s + "\r\n";
    HeaderMap map;
    engine::parseHeaders(block, map);
    engine::ReceivedPath p = engine::traceReceivedPath(map, c.server ? ip(c.server) : 0);
    EXPECT_EQ(p.hops, c.stamps.size());
    EXPECT_EQ(p.trustedHops, c.trusted);
    EXPECT_EQ(p.sourceIp, c.sourceIp);
    EXPECT_EQ(p.lowerIps, c.lower);
}

std::vector<std::string> twelveStamps() {
    std::vector<std::string> s = {" from relay.provider ([10.0.0.1]) by store.provider",
                                  " from sender.example (sender.example [198.51.100.7]) by mx"};
    for (int i = 3; i <= 12; ++i)
        s.push_back(" from h" + std::to_string(i) + " (h [192.0.2." + std::to_string(i) +
                    "]) by x");
    return s;
}

std::vector<std::string> lowerOfTwelve() {
    std::vector<std::string> s;
    for (int i = 3; i <= 12; ++i)
        s.push_back("192.0.2." + std::to_string(i));
    return s;
}

const PathCase kPaths[] = {
    {"one_outside_stamp",
     {" from s (s [198.51.100.7]) by mx.provider"},
     nullptr,
     1,
     "198.51.100.7",
     {}},
    {"forged_lower_stamps",
     {" from attacker (attacker [203.0.113.66]) by mx.provider",
      " from friend (friend [192.0.2.10]) by attacker", " from x (x [10.0.0.5]) by y",
      " from z (z [192.0.2.10]) by w"},
     nullptr,
     1,
     "203.0.113.66",
     {"192.0.2.10", "10.0.0.5"}},
    {"internal_relay_then_outside",
     {" from mx.provider (mx.provider [10.0.0.2]) by store.provider",
      " from sender (sender [198.51.100.7]) by mx.provider",
      " from pc (pc [192.168.1.5]) by sender"},
     nullptr,
     2,
     "198.51.100.7",
     {"192.168.1.5"}},
    {"hand_over_without_from",
     {" by 2002:a05:6a10::1 with SMTP id abc; date",
      " from mail-x.example (mail-x.example [209.85.220.41]) by mx.example"},
     nullptr,
     2,
     "209.85.220.41",
     {}},
    {"relay_through_the_pop3_server",
     {" from pop.provider (pop.provider [198.51.100.1]) by store",
      " from sender ([192.0.2.10]) by pop.provider"},
     "198.51.100.1",
     2,
     "192.0.2.10",
     {}},
    {"same_without_knowing_the_server",
     {" from pop.provider (pop.provider [198.51.100.1]) by store",
      " from sender ([192.0.2.10]) by pop.provider"},
     nullptr,
     1,
     "198.51.100.1",
     {"192.0.2.10"}},
    {"outside_ipv6_gives_no_source",
     {" from x (x [IPv6:2001:db8::1]) by mx", " from fake ([10.0.0.1]) by x"},
     nullptr,
     1,
     "",
     {"10.0.0.1"}},
    {"from_without_address_gives_no_source",
     {" from localhost by mx", " from y ([192.0.2.1]) by localhost"},
     nullptr,
     1,
     "",
     {"192.0.2.1"}},
    {"all_internal", {" from webmail ([10.0.0.3]) by mx"}, nullptr, 1, "10.0.0.3", {}},
    {"helo_literal_cannot_make_the_top_stamp_internal",
     {" from [10.0.0.1] (unknown [203.0.113.66]) by mx", " from trusted ([192.0.2.10]) by a"},
     nullptr,
     1,
     "203.0.113.66",
     {"192.0.2.10"}},
    {"twelve_stamps_in_numeric_order", twelveStamps(), nullptr, 2, "198.51.100.7", lowerOfTwelve()},
    {"none", {}, nullptr, 0, "", {}},
};

INSTANTIATE_TEST_SUITE_P(Table, ReceivedPaths, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase>& i) { return i.param.name; });

TEST(ReceivedPath, StopsAtAGapInTheNumbering) {
    HeaderMap map;
    map.add("Received1", " from a ([10.0.0.1]) by b");
    map.add("Received3", " from c ([198.51.100.7]) by d");
    engine::ReceivedPath p = engine::traceReceivedPath(map, 0);
    EXPECT_EQ(p.hops, 1u);
    EXPECT_EQ(p.sourceIp, "10.0.0.1");
}

} // namespace
