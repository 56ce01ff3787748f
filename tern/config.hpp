// Our layer for the agent library's user configuration: one JSON file in the user's
// configuration folder ($XDG_CONFIG_HOME/tern/config.json, else ~/.config/tern/config.json).
#pragma once

#include <optional>
#include <string>

#include "support/json.hpp"
#include "tern/models.hpp"

namespace quillmere::tern::config {

// Where the user configuration file lives.
std::string user_config_path();

// The whole user configuration as a mapping (key "pricing" among others); a missing file reads as
// an empty mapping. Raises what reading or parsing raises for an existing but broken file.
support::Json _load_user_config();
// Writes the whole user configuration back atomically (indent 2, UTF-8), creating the folder.
void _save_user_config(const support::Json& config);

// The model name for a provider and tier, or none: the user configuration's
// "models" -> <canonical key> -> <tier name in lower case> when that is a non-empty text, else the
// built-in choice for the three known providers.
std::optional<std::string> get_model(const std::string& provider_key, models::ModelTier tier);
// The canonical agent key of a provider name or alias: the provider key itself ("claude",
// "claude-code", "claude_code", "keelson" -> "keelson"; "codex"; "harrow"), case and surrounding
// blanks ignored; any other name is returned lower-cased and stripped.
std::string canonical_provider(const std::string& agent);

}  // namespace quillmere::tern::config
