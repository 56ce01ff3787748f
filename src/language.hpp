// The natural language the documentation is written in: canonical names of language codes and
// names, BCP-47 tags for HTML, the output-language block of agent prompts, and the language of an
// incremental update. English counts as no language at all: no name and an empty block.
//
// Pure functions over two constant tables and one constant text. "None" is std::nullopt; an
// empty text is a text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::language {

// (canonical name, tag)
using LanguagePair = std::pair<std::string_view, std::string_view>;

namespace detail {

// _KNOWN_LANGUAGES: lower-case code -> (canonical name, tag), in table order. Codes of one
// language share one pair.
inline constexpr std::array<std::pair<std::string_view, LanguagePair>, 24> KNOWN_LANGUAGES = {{
    {"en", {"English", "en"}},
    {"ja", {"Japanese", "ja"}},
    {"zh", {"Chinese (Simplified)", "zh-CN"}},
    {"zh-cn", {"Chinese (Simplified)", "zh-CN"}},
    {"zh-hans", {"Chinese (Simplified)", "zh-CN"}},
    {"zh-tw", {"Chinese (Traditional)", "zh-TW"}},
    {"zh-hant", {"Chinese (Traditional)", "zh-TW"}},
    {"ko", {"Korean", "ko"}},
    {"vi", {"Vietnamese", "vi"}},
    {"th", {"Thai", "th"}},
    {"id", {"Indonesian", "id"}},
    {"fr", {"French", "fr"}},
    {"de", {"German", "de"}},
    {"es", {"Spanish", "es"}},
    {"pt", {"Portuguese", "pt"}},
    {"pt-br", {"Portuguese (Brazil)", "pt-BR"}},
    {"it", {"Italian", "it"}},
    {"nl", {"Dutch", "nl"}},
    {"pl", {"Polish", "pl"}},
    {"ru", {"Russian", "ru"}},
    {"uk", {"Ukrainian", "uk"}},
    {"tr", {"Turkish", "tr"}},
    {"ar", {"Arabic", "ar"}},
    {"hi", {"Hindi", "hi"}},
}};

// _NAME_TO_CODE: lower-case canonical name -> code, in insertion order. Built from the table (a
// later code of the same name replaces the value where the name stands), then the aliases
// "chinese" -> "zh" and "portuguese" -> "pt".
const std::vector<std::pair<std::string, std::string_view>>& NAME_TO_CODE();

}  // namespace detail

// The output-language block; {language} stands twice and is the only brace pair.
inline constexpr std::string_view LANGUAGE_DIRECTIVE =
    "<OUTPUT_LANGUAGE>\n"
    "Write ALL documentation prose in {language}: page titles, headings, paragraphs, lists, table "
    "text, Mermaid node/edge labels and captions.\n"
    "Keep code, identifiers, file paths, CLI commands and API names exactly as they are.\n"
    "Filenames, module names and link targets are fixed identifiers: never translate or rename "
    "them. Save the page under exactly the `.md` path named above, even when it differs from a "
    "package or directory name; keep sub-module names as given; link to other pages by their "
    "exact `<module name>.md` file name (with its relative folder path when pages live in "
    "folders), e.g. `[text](<exact module name>.md)`. Only the visible link text may be "
    "translated.\n"
    "Start each page with a single `# ` heading that is the page title in {language}.\n"
    "</OUTPUT_LANGUAGE>";

// The pair of the language that `language` names (a code, "_" or "-", or a canonical name, in
// any letter case, blanks around it ignored), or none.
std::optional<LanguagePair> _lookup(std::string_view language);

// The canonical name ("Japanese"); an unknown name comes back stripped in its own case; none for
// none, blank texts and English.
std::optional<std::string> normalize_language(std::optional<std::string_view> language);

// The BCP-47 tag for the HTML `lang` attribute; "en" for none, the empty text and unknown names.
std::string language_tag(std::optional<std::string_view> language);

// LANGUAGE_DIRECTIVE filled with the canonical name, or the empty text for no language.
std::string format_language_directive(std::optional<std::string_view> language);

// The language an update writes in (none for English): the stored one. Raises ValueError when
// `requested` (none: nothing asked for) names another language than `stored`.
std::optional<std::string> resolve_update_language(std::optional<std::string_view> stored,
                                                   std::optional<std::string_view> requested);

}  // namespace quillmere::language
