// Open-addressed tables with linear probing, as the hot look-up tables use them (the component
// graph's index, the citation ledger's known texts): a power of two of slots, at least twice the
// number of entries, so that probes stay short.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::support {

// Asks the processor to start loading the cache line at `address`. GCC 12 drops some
// __builtin_prefetch calls at -O2 and above (a loop that only prefetches is removed as doing
// nothing), so x86 gets the instruction itself.
inline void prefetch(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 (%0)" : : "r"(address));
#else
    __builtin_prefetch(address);
#endif
}

// A hash of a text for the probe tables, written out where it is used: the keys looked up by
// the million are words, names and paths of a few dozen bytes, for which the library's hash
// (a call, and a loop of eight bytes a step) costs more than the look-up around it. Eight bytes
// at a time, folded by a 64x64 -> 128-bit multiply; the low bits, which choose the slot, depend
// on every byte.
inline std::uint64_t fold_multiply(std::uint64_t left, std::uint64_t right) {
    const unsigned __int128 product = static_cast<unsigned __int128>(left) * right;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}
inline std::uint64_t load_bytes(const char* bytes, std::size_t count) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, count);
    return word;
}
inline std::size_t text_hash(std::string_view text) {
    constexpr std::uint64_t odd_a = 0x9e3779b97f4a7c15ULL;
    constexpr std::uint64_t odd_b = 0xc2b2ae3d27d4eb4fULL;
    const char* bytes = text.data();
    std::size_t left = text.size();
    std::uint64_t state = odd_a ^ (left * odd_b);
    while (left > 16) {
        state = fold_multiply(load_bytes(bytes, 8) ^ state, load_bytes(bytes + 8, 8) ^ odd_b);
        bytes += 16;
        left -= 16;
    }
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (left >= 8) {
        first = load_bytes(bytes, 8);
        last = load_bytes(bytes + left - 8, 8);
    } else if (left >= 4) {
        first = load_bytes(bytes, 4);
        last = load_bytes(bytes + left - 4, 4);
    } else if (left > 0) {
        first = static_cast<unsigned char>(bytes[0]) |
                std::uint64_t{static_cast<unsigned char>(bytes[left / 2])} << 8 |
                std::uint64_t{static_cast<unsigned char>(bytes[left - 1])} << 16;
    }
    return fold_multiply(fold_multiply(first ^ state, last ^ odd_a) ^ left, odd_b);
}

// The slot count for `count` entries: a power of two, at least 16 and at least 2 * count.
inline std::size_t probe_table_capacity(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < 2 * count) {
        capacity *= 2;
    }
    return capacity;
}

// Grows `slots` to `capacity` free slots (Slot{}) and puts every taken slot back at the first free
// place from its hash. `taken(slot)` tells a taken slot; `hash_of(slot)` gives its hash.
template <class Slot, class Taken, class HashOf>
void regrow_probe_table(std::vector<Slot>& slots, std::size_t capacity, Taken taken,
                        HashOf hash_of) {
    std::vector<Slot> old_slots = std::move(slots);
    slots.assign(capacity, Slot{});
    const std::size_t mask = capacity - 1;
    for (const Slot& old : old_slots) {
        if (!taken(old)) {
            continue;
        }
        std::size_t slot = hash_of(old) & mask;
        while (taken(slots[slot])) {
            slot = (slot + 1) & mask;
        }
        slots[slot] = old;
    }
}

}  // namespace quillmere::support

namespace quillmere::support {

// The positions of keys kept elsewhere (in a vector of entries, say), found by key without a copy
// of it in the table: each slot holds the low half of a key's hash and its position, and a
// look-up compares the stored key only when those agree. Eight bytes a slot: the large tables
// are looked up at random, and the fewer memory pages they span, the fewer a look-up waits for.
// Holds fewer than 2^32 - 1 keys.
class ProbeIndex {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // The position of the key with this hash, or npos; `key_at(position)` gives a stored key.
    template <class Key, class KeyAt>
    std::size_t find(const Key& key, std::size_t hash, KeyAt key_at) const {
        return first(hash, [&](std::size_t position) { return key_at(position) == key; });
    }
    // Starts fetching the slot a look-up of this hash begins at.
    void prefetch(std::size_t hash) const {
        if (!slots_.empty()) {
            support::prefetch(&slots_[hash & (slots_.size() - 1)]);
        }
    }
    // The position of the first key with this hash, or npos, without comparing keys: where the
    // key probably stands, to fetch before `find` compares it.
    std::size_t probable(std::size_t hash) const {
        return first(hash, [](std::size_t) { return true; });
    }
    // Records the position of a key that is not in the table yet.
    void insert(std::size_t hash, std::size_t position) {
        if (2 * (count_ + 1) > slots_.size()) {
            reserve(count_ + 1);
        }
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = hash & mask;
        while (slots_[slot].entry != 0) {
            slot = (slot + 1) & mask;
        }
        slots_[slot] =
            Slot{static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(position + 1)};
        ++count_;
    }
    void reserve(std::size_t count) {
        const std::size_t capacity = probe_table_capacity(count);
        if (capacity > slots_.size()) {
            regrow_probe_table(
                slots_, capacity, [](const Slot& slot) { return slot.entry != 0; },
                [](const Slot& slot) { return slot.hash; });
        }
    }
    // Frees every slot, keeping the room.
    void clear() {
        if (count_ != 0) {
            std::fill(slots_.begin(), slots_.end(), Slot{});
            count_ = 0;
        }
    }
    std::size_t size() const { return count_; }

private:
    // The position of the first key with this hash that `accept` takes, or npos.
    template <class Accept>
    std::size_t first(std::size_t hash, Accept accept) const {
        if (slots_.empty()) {
            return npos;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const Slot& found = slots_[slot];
            if (found.entry == 0) {
                return npos;
            }
            if (found.hash == static_cast<std::uint32_t>(hash) && accept(found.entry - 1)) {
                return found.entry - 1;
            }
        }
    }
    // The slot a key lands in is chosen by the low bits of its hash, all of which the slot
    // keeps, so that the table can grow without the keys.
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t entry = 0;  // position + 1; 0 for a free slot
    };
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

}  // namespace quillmere::support
