/*
 * Renders a list of component ids as two texts in one pass over the ids: a listing grouped by
 * file, and the concatenated sources. Sources keep the order of the ids given, while the listing
 * is gathered first and written afterwards with its files in ascending order. Repeated ids are
 * repeated in both texts.
 */
#include "src/be/cluster_modules.hpp"

#include <map>

namespace quillmere::be::cluster_modules {

std::pair<std::string, std::string> format_potential_core_components(
    const std::vector<std::string>& core_component_ids,
    const dependency_analyzer::models::core::ComponentGraph& components) {
    std::map<std::string, std::vector<std::string>> by_file;
    std::vector<std::string> unknown;
    std::string code;
    for (const std::string& component_id : core_component_ids) {
        const auto* node = components.find(component_id);
        if (node == nullptr) {
            unknown.push_back(component_id);
            continue;
        }
        const std::size_t separator = component_id.find("::");
        // A node without a relative path is grouped by its id instead: "a/b.py::X" falls under
        // "a/b.py", and an id without "::" forms its own group.
        const std::string file = !node->relative_path.empty() ? node->relative_path
                                 : separator != std::string::npos
                                     ? component_id.substr(0, separator)
                                     : component_id;
        by_file[file].push_back(component_id);
        code += "# Component " + component_id + "\n" + node->source_code + "\n\n";
    }
    std::string listing;
    auto section = [&listing](const std::string& title, const std::vector<std::string>& ids) {
        listing += "## " + title + "\n";
        for (const std::string& component_id : ids) {
            listing += "- `" + component_id + "`\n";
        }
    };
    for (const auto& [file, ids] : by_file) {
        section(file, ids);
    }
    // Unknown ids come last and add nothing to the code text.
    if (!unknown.empty()) {
        section("(not in the component graph)", unknown);
    }
    return {listing, code};
}

}  // namespace quillmere::be::cluster_modules
