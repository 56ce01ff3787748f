// Stand-in for the host's agent dependency record: what one agent run's tools work on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/be/agent_tools/str_replace_editor.hpp"
#include "src/be/dependency_analyzer/models/core.hpp"
#include "src/config.hpp"
#include "support/json.hpp"

namespace quillmere::be::agent_tools::deps {

struct QuillmereDeps {
    std::string absolute_docs_path = "";
    std::string absolute_repo_path = "";
    // The editor's memory of one run (what undo_edit reverts), shared by all its editor calls.
    std::shared_ptr<str_replace_editor::Registry> registry =
        std::make_shared<str_replace_editor::Registry>();
    std::shared_ptr<const dependency_analyzer::models::core::ComponentGraph> components =
        std::make_shared<const dependency_analyzer::models::core::ComponentGraph>();
    std::vector<std::string> path_to_current_module = {};
    std::string current_module_name = "";
    // One tree object for a top-level run and all its sub-module runs, changed in place.
    std::shared_ptr<support::Json> unit_outline =
        std::make_shared<support::Json>(support::Json::object());
    int max_depth = 2;
    int current_depth = 1;
    config::Config config = {};
    std::string custom_instructions = "";
    // Absent: module runs (the editor's own rules apply). Present, even empty: the only pages the
    // run may change.
    std::optional<std::vector<std::string>> allowed_write_paths = std::nullopt;
};

}  // namespace quillmere::be::agent_tools::deps
