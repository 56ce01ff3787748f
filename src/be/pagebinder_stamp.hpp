// The stamp a link-weaving pass leaves in the docs folder's temp folder, so that a pass over
// pages it left unchanged stops after reading them. crosslink_docs (declared in pagebinder.hpp)
// checks and writes it; only the digest is declared here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace quillmere::be::pagebinder::detail {

// A 128-bit digest of a stream of texts and words: four independent multiply-rotate lanes over 32
// bytes at a time, so a pass digests its pages at memory speed. Small texts are gathered into
// whole blocks rather than mixed one by one. It guards against changes, not against a crafted
// collision: whoever can write the stamp can write the pages themselves.
class Digest {
public:
    void word(std::uint64_t value) { feed(&value, sizeof value); }
    // The length goes first, so that consecutive texts cannot trade bytes.
    void add(std::string_view bytes) {
        word(bytes.size());
        feed(bytes.data(), bytes.size());
    }
    void add_optional(const std::optional<std::string>& text) {
        word(text.has_value());
        if (text) {
            add(*text);
        }
    }
    // Every value of the document with its kind, keys in their order: two documents digest alike
    // only when they are equal and list their keys in the same order.
    void add_json(const support::Json& document);
    // 32 hexadecimal digits.
    std::string hex() const;

private:
    static constexpr std::size_t BLOCK = 32;
    static constexpr std::size_t PENDING = 16 * BLOCK;
    // Most texts are short ids and names: they only join the pending bytes, which are mixed
    // when they fill up.
    void feed(const void* data, std::size_t size) {
        if (pending_size_ + size < PENDING) {
            std::memcpy(pending_.data() + pending_size_, data, size);
            pending_size_ += size;
            total_ += size;
            return;
        }
        feed_blocks(data, size);
    }
    void feed_blocks(const void* data, std::size_t size);
    void mix_block(const unsigned char* block);

    std::array<std::uint64_t, 4> lanes_ = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull,
                                           0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
    std::array<unsigned char, PENDING> pending_ = {};
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

// Digests one page as the stamp covers it: its stem, path, line end and text.
inline void add_page(Digest& digest, std::string_view stem, std::string_view path,
                     std::string_view line_end, std::string_view text) {
    digest.add(stem);
    digest.add(path);
    digest.add(line_end);
    digest.add(text);
}

}  // namespace quillmere::be::pagebinder::detail
