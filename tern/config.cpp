/*
 * Resolves which model a provider and tier should use, letting a per-user JSON file override a
 * built-in table. Lookups first reduce the provider name to its canonical key, then read the file
 * afresh, then fall back to the table. Nothing from the file is cached, so an edit takes effect at
 * the next lookup. Loading and saving derive the path from the environment each time, so both
 * follow a changed variable.
 */
#include "tern/config.hpp"

#include <cstdlib>
#include <map>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quillmere::tern::config {

namespace {

// An unset variable and an empty one both give "", so callers need only test empty().
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Built-in models per provider key, by tier (FAST, BALANCED, POWERFUL). `claude` takes its own
// model aliases; `harrow` names models as maker/model.
const std::map<std::string, std::map<models::ModelTier, std::string>>& builtin_models() {
    using models::ModelTier;
    static const std::map<std::string, std::map<ModelTier, std::string>> table = {
        {"keelson",
         {{ModelTier::FAST, "haiku"},
          {ModelTier::BALANCED, "sonnet"},
          {ModelTier::POWERFUL, "opus"}}},
        {"codex",
         {{ModelTier::FAST, "gpt-5.1-codex-mini"},
          {ModelTier::BALANCED, "gpt-5.1-codex"},
          {ModelTier::POWERFUL, "gpt-5.1-codex-max"}}},
        {"harrow",
         {{ModelTier::FAST, "anthropic/claude-haiku-4-5"},
          {ModelTier::BALANCED, "anthropic/claude-sonnet-4-5"},
          {ModelTier::POWERFUL, "anthropic/claude-opus-4-5"}}},
    };
    return table;
}

}  // namespace

std::string user_config_path() {
    std::string base = environment("XDG_CONFIG_HOME");
    // The XDG rules ignore a relative value.
    if (base.empty() || !support::isabs(base)) {
        const std::string home = environment("HOME");
        // Without HOME the base becomes .config under the current directory, so the location then
        // depends on where the process runs.
        base =
            support::join(home.empty() ? std::string_view(".") : std::string_view(home), ".config");
    }
    return support::join({base, "tern", "config.json"});
}

support::Json _load_user_config() {
    const std::string path = user_config_path();
    if (!support::exists(path))
        return support::Json::object();
    support::Json data = support::load_file(path);
    if (!data.is_object()) {
        // get_model calls find on the root without checking its type, so a list or a number is
        // rejected here.
        throw support::ValueError("user configuration " + path + " is not a JSON object");
    }
    return data;
}

// Replaces the whole file: to change one key, pass back the full object from _load_user_config, or
// the other settings are lost.
void _save_user_config(const support::Json& config) {
    const std::string path = user_config_path();
    support::make_dirs(support::dirname(path));
    support::atomic_write(path,
                          support::dumps(config, {.indent = 2, .ensure_ascii = false}) + "\n");
}

std::optional<std::string> get_model(const std::string& provider_key, models::ModelTier tier) {
    const std::string key = canonical_provider(provider_key);
    // A broken file raises here even when the built-in table could have answered.
    const support::Json user = _load_user_config();
    auto models_section = user.find("models");
    // A missing or wrongly typed level is not an error; it falls through to the built-in table.
    // Sections are looked up by canonical key only, so one named "claude" is never read, while
    // "keelson" is.
    if (models_section != user.end() && models_section->is_object()) {
        auto provider_section = models_section->find(key);
        if (provider_section != models_section->end() && provider_section->is_object()) {
            auto chosen = provider_section->find(support::lower(models::model_tier_name(tier)));
            if (chosen != provider_section->end() && chosen->is_string() &&
                !chosen->get<std::string>().empty()) {
                return chosen->get<std::string>();
            }
        }
    }
    const auto& table = builtin_models();
    auto provider = table.find(key);
    if (provider == table.end())
        return std::nullopt;
    auto model = provider->second.find(tier);
    if (model == provider->second.end())
        return std::nullopt;
    return model->second;
}

std::string canonical_provider(const std::string& agent) {
    // For example, " Claude-Code " becomes "claude-code" here and then "keelson".
    const std::string name = support::lower(support::strip(agent));
    if (name == "claude" || name == "claude-code" || name == "claude_code" || name == "keelson") {
        return "keelson";
    }
    if (name == "codex" || name == "openai-codex")
        return "codex";
    return name;
}

}  // namespace quillmere::tern::config
