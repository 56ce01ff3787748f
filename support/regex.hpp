// One wrapper around PCRE2 (UTF, UCP, JIT), compiled once per pattern, with Python's re semantics
// where the system relies on them. Offsets are byte offsets into the UTF-8 subject.
//
// Python's classes in str patterns differ from PCRE2's; spell them with the constants below so
// they match exactly:
//   \w -> PY_WORD  ("[\p{L}\p{N}_]": letters, numbers, underscore)
//   \s -> PY_SPACE (PCRE2's \s lacks U+001C..U+001F and takes U+180E, which Python does not)
//   \d -> "\d" (with UCP it is \p{Nd}, as in Python)
//   \Z -> "\z" (PCRE2's \Z also matches before a final newline)
// Other syntax is PCRE2's; '.', '$', '^' and MULTILINE behave as Python's (line end "\n" only).
// A match that hits PCRE2's match or heap limit raises RuntimeError: it never reads as "no match"
// (a match too deep for the JIT stack is run again by the interpreter, whose frames live on the
// heap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::support {

inline constexpr std::string_view PY_WORD = "[\\p{L}\\p{N}_]";
inline constexpr std::string_view PY_NOT_WORD = "[^\\p{L}\\p{N}_]";
// Python's whitespace set spelled out (str.isspace).
inline constexpr std::string_view PY_SPACE =
    "[\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}]";
inline constexpr std::string_view PY_NOT_SPACE =
    "[^\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}]";

enum RegexFlags : std::uint32_t {
    NOFLAG = 0,
    IGNORECASE = 1u << 0,
    MULTILINE = 1u << 1,
    DOTALL = 1u << 2,
    VERBOSE = 1u << 3,
};

class Regex;

// One match. Holds a view of the subject: the subject must outlive it.
class Match {
public:
    std::string_view subject() const { return subject_; }
    std::size_t group_count() const { return spans_.size() - 1; }  // without group 0
    bool matched(std::size_t group = 0) const;
    bool matched(std::string_view name) const;
    // The group's text; an empty view when the group did not take part.
    std::string_view group(std::size_t group = 0) const;
    std::string_view group(std::string_view name) const;
    std::optional<std::string> group_opt(std::string_view name) const;
    std::size_t start(std::size_t group = 0) const;  // npos when the group did not take part
    std::size_t end(std::size_t group = 0) const;

private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // npos pairs for absent groups
    std::shared_ptr<const void> code_;                        // to look up names
    std::size_t index_of(std::string_view name) const;
};

class Regex {
public:
    // Raises ValueError with PCRE2's message when the pattern does not compile.
    explicit Regex(std::string_view pattern, std::uint32_t flags = NOFLAG);

    const std::string& pattern() const { return pattern_; }

    // re.search: first match at or after pos.
    std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
    // re.match: a match that starts at pos.
    std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;
    // re.fullmatch: a match of the whole subject from pos.
    std::optional<Match> fullmatch(std::string_view subject, std::size_t pos = 0) const;
    // re.finditer: non-overlapping matches, an empty match never twice at one place.
    std::vector<Match> finditer(std::string_view subject) const;
    // Visits the matches in order; the visitor returns false to stop.
    void for_each(std::string_view subject, const std::function<bool(const Match&)>& visit) const;
    // re.sub with a callable replacement; count 0 replaces every match.
    std::string sub(std::string_view subject, const std::function<std::string(const Match&)>& repl,
                    std::size_t count = 0) const;
    // re.sub with a literal replacement text (no backslash processing).
    std::string sub_literal(std::string_view subject, std::string_view replacement,
                            std::size_t count = 0) const;
    // re.split without groups in the pattern.
    std::vector<std::string> split(std::string_view subject) const;

private:
    enum class Anchor { none, start, full };
    std::optional<Match> run(std::string_view subject, std::size_t pos, Anchor anchor,
                             bool not_empty_at_start) const;
    std::string pattern_;
    std::shared_ptr<const void> code_;  // pcre2_code_8, freed with the last user
};

// re.escape().
std::string regex_escape(std::string_view text);

}  // namespace quillmere::support
