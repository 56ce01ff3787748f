/*
 * Estimates token counts in a single scan over bytes, tests whether components spread over several
 * files, and passes Mermaid checks on to mermaid_check with arguments and result unchanged.
 * Nothing here keeps state between calls.
 */
#include "src/be/utils.hpp"

#include <set>

#include "src/be/mermaid_check.hpp"

namespace quillmere::be::utils {

long long count_tokens(std::string_view text) {
    long long tokens = 0;
    std::size_t word_run = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const unsigned char byte = static_cast<unsigned char>(text[index]);
        const bool ascii_alnum = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                                 (byte >= 'A' && byte <= 'Z');
        if (ascii_alnum) {
            // A run is charged at its 1st, 5th, 9th character and so on, so a partial group of
            // four counts in full: "hello" gives 2 tokens, one at "h" and one at "o".
            if (word_run % 4 == 0) {
                ++tokens;
            }
            ++word_run;
            continue;
        }
        word_run = 0;
        const bool space = byte == ' ' || byte == '\n' || byte == '\t' || byte == '\r' ||
                           byte == '\f' || byte == '\v';
        // One token per code point: count lead bytes only, never continuation bytes.
        if (!space && (byte & 0xC0) != 0x80) {
            ++tokens;
        }
    }
    return tokens;
}

bool is_complex_module(const dependency_analyzer::models::core::ComponentGraph& components,
                       const std::vector<std::string>& core_component_ids) {
    std::set<std::string> files;
    for (const std::string& component_id : core_component_ids) {
        if (const auto* node = components.find(component_id)) {
            // The relative path identifies the file, with file_path standing in when it is empty.
            // The set merges duplicates, so ten components of one file count once, and ids unknown
            // to the graph add nothing.
            files.insert(node->relative_path.empty() ? node->file_path : node->relative_path);
            if (files.size() >= 2) {
                return true;
            }
        }
    }
    return false;
}

void set_main_loop(const void*) {}

std::string validate_mermaid_diagrams(const std::string& absolute_path,
                                      const std::string& relative_path) {
    return mermaid_check::validate_mermaid_diagrams(absolute_path, relative_path);
}

std::string validate_mermaid_text(std::string_view page_bytes, const std::string& relative_path) {
    return mermaid_check::validate_mermaid_text(page_bytes, relative_path);
}

}  // namespace quillmere::be::utils
