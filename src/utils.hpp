// Stand-in for the host's shared utilities: reading and saving JSON documents such as the module
// tree.
#pragma once

#include <string>

#include "support/json.hpp"

namespace quillmere::utils::file_manager {

// The parsed document. Raises OSError (FileNotFoundError for a missing file),
// UnicodeDecodeError or JSONDecodeError.
support::Json load_json(const std::string& path);
// Writes the document with an indent of 2 and non-ASCII characters kept, through a temporary
// file renamed over the target. Raises OSError.
void save_json(const support::Json& data, const std::string& path);

}  // namespace quillmere::utils::file_manager
