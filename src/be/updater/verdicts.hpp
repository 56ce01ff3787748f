// The verdict block of an update agent's reply: a JSON object, fenced or bare, in which the agent
// says page by page what it did ("verdicts") and adds free-text "notes". Pure functions over the
// reply; a reply is outside text, so every search in it is linear in its length.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/regex.hpp"

namespace quillmere::be::updater::verdicts {

using support::Json;

namespace detail {
// A fenced JSON object: "```", optionally "json", white space, the object from "{" to the first
// "}" that white space and "```" follow. Kept as the reference the fence scan is checked against;
// the scan finds the same matches without the pattern's quadratic backtracking.
extern const support::Regex& FENCE_RE;
}  // namespace detail

// The texts that may hold the verdict block, in order: the fenced objects (group 1 of every
// match of FENCE_RE, left to right), then the object around the last "verdicts" key, then the one
// around the last "decisions" key (each from the last "{" before the key to the "}" that balances
// it; none when the text ends first). A null reply is the empty text.
std::vector<std::string_view> _candidates(std::string_view text);
// The first candidate, tried from the last to the first, that decodes to a JSON object.
std::optional<Json> parse_json_block(std::string_view text);

struct Verdict {
    std::string verdict;  // the agent's word, trimmed and lower-cased
    std::string reason;   // trimmed, case kept

    friend bool operator==(const Verdict&, const Verdict&) = default;
};

struct ParsedVerdicts {
    // Page stem -> verdict, in first-seen order; a repeated stem takes the later entry in place.
    std::vector<std::pair<std::string, Verdict>> verdicts;
    std::string notes;
};

// The page stem a verdict names: backslashes as "/", the part after the last "/", one final
// ".md" removed.
std::string page_stem(std::string_view page);

// Return ``{page_stem: {"verdict": ..., "reason": ...}}`` and free-text notes.
ParsedVerdicts parse_verdicts(std::string_view text);

}  // namespace quillmere::be::updater::verdicts
