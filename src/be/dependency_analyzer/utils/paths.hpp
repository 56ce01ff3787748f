// Stand-in for the host dependency analyser's path helpers: the spelling of component ids under
// which the component graph keys components ("<repository-relative file path>::<name>").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::be::dependency_analyzer::utils::paths {

// The file part (before the first "::") with "\" read as "/", runs of "/" folded, "." components
// and a leading "/" dropped; the name part unchanged. "./a//b.py::X" -> "a/b.py::X".
std::string normalize_component_id(std::string_view component_id);
// The same, appended to `out` (a buffer reused for many ids).
void append_normalized_component_id(std::string_view component_id, std::string& out);
// Each id normalised, order and repeats kept.
std::vector<std::string> normalize_component_ids(const std::vector<std::string>& component_ids);

}  // namespace quillmere::be::dependency_analyzer::utils::paths
