#include "src/be/updater/verdicts.hpp"

#include <string.h>

#include <algorithm>
#include <unordered_map>

#include "support/errors.hpp"
#include "support/text.hpp"

namespace quillmere::be::updater::verdicts {

namespace {

constexpr std::string_view FENCE = "```";
constexpr std::size_t npos = std::string_view::npos;

const support::Regex& fence_re() {
    static const support::Regex regex("```(?:json)?" + std::string(support::PY_SPACE) +
                                          "*(\\{.*?\\})" + std::string(support::PY_SPACE) + "*```",
                                      support::DOTALL);
    return regex;
}

// The closing braces of fenced blocks: a "}" that white space and "```" follow. Asked for the
// first one at or after a position that only grows, so each "}" is looked at once.
class ClosingBraces {
public:
    explicit ClosingBraces(std::string_view text) : text_(text) {}

    std::size_t next(std::size_t from) {
        if (asked_ && from >= searched_from_ && (found_ == npos || found_ >= from)) {
            return found_;
        }
        asked_ = true;
        searched_from_ = from;
        for (std::size_t brace = text_.find('}', from); brace != npos;
             brace = text_.find('}', brace + 1)) {
            if (text_.substr(support::skip_spaces(text_, brace + 1)).starts_with(FENCE)) {
                return found_ = brace;
            }
        }
        return found_ = npos;
    }

private:
    std::string_view text_;
    bool asked_ = false;
    std::size_t searched_from_ = 0;
    std::size_t found_ = npos;
};

// FENCE_RE's group 1 of every match, found in one pass. A fence opens at "```"; "json" may
// follow (without it the next character must be white space or "{", which "j" is not, so the
// pattern has no other way to go); then white space and "{"; the lazy body ends at the first
// closing brace after that "{".
void fenced_blocks(std::string_view text, std::vector<std::string_view>& out) {
    ClosingBraces closing(text);
    std::size_t pos = 0;
    while ((pos = text.find(FENCE, pos)) != npos) {
        std::size_t open = pos + FENCE.size();
        if (text.substr(open).starts_with("json")) {
            open += 4;
        }
        open = support::skip_spaces(text, open);
        if (open >= text.size() || text[open] != '{') {
            ++pos;
            continue;
        }
        const std::size_t close = closing.next(open + 1);
        if (close == npos) {
            return;  // no later fence can close either
        }
        out.push_back(text.substr(open, close + 1 - open));
        pos = support::skip_spaces(text, close + 1) + FENCE.size();
    }
}

// The last `c` before `end`, found at memory speed.
std::size_t last_byte(std::string_view text, char c, std::size_t end) {
    const void* found = ::memrchr(text.data(), c, end);
    return found == nullptr
               ? npos
               : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

// The last occurrence of `needle`, looked for only where its last byte stands.
std::size_t last_occurrence(std::string_view text, std::string_view needle) {
    for (std::size_t end = text.size(); end >= needle.size();) {
        const std::size_t last = last_byte(text, needle.back(), end);
        if (last == npos) {
            return npos;
        }
        const std::size_t start = last + 1 - std::min(last + 1, needle.size());
        if (last + 1 >= needle.size() && text.substr(start, needle.size()) == needle) {
            return start;
        }
        end = last;
    }
    return npos;
}

// The object around the last occurrence of "key" written as a member name.
std::optional<std::string_view> object_around_key(std::string_view text, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    const std::size_t at = last_occurrence(text, quoted);
    if (at == npos || at == 0) {
        return std::nullopt;
    }
    const std::size_t open = last_byte(text, '{', at);
    if (open == npos) {
        return std::nullopt;
    }
    long long depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '{') {
            ++depth;
        } else if (text[i] == '}' && --depth == 0) {
            return text.substr(open, i + 1 - open);
        }
    }
    return std::nullopt;
}

Verdict verdict_of_object(const Json& entry) {
    const auto verdict = entry.find("verdict");
    const auto reason = entry.find("reason");
    return Verdict{
        support::lower(support::strip(verdict == entry.end() ? "" : support::py_str(*verdict))),
        support::strip(reason == entry.end() ? "" : support::py_str(*reason))};
}

// Insertion-ordered stem -> verdict; a repeated stem keeps its place.
class VerdictTable {
public:
    void put(std::string stem, Verdict verdict) {
        const auto [slot, inserted] = index_.try_emplace(stem, entries_.size());
        if (inserted) {
            entries_.emplace_back(std::move(stem), std::move(verdict));
        } else {
            entries_[slot->second].second = std::move(verdict);
        }
    }
    std::vector<std::pair<std::string, Verdict>> take() { return std::move(entries_); }

private:
    std::vector<std::pair<std::string, Verdict>> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

namespace detail {
const support::Regex& FENCE_RE = fence_re();
}  // namespace detail

std::vector<std::string_view> _candidates(std::string_view text) {
    std::vector<std::string_view> candidates;
    fenced_blocks(text, candidates);
    for (const std::string_view key : {"verdicts", "decisions"}) {
        if (const auto candidate = object_around_key(text, key)) {
            candidates.push_back(*candidate);
        }
    }
    return candidates;
}

std::optional<Json> parse_json_block(std::string_view text) {
    const std::vector<std::string_view> candidates = _candidates(text);
    for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
        try {
            Json decoded = support::loads(*candidate);
            if (decoded.is_object()) {
                return decoded;
            }
        } catch (const support::ValueError&) {
            // Not JSON: the next candidate may be.
        }
    }
    return std::nullopt;
}

std::string page_stem(std::string_view page) {
    std::string path = support::replace_all(page, "\\", "/");
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        path.erase(0, slash + 1);
    }
    if (path.ends_with(".md")) {
        path.resize(path.size() - 3);
    }
    return path;
}

ParsedVerdicts parse_verdicts(std::string_view text) {
    std::optional<Json> block = parse_json_block(text);
    const Json data = block ? std::move(*block) : Json::object();
    const auto raw_member = data.find("verdicts");
    const Json raw =
        raw_member != data.end() && support::py_truth(*raw_member) ? *raw_member : Json::object();
    VerdictTable table;
    if (raw.is_object()) {
        for (const auto& [page, value] : raw.items()) {
            if (value.is_string()) {
                table.put(
                    page_stem(page),
                    Verdict{support::lower(support::strip(value.get_ref<const std::string&>())),
                            ""});
            } else if (value.is_object()) {
                table.put(page_stem(page), verdict_of_object(value));
            }
        }
    } else if (raw.is_array()) {
        for (const Json& element : raw) {
            if (!element.is_object()) {
                continue;
            }
            const auto page = element.find("page");
            if (page == element.end()) {
                continue;
            }
            table.put(page_stem(support::py_str(*page)), verdict_of_object(element));
        }
    }
    const auto notes = data.find("notes");
    return ParsedVerdicts{table.take(), notes != data.end() && support::py_truth(*notes)
                                            ? support::py_str(*notes)
                                            : std::string()};
}

}  // namespace quillmere::be::updater::verdicts
