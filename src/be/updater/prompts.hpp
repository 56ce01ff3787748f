// Stand-in for the host updater's prompts of the stale-fix agent: the system prompt (patch only
// the named page, through `str_replace_editor`, and end with a verdict block) and the user
// prompt that lists one page's stale items.
#pragma once

#include <string>

#include "support/json.hpp"

namespace quillmere::be::updater::prompts {

// The stale-fix agent's system prompt; the custom instructions, when any, close it.
std::string format_stale_fix_system_prompt(const std::string& custom_instructions);

// The user prompt for one page: one line per stale item (kinds "renamed", "deleted" and
// "deleted_page") and the line "Page to fix: `<docs-relative path>`".
std::string format_stale_prompt(const std::string& stem, const support::Json& items,
                                const std::string& page_rel);

}  // namespace quillmere::be::updater::prompts
