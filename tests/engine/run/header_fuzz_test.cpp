// Random and truncated header blocks through every parser of the sender check and the
// decoding of encoded words: nothing crashes (the Debug build runs this under ASan and
// UBSan), every bound holds, and what comes out is well-formed.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/run/sender_check.h"
#include "mail/addresses.h"
#include "mail/headers.h"
#include "mail/mail_text.h"
#include "ruvutils/net.h"
#include "ruvutils/text.h"

using namespace ruvutils;

namespace {

// Pieces that steer random text into the parsers' interesting states.
const std::vector<std::string> kPieces = {
    "Received:",
    "From:",
    "To:",
    "Cc:",
    "Subject:",
    "Received1:",
    "received:",
    " from ",
    " by ",
    " with ",
    "helo=",
    "HELO ",
    "(",
    ")",
    "[",
    "]",
    "\"",
    "<",
    ">",
    "@",
    ",",
    ":",
    ";",
    "\\",
    "\r\n",
    "\n",
    "\r",
    "\r\n ",
    "\n\t",
    "\r\n\r\n",
    "=?utf-8?q?",
    "=?",
    "?=",
    ".",
    "..",
    "192.0.2.1",
    "10.0.0.1",
    "999.1.1.1",
    "[IPv6:::ffff:10.0.0.1]",
    "2001:db8::1",
    "a@x.org",
    "user+tag@example.com",
    "example",
    std::string(1, '\0'),
    "\xff",
    "\x80",
    " ",
    "\t",
};

std::string randomBlock(std::mt19937& rng, size_t maxPieces) {
    std::uniform_int_distribution<size_t> count(0, maxPieces);
    std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> coin(0, 9);
    std::string s;
    for (size_t i = count(rng); i > 0; --i) {
        if (coin(rng) == 0)
            s += static_cast<char>(byte(rng));
        else
            s += kPieces[pick(rng)];
    }
    return s;
}

// Every parser on one block; checks the invariants of their results.
void runAll(const std::string& block) {
    HeaderMap headers;
    engine::parseHeaders(block, headers);
    ASSERT_LE(headers._size(), engine::kMaxHeaders);
    for (const auto& [name, value] : headers) {
        ASSERT_LE(value.size(), engine::kMaxHeaderValueBytes);
        ASSERT_FALSE(name.empty());
        engine::ReceivedHop hop = engine::parseReceivedHop(view(value));
        if (hop.ipv4) {
            ASSERT_TRUE(parseDottedQuad(hop.address).has_value()) << hop.address;
        }
        ASSERT_LE(hop.system.size(), 259u);
        ASSERT_LE(engine::decodeHeaderWords(view(value), 512).size(), 512u);
        AddressSet found;
        engine::extractAddresses(value, found);
        for (const cistring& a : found)
            ASSERT_TRUE(isValidEmail(a)) << toCs(a);
    }
    engine::ReceivedPath path = engine::traceReceivedPath(headers, 0);
    ASSERT_LE(path.trustedHops, path.hops);
    ASSERT_TRUE(path.sourceIp.empty() || parseDottedQuad(path.sourceIp).has_value());

    MessageRecord r("uid");
    int rc = engine::retrieveHeaderInfo(
        "uid",
        [&](const csstring&, HeaderMap& h) {
            engine::parseHeaders(block, h);
            return 0;
        },
        r, htonl(0xC6336401));
    ASSERT_TRUE(rc == 1 || rc == -1);
    if (rc == 1) {
        ASSERT_TRUE(isValidEmail(r.sender()));
    }
    AddressSet ids;
    ids.add("a@x.org0");
    ids.add("192.0.2.13");
    EmailAccount account;
    account.emailAddress = "a@x.org";
    sockaddr_in server{};
    server.sin_family = AF_INET;
    engine::SenderCheckOptions o;
    o.now = 1700000000;
    r.firstSeen = 1;
    int decided = engine::authenticateSender(ids, r, 1, account, server, o);
    ASSERT_TRUE(decided == 0 || decided == 1);
}

TEST(HeaderFuzz, RandomBlocksNeverBreakTheParsers) {
    std::mt19937 rng(20240601u); // fixed: a failure can be replayed
    for (int i = 0; i < 3000; ++i) {
        std::string block = randomBlock(rng, 200);
        SCOPED_TRACE(::testing::Message() << "block " << i);
        runAll(block);
        if (HasFatalFailure())
            return;
    }
}

TEST(HeaderFuzz, EveryTruncationOfARealBlock) {
    const std::string block =
        "Return-Path: <bounce@sender.example>\r\n"
        "Received: from mx.provider (mx.provider [10.0.0.2]) by store.provider\r\n"
        "Received: from [10.9.9.9] (sender.example [198.51.100.7] (may be forged))\r\n"
        "\tby mx.provider (Postfix) with ESMTPS id 1; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
        "Received: from unknown (HELO pc) (192.0.2.10) by sender.example\r\n"
        "From: =?utf-8?Q?Doe,_Jane?= (home) <jane+news@sender.example>\r\n"
        "To: Team: me@home.org, \"List, All\" <list@lists.org>;\r\n"
        "Subject: Hello\r\n there\r\n"
        "\r\n"
        "body\r\n";
    for (size_t n = 0; n <= block.size(); ++n) {
        SCOPED_TRACE(::testing::Message() << "length " << n);
        runAll(block.substr(0, n));
        if (HasFatalFailure())
            return;
    }
}

TEST(HeaderFuzz, RandomBytesOnly) {
    std::mt19937 rng(7u);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> len(0, 4096);
    for (int i = 0; i < 500; ++i) {
        std::string block(len(rng), '\0');
        for (char& c : block)
            c = static_cast<char>(byte(rng));
        runAll(block);
        if (HasFatalFailure())
            return;
    }
}

} // namespace
