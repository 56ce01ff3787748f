// Open-addressed tables with linear probing, as the hot look-up tables use them (the component
// graph's index, the citation ledger's known texts): a power of two of slots, at least twice the
// number of entries, so that probes stay short.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quillmere::support {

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
