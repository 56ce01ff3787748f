// Stand-in for the host's clustering helpers: the listing and the code of a module's core
// components, as the prompts and the size estimate use them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/be/dependency_analyzer/models/core.hpp"

namespace quillmere::be::cluster_modules {

// First: the core component ids grouped by file ("## file" then "- `id`" lines), ids the graph
// does not know under "## (not in the component graph)". Second: the code of the known core
// components, each under "# Component <id>".
std::pair<std::string, std::string> format_potential_core_components(
    const std::vector<std::string>& core_component_ids,
    const dependency_analyzer::models::core::ComponentGraph& components);

}  // namespace quillmere::be::cluster_modules
