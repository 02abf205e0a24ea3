// The containers' moving adds: same contents and order as the copying adds whatever order the
// keys arrive in, and a refused add leaves what it was given untouched.
#include "ruvutils/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ruvutils;

namespace {

// Key sequences: in order (the files' case), reversed, mixed, with repeats that differ only
// in case (equal for the case-blind containers, distinct for the unique ids).
const std::vector<std::vector<std::string>> kSequences = {
    {"a", "b", "c", "d"},      {"d", "c", "b", "a"},           {"b", "d", "a", "c", "e"},
    {"a", "A", "b", "B", "b"}, {"B", "a", "b", "A", "c", "a"}, {},
};

MessageRecord record(const std::string& uid, const std::string& sender) {
    return MessageRecord(uid.c_str(), sender.c_str(), "");
}

TEST(RecordsMove, QuarantineSetMovingAddMatchesCopyingAdd) {
    for (const auto& keys : kSequences) {
        QuarantineSet copied, moved;
        for (size_t i = 0; i < keys.size(); ++i) {
            const MessageRecord r = record(keys[i], std::to_string(i));
            MessageRecord m = r;
            const bool copyAdded = copied.add(r);
            EXPECT_EQ(moved.add(std::move(m)), copyAdded) << keys[i];
            if (!copyAdded) {
                EXPECT_EQ(m, r) << "a refused record is left as it was: " << keys[i];
            }
        }
        EXPECT_EQ(moved, copied);
        for (const MessageRecord& r : moved)
            EXPECT_EQ(moved.locate(r.UID()), &r);
    }
}

TEST(RecordsMove, HeaderMapAndAddressSetMovingAddKeepFirst) {
    for (const auto& keys : kSequences) {
        HeaderMap copiedHeaders, movedHeaders;
        AddressSet copiedAddresses, movedAddresses;
        for (size_t i = 0; i < keys.size(); ++i) {
            const cistring name = toCi(keys[i]);
            const cistring value =
                toCi(std::to_string(i) + " a value longer than the small buffer");
            cistring n = name, v = value, a = name;
            const bool headerAdded = copiedHeaders.add(name, value);
            EXPECT_EQ(movedHeaders.add(std::move(n), std::move(v)), headerAdded) << keys[i];
            if (!headerAdded) {
                EXPECT_EQ(n, name);
                EXPECT_EQ(v, value);
            }
            const bool addressAdded = copiedAddresses.add(name);
            EXPECT_EQ(movedAddresses.add(std::move(a)), addressAdded) << keys[i];
            if (!addressAdded) {
                EXPECT_EQ(a, name);
            }
        }
        EXPECT_EQ(movedHeaders, copiedHeaders);
        EXPECT_EQ(movedAddresses, copiedAddresses);
    }
}

TEST(RecordsMove, KeyedMapsMovingAddMatchesCopyingAdd) {
    for (const auto& keys : kSequences) {
        RFAMap copied, moved;
        RFARecipientSet copiedQueue, movedQueue;
        for (size_t i = 0; i < keys.size(); ++i) {
            const cistring sender = toCi(keys[i] + "@a-domain-long-enough.example");
            cistring s = sender;
            const bool added = copied.add(sender, RFARecord(time_t{100}, static_cast<int>(i)));
            EXPECT_EQ(moved.add(std::move(s), RFARecord(time_t{100}, static_cast<int>(i))), added);
            if (!added) {
                EXPECT_EQ(s, sender);
            }

            const MessageRecord r = record(keys[i], std::to_string(i));
            MessageRecord m = r;
            EXPECT_EQ(movedQueue.add(sender, std::move(m)), copiedQueue.add(sender, r));
            if (!added) {
                EXPECT_EQ(m, r);
            }
        }
        EXPECT_EQ(moved, copied);
        ASSERT_EQ(movedQueue._size(), copiedQueue._size());
        auto c = copiedQueue.begin();
        for (auto it = movedQueue.begin(); it != movedQueue.end(); ++it, ++c) {
            EXPECT_EQ(it->first, c->first);
            EXPECT_EQ(it->second, c->second);
        }
    }
}

} // namespace
