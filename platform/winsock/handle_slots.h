// handle_slots - slots in chunks that are never freed, with a free list that takes no
// lock (ChunkedSlots: also the layered provider's socket records), and the handles
// made on them (HandleSlots: the base provider's sockets, the application handles of
// the upcalls).
//
// Slots come in chunks, made on first need and never freed, so that a lookup racing
// a close always reads a slot that is there; closed slots are taken again from a
// free list. The first chunk holds 64 slots and each further one twice as many as the
// one before: a program that opens a socket or two touches a page of them, not dozens.
//
// The free list takes no lock: a stack linked through the slots' own cells, its head
// one word holding the top slot and a count of the head's changes, so that a take
// that read a top which was taken and given back meanwhile fails its exchange and
// tries again. Only a table with no free slot left takes the lock, to make the next
// slot (and its chunk).
//
// A handle is (generation << 32) | ((index + 1) << 2) | tag: the slot's index, the
// generation the slot had when the handle was made (1 to kMaxGeneration, moving on at
// each close, so a stale handle names nothing), and a two-bit tag that tells the
// tables' handles apart.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

namespace winsock {

inline constexpr uint64_t kMaxHandleGeneration = 0x7FFFFFFF;

// The generation after g.
inline constexpr uint64_t nextHandleGeneration(uint64_t g) {
    return g >= kMaxHandleGeneration ? 1 : g + 1;
}

inline constexpr uint64_t makeHandle(uint64_t generation, uint32_t index, uint32_t tag) {
    return (generation << 32) | (uint64_t{index + 1} << 2) | tag;
}

// The index and generation a handle of this tag names; false for any value
// that is not one.
inline bool decodeHandle(uint64_t handle, uint32_t tag, uint32_t& index, uint64_t& generation) {
    auto low = static_cast<uint32_t>(handle);
    generation = handle >> 32;
    if ((low & 3) != tag || (low >> 2) == 0 || generation == 0 || generation > kMaxHandleGeneration)
        return false;
    index = (low >> 2) - 1;
    return true;
}

// A slot's "uint32_t index" member, when it has one, is set to the slot's own index
// when its chunk is made. Constant-initialised: a table may live in storage that is
// never destroyed.
template <class Slot> class ChunkedSlots {
public:
    static constexpr uint32_t kFirstChunkShift = 6; // 64 slots
    static constexpr uint32_t kMaxSlots = 1024 * 1024;
    // Chunk c holds 64 << c slots, from index 64 * (2^c - 1) on; 15 chunks hold kMaxSlots.
    static constexpr uint32_t kMaxChunks = 15;
    static_assert((uint64_t{1} << kFirstChunkShift) * ((uint64_t{1} << kMaxChunks) - 1) >=
                  kMaxSlots);

    // A free slot and its index; null when the table is full or out of memory. The
    // last slot given back is the first taken. Counted open until give().
    Slot* take(uint32_t& index) {
        Slot* s = takeFree(index);
        if (!s) {
            std::lock_guard<std::mutex> guard(mutex_);
            const uint32_t made = made_.load(std::memory_order_relaxed);
            if (made == kMaxSlots)
                return nullptr;
            uint32_t chunk, offset;
            place(made, chunk, offset);
            if (!chunks_[chunk].load(std::memory_order_acquire)) {
                const uint32_t size = uint32_t{1} << (kFirstChunkShift + chunk);
                Cell* cells = new (std::nothrow) Cell[size];
                if (!cells)
                    return nullptr;
                if constexpr (requires(Slot & slot) { slot.index = 0u; })
                    for (uint32_t i = 0; i < size; ++i)
                        cells[i].slot.index = made + i;
                chunks_[chunk].store(cells, std::memory_order_release);
                capacity_.fetch_add(size, std::memory_order_relaxed);
            }
            index = made;
            made_.store(made + 1, std::memory_order_relaxed);
            s = at(index);
        }
        open_.fetch_add(1, std::memory_order_relaxed);
        return s;
    }

    // Puts a slot taken before back on the free list.
    void give(uint32_t index) {
        open_.fetch_sub(1, std::memory_order_relaxed);
        Cell* c = cellAt(index);
        uint64_t head = freeHead_.load(std::memory_order_relaxed);
        for (;;) {
            c->nextFree.store(static_cast<uint32_t>(head), std::memory_order_relaxed);
            if (freeHead_.compare_exchange_weak(head, nextHead(head, index + 1),
                                                std::memory_order_release,
                                                std::memory_order_relaxed))
                return;
        }
    }

    // The slot at index; null when it was never made.
    Slot* at(uint32_t index) const {
        Cell* c = cellAt(index);
        return c ? &c->slot : nullptr;
    }

    // The first slot of every chunk made for which visit(slot) is true, or null; visits
    // free slots too, and slots of a chunk not yet given out.
    template <class Visit> Slot* find(Visit&& visit) const {
        for (uint32_t chunk = 0; chunk < kMaxChunks; ++chunk) {
            Cell* cells = chunks_[chunk].load(std::memory_order_acquire);
            if (!cells)
                break;
            for (uint32_t i = 0, n = uint32_t{1} << (kFirstChunkShift + chunk); i < n; ++i)
                if (visit(cells[i].slot))
                    return &cells[i].slot;
        }
        return nullptr;
    }

    size_t openCount() const { return open_.load(std::memory_order_relaxed); }
    // The slots of the chunks made so far.
    size_t capacity() const { return capacity_.load(std::memory_order_relaxed); }

    // Fork: a child must not inherit the lock held by a thread that is gone
    // (the owner registers these with pthread_atfork).
    void lockForFork() { mutex_.lock(); }
    void unlockAfterFork() { mutex_.unlock(); }

private:
    // A slot and the link of the free list through it (the index + 1 of the
    // slot below it on the list, 0 at the bottom).
    struct Cell {
        Slot slot;
        std::atomic<uint32_t> nextFree{0};
    };

    // The free list's head: the index + 1 of its top slot (0: empty) in the low
    // half, the count of the head's changes in the high half.
    static uint64_t nextHead(uint64_t head, uint32_t top) {
        return (((head >> 32) + 1) << 32) | top;
    }

    Cell* cellAt(uint32_t index) const {
        if (index >= kMaxSlots)
            return nullptr;
        uint32_t chunk, offset;
        place(index, chunk, offset);
        Cell* cells = chunks_[chunk].load(std::memory_order_acquire);
        return cells ? &cells[offset] : nullptr;
    }

    // The top of the free list, taken off it; null when the list is empty. A
    // slot once made is never freed, so its link can be read even when another
    // thread takes it first (the exchange then fails on the changed count).
    Slot* takeFree(uint32_t& index) {
        uint64_t head = freeHead_.load(std::memory_order_acquire);
        while (static_cast<uint32_t>(head) != 0) {
            const uint32_t top = static_cast<uint32_t>(head) - 1;
            Cell* c = cellAt(top);
            const uint32_t below = c->nextFree.load(std::memory_order_relaxed);
            if (freeHead_.compare_exchange_weak(head, nextHead(head, below),
                                                std::memory_order_acquire,
                                                std::memory_order_acquire)) {
                index = top;
                return &c->slot;
            }
        }
        return nullptr;
    }

    // The chunk of a slot index below kMaxSlots and its place in it.
    static void place(uint32_t index, uint32_t& chunk, uint32_t& offset) {
        const uint32_t j = index + (uint32_t{1} << kFirstChunkShift);
        chunk = static_cast<uint32_t>(std::bit_width(j)) - kFirstChunkShift - 1;
        offset = j - (uint32_t{1} << (kFirstChunkShift + chunk));
    }

    std::atomic<Cell*> chunks_[kMaxChunks] = {};
    std::atomic<uint64_t> freeHead_{0};
    std::mutex mutex_;              // taken to make a slot (and its chunk)
    std::atomic<uint32_t> made_{0}; // slots ever given out; written under mutex_
    std::atomic<size_t> capacity_{0};
    std::atomic<size_t> open_{0};
};

// Slot needs an atomic<uint64_t> "state" whose bits 32 and up hold the
// generation; a "uint32_t index" member, when it has one, is set to the slot's
// own index.
template <class Slot> class HandleSlots : public ChunkedSlots<Slot> {
public:
    // Takes a free slot, lets init(slot) fill it, then makes it live: its
    // state word becomes (generation << 32) | liveBits. The slot's handle, or
    // 0 (never a handle) when the table is full or out of memory.
    template <class Init> uint64_t open(uint32_t tag, uint64_t liveBits, Init&& init) {
        uint32_t index;
        Slot* s = this->take(index);
        if (!s)
            return 0;
        uint64_t generation = s->state.load(std::memory_order_relaxed) >> 32;
        if (generation == 0)
            generation = 1;
        init(*s);
        s->state.store((generation << 32) | liveBits, std::memory_order_release);
        return makeHandle(generation, index, tag);
    }
};

} // namespace winsock
