/*
 * Resolves a language given as a code or a name by linear search of two small tables, then derives
 * names, tags and prompt text from the pair found. normalize_language and language_tag both go
 * through _lookup; the directive and the update check build on normalize_language, so they share
 * its view of English as no language. The name table is built on first use and stays constant
 * afterwards.
 */
#include "src/language.hpp"

#include "support/errors.hpp"
#include "support/text.hpp"

namespace quillmere::language {

namespace detail {

const std::vector<std::pair<std::string, std::string_view>>& NAME_TO_CODE() {
    static const auto table = [] {
        std::vector<std::pair<std::string, std::string_view>> names;
        // Overwrites in place, so the last code of a name wins: "chinese (simplified)" goes from
        // "zh" through "zh-cn" to "zh-hans". The result is the same, since these codes carry equal
        // pairs.
        auto set = [&names](std::string name, std::string_view code) {
            for (auto& entry : names) {
                if (entry.first == name) {
                    entry.second = code;
                    return;
                }
            }
            names.emplace_back(std::move(name), code);
        };
        for (const auto& [code, pair] : KNOWN_LANGUAGES) {
            set(support::lower(pair.first), code);
        }
        set("chinese", "zh");
        set("portuguese", "pt");
        return names;
    }();
    return table;
}

}  // namespace detail

namespace {

std::optional<LanguagePair> known_code(std::string_view code) {
    for (const auto& [known, pair] : detail::KNOWN_LANGUAGES) {
        if (known == code) {
            return pair;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<LanguagePair> _lookup(std::string_view language) {
    // Table codes are lower case with "-", so the input is folded to that form: " PT_br " becomes
    // "pt-br".
    const std::string key =
        support::replace_all(support::lower(support::strip(language)), "_", "-");
    if (auto pair = known_code(key)) {
        return pair;
    }
    for (const auto& [name, code] : detail::NAME_TO_CODE()) {
        if (name == key) {
            return known_code(code);
        }
    }
    return std::nullopt;
}

std::optional<std::string> normalize_language(std::optional<std::string_view> language) {
    if (!language) {
        return std::nullopt;
    }
    std::string stripped = support::strip(*language);
    if (stripped.empty()) {
        return std::nullopt;
    }
    const auto pair = _lookup(*language);
    std::string name = pair ? std::string(pair->first) : std::move(stripped);
    // Comparing one spelling is enough, because "en" and "ENGLISH" have already become "English"
    // through the lookup.
    if (name == "English") {
        return std::nullopt;
    }
    return name;
}

std::string language_tag(std::optional<std::string_view> language) {
    if (!language || language->empty()) {
        return "en";
    }
    const auto pair = _lookup(*language);
    return pair ? std::string(pair->second) : "en";
}

std::string format_language_directive(std::optional<std::string_view> language) {
    const auto name = normalize_language(language);
    if (!name) {
        return {};
    }
    return support::replace_all(LANGUAGE_DIRECTIVE, "{language}", *name);
}

std::optional<std::string> resolve_update_language(std::optional<std::string_view> stored,
                                                   std::optional<std::string_view> requested) {
    auto stored_name = normalize_language(stored);
    if (!requested) {
        return stored_name;
    }
    const auto requested_name = normalize_language(requested);
    // Both sides are normalized, so "ja" agrees with "Japanese", and "en" agrees with nothing
    // stored. Unknown names were only stripped, so they must match in case too. A blank request
    // counts as English, unlike an absent one, and conflicts with a stored "Japanese".
    if (requested_name == stored_name) {
        return stored_name;
    }
    throw support::ValueError("These docs were generated in " + stored_name.value_or("English") +
                              ", but --language asks for " + requested_name.value_or("English") +
                              ". An incremental update cannot switch language; rerun without "
                              "--update to regenerate the docs in the new language.");
}

}  // namespace quillmere::language
