// handle_slots_test - the slots behind the socket layer's handles: places across the chunks.
#include "platform/winsock/handle_slots.h"

#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace {

struct TestSlot {
    std::atomic<uint64_t> state{0};
    uint32_t index = 0;
    std::atomic<int> holders{0};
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

// Threads taking and giving back slots at once, as sockets are opened and closed on several
// threads: no slot is ever held by two of them, none is lost, and the free list is used
// before any slot is made (never more slots than were held at once).
TEST(HandleSlotsTest, ThreadsTakingAndGivingAtOnceNeverShareASlot) {
    static auto* slots = new winsock::HandleSlots<TestSlot>();
    constexpr int kThreads = 6;
    constexpr int kHeld = 5;
    constexpr int kRounds = 3000;
    std::atomic<int> shared{0};
    std::atomic<uint32_t> highest{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                TestSlot* held[kHeld] = {};
                for (TestSlot*& h : held) {
                    const uint64_t handle = slots->open(1, 1, [](TestSlot&) {});
                    uint32_t index = 0;
                    uint64_t generation = 0;
                    if (!winsock::decodeHandle(handle, 1, index, generation)) {
                        shared.fetch_add(1);
                        continue;
                    }
                    h = slots->at(index);
                    if (h->holders.fetch_add(1) != 0)
                        shared.fetch_add(1);
                    uint32_t seen = highest.load();
                    while (index > seen && !highest.compare_exchange_weak(seen, index)) {
                    }
                }
                for (TestSlot* h : held) {
                    if (!h)
                        continue;
                    h->holders.fetch_sub(1);
                    const uint64_t generation = h->state.load() >> 32;
                    h->state.store(winsock::nextHandleGeneration(generation) << 32);
                    slots->give(h->index);
                }
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(slots->openCount(), 0u);
    EXPECT_LT(highest.load(), static_cast<uint32_t>(kThreads * kHeld));
    // Every slot made is on the free list once: as many distinct slots come back as were made.
    std::set<uint32_t> again;
    for (uint32_t i = 0; i <= highest.load(); ++i) {
        uint32_t index = 0;
        uint64_t generation = 0;
        ASSERT_TRUE(
            winsock::decodeHandle(slots->open(1, 1, [](TestSlot&) {}), 1, index, generation));
        EXPECT_TRUE(again.insert(index).second) << index << " taken twice";
    }
    EXPECT_EQ(again.size(), highest.load() + 1);
    EXPECT_EQ(*again.rbegin(), highest.load());
}

} // namespace
