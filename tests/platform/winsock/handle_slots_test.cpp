// handle_slots_test - the slots behind the socket layer's handles: places across the chunks.
#include "platform/winsock/handle_slots.h"

#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <set>

namespace {

struct TestSlot {
    std::atomic<uint64_t> state{0};
    uint32_t index = 0;
};

// Every slot taken, across the first chunks (64, 128, 256 ... slots), is its own, knows
// its index, and is found again by that index and by its handle; slots never made and
// indexes past the last are none.
TEST(HandleSlotsTest, EverySlotIsFoundAgainAcrossTheChunks) {
    // Never destroyed, as the socket layer's tables: chunks are never freed.
    static auto* slots = new winsock::HandleSlots<TestSlot>();
    constexpr uint32_t kTaken = 64 + 128 + 256 + 512 + 1024 + 3; // into the sixth chunk
    std::set<const TestSlot*> seen;
    for (uint32_t i = 0; i < kTaken; ++i) {
        const uint64_t handle = slots->open(1, 5, [](TestSlot&) {});
        uint32_t index = 0;
        uint64_t generation = 0;
        ASSERT_TRUE(winsock::decodeHandle(handle, 1, index, generation)) << i;
        EXPECT_EQ(index, i);
        EXPECT_EQ(generation, 1u);
        const TestSlot* s = slots->at(index);
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(s->index, i);
        EXPECT_EQ(s->state.load() & 0xFFFFFFFFu, 5u) << i;
        EXPECT_TRUE(seen.insert(s).second) << i << " shares a slot";
    }
    EXPECT_EQ(slots->openCount(), kTaken);
    // The rest of the sixth chunk is there (made whole), the seventh is not.
    const uint32_t sixthEnds = 64 * ((1u << 6) - 1);
    EXPECT_NE(slots->at(sixthEnds - 1), nullptr);
    EXPECT_EQ(slots->at(sixthEnds), nullptr);
    EXPECT_EQ(slots->at(winsock::HandleSlots<TestSlot>::kMaxSlots), nullptr);
    EXPECT_EQ(slots->at(UINT32_MAX), nullptr);

    // A slot given back is taken again, with a new generation once its owner moved it on.
    TestSlot* again = slots->at(100);
    again->state.store(uint64_t{2} << 32);
    slots->give(100);
    const uint64_t handle = slots->open(1, 0, [](TestSlot&) {});
    uint32_t index = 0;
    uint64_t generation = 0;
    ASSERT_TRUE(winsock::decodeHandle(handle, 1, index, generation));
    EXPECT_EQ(index, 100u);
    EXPECT_EQ(generation, 2u);
}

} // namespace
