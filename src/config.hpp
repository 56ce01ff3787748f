// Stand-in for the host's configuration module: the constants and the configuration record that
// this system reads.
#pragma once

#include <optional>
#include <string>

namespace quillmere::config {

inline const std::string OVERVIEW_FILENAME = "overview.md";
inline const std::string UNIT_OUTLINE_FILENAME = "unit_outline.json";
inline const std::string FIRST_UNIT_OUTLINE_FILENAME = "first_unit_outline.json";
inline const std::string LAYOUT_HIERARCHICAL = "hierarchical";
inline const std::string LAYOUT_FLAT = "flat";
inline const std::string DEFAULT_LAYOUT = LAYOUT_HIERARCHICAL;

// The host's configuration object, as far as this system reads it.
struct Config {
    std::string provider = "claude-code";  // "claude-code" or "codex"
    std::string main_model;
    std::string repo_path;
    int max_depth = 2;
    int max_token_per_leaf_module = 16000;
    std::string custom_instructions;
    // The page layout of the run; none when the host did not choose one.
    std::optional<std::string> layout = std::nullopt;

    // Custom instructions to add to the agents' prompts (empty when none).
    std::string get_prompt_addition() const;
};

}  // namespace quillmere::config
