/*
 * Rewrites component ids into one spelling by splitting the file part at either slash and joining
 * the useful parts with "/". The single-id and list forms both go through
 * append_normalized_component_id.
 */
#include "src/be/dependency_analyzer/utils/paths.hpp"

namespace quillmere::be::dependency_analyzer::utils::paths {

// `component_id` must not view into `out`, which may reallocate while it grows.
void append_normalized_component_id(std::string_view component_id, std::string& out) {
    const std::size_t separator = component_id.find("::");
    const std::string_view file_part = component_id.substr(0, separator);
    const std::size_t first = out.size();
    std::size_t start = 0;
    while (start <= file_part.size()) {
        std::size_t end = start;
        while (end < file_part.size() && file_part[end] != '/' && file_part[end] != '\\') {
            ++end;
        }
        const std::string_view part = file_part.substr(start, end - start);
        // ".." is not resolved but kept like any other part.
        if (!part.empty() && part != ".") {
            // Compared with the starting size, not with empty, so text already in `out` brings no
            // leading "/".
            if (out.size() != first) {
                out += '/';
            }
            out += part;
        }
        start = end + 1;
    }
    if (separator != std::string_view::npos) {
        out += component_id.substr(separator);
    }
}

std::string normalize_component_id(std::string_view component_id) {
    std::string normalized;
    // Normalising never lengthens an id, so this one reservation is enough.
    normalized.reserve(component_id.size());
    append_normalized_component_id(component_id, normalized);
    return normalized;
}

std::vector<std::string> normalize_component_ids(const std::vector<std::string>& component_ids) {
    std::vector<std::string> normalized;
    normalized.reserve(component_ids.size());
    for (const std::string& component_id : component_ids) {
        normalized.push_back(normalize_component_id(component_id));
    }
    return normalized;
}

}  // namespace quillmere::be::dependency_analyzer::utils::paths
