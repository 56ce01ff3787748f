// Stand-in for the host's prompt templates of module documentation agents. The lines
// "Page to write: `<path>`" and "- `<id>`" (one per core component) are stable: test agents read
// them.
#pragma once

#include <string>
#include <vector>

#include "src/be/dependency_analyzer/models/core.hpp"
#include "support/json.hpp"

namespace quillmere::be::prompt_template {

// The system prompt of a module that may hand sub-modules to sub-agents.
std::string format_system_prompt(const std::string& module_name,
                                 const std::string& custom_instructions,
                                 const std::vector<std::string>& module_path,
                                 const std::string& layout);
// The system prompt of a leaf module: it writes its whole page itself.
std::string format_leaf_system_prompt(const std::string& module_name,
                                      const std::string& custom_instructions,
                                      const std::vector<std::string>& module_path,
                                      const std::string& layout);

struct UserPromptOptions {
    std::string module_name = "";
    std::vector<std::string> core_component_ids = {};
    const dependency_analyzer::models::core::ComponentGraph* components = nullptr;
    const support::Json* unit_outline = nullptr;
    std::vector<std::string> module_path = {};
    std::string layout = "";
};
// The task: the page path, the core component ids by file and the module tree with the current
// module marked.
std::string format_user_prompt(const UserPromptOptions& options);

}  // namespace quillmere::be::prompt_template
