// The position index over keys kept elsewhere: keys whose hashes collide, growth, and clearing.
#include "support/probe_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::support {
namespace {

struct Keys {
    std::vector<std::string> keys;
    ProbeIndex index;

    std::size_t find(std::string_view key, std::size_t hash) const {
        return index.find(key, hash,
                          [this](std::size_t at) -> std::string_view { return keys[at]; });
    }
    void add(std::string key, std::size_t hash) {
        index.insert(hash, keys.size());
        keys.push_back(std::move(key));
    }
};

// Every key shares one of two hashes, so the keys stand in long runs of slots that wrap around
// the end of the table while it grows; each is still found by its text, and an absent key with a
// taken hash is not.
TEST(ProbeIndex, CollidingHashesAcrossGrowth) {
    Keys table;
    const std::size_t last_slot = ~std::size_t{0};
    for (int i = 0; i < 100; ++i) {
        table.add("key" + std::to_string(i), i % 2 == 0 ? last_slot : 7);
    }
    EXPECT_EQ(table.index.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(table.find("key" + std::to_string(i), i % 2 == 0 ? last_slot : 7),
                  static_cast<std::size_t>(i));
    }
    EXPECT_EQ(table.find("key1", last_slot), ProbeIndex::npos);  // right text, other hash
    EXPECT_EQ(table.find("key100", 7), ProbeIndex::npos);
}

TEST(ProbeIndex, EmptyAndCleared) {
    Keys table;
    EXPECT_EQ(table.find("a", 1), ProbeIndex::npos);
    table.add("a", 1);
    table.add("b", 1);
    table.index.clear();
    EXPECT_EQ(table.index.size(), 0u);
    EXPECT_EQ(table.find("a", 1), ProbeIndex::npos);
    // Positions recorded after clearing are found again in the room kept.
    table.keys = {"c"};
    table.add("a", 1);
    EXPECT_EQ(table.find("a", 1), 1u);
    EXPECT_EQ(table.find("c", 1), ProbeIndex::npos);
}

// Every byte of a key counts in the hash's low 32 bits (those the tables compare and choose a
// slot by), whatever the key's length: short keys are read in overlapping words, long ones in
// blocks and a tail.
TEST(TextHash, EveryByteOfAKeyChangesItsLowBits) {
    for (std::size_t size = 0; size <= 70; ++size) {
        std::string key;
        for (std::size_t i = 0; i < size; ++i) {
            key += static_cast<char>('a' + i % 26);
        }
        const auto low = [](std::string_view text) {
            return static_cast<std::uint32_t>(text_hash(text));
        };
        const std::uint32_t hash = low(key);
        EXPECT_NE(hash, low(key + "a")) << size;
        for (std::size_t i = 0; i < size; ++i) {
            std::string changed = key;
            changed[i] = static_cast<char>(changed[i] ^ 1);
            EXPECT_NE(hash, low(changed)) << size << " " << i;
        }
    }
    EXPECT_NE(text_hash(std::string_view("\0", 1)), text_hash(""));
}

}  // namespace
}  // namespace quillmere::support
