// Stand-in for the host's backend utilities: token counting, the module-complexity test, the
// event-loop registration and the Mermaid check of pages written by agents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/be/dependency_analyzer/models/core.hpp"

namespace quillmere::be::utils {

// The token count of a text in this system's tokenizer: every run of up to four ASCII letters or
// digits is one token, every other character but white space is one token. Linear in the text.
long long count_tokens(std::string_view text);

// A module is complex when its core components that the graph knows lie in two or more files.
bool is_complex_module(const dependency_analyzer::models::core::ComponentGraph& components,
                       const std::vector<std::string>& core_component_ids);

// The host registers its event loop here for callbacks from worker threads. There is no event
// loop in this program (runs return futures), so this does nothing.
void set_main_loop(const void* loop);

// The Mermaid check of a page an agent wrote: reads the page at `absolute_path` and returns the
// report the agent reads (`relative_path` names the page in it). Never raises for page content.
std::string validate_mermaid_diagrams(const std::string& absolute_path,
                                      const std::string& relative_path);
// The same check of a page's bytes already in memory.
std::string validate_mermaid_text(std::string_view page_bytes, const std::string& relative_path);

}  // namespace quillmere::be::utils
