// The Mermaid check of pages written by agents: a structural check of the ```mermaid blocks of a
// page, aimed at the mistakes agents make, that never flags a diagram Mermaid renders.
// tests/interop/mermaid_oracle.mjs holds it against the Mermaid parser.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::be::mermaid_check {

// Reads the page at `absolute_path` and returns the report the agent reads (`relative_path`
// names the page in it). Never raises for page content.
std::string validate_mermaid_diagrams(const std::string& absolute_path,
                                      const std::string& relative_path);
// The same check of a page's bytes already in memory.
std::string validate_mermaid_text(std::string_view page_bytes, const std::string& relative_path);

}  // namespace quillmere::be::mermaid_check
