// Keeps an agent's requests inside the model's context window: reads a provider's context-length
// error, remembers per (endpoint, model) the learned window and the ratio between the provider's
// token counts and ours, works out the input budget of one request, and trims a message history
// to that budget before each request (oldest tool results first give way to a short note; only
// as a last resort the largest text part is truncated). The stored history is never changed:
// trimming builds the list that one request sends, sharing every unchanged message.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pydantic_ai/messages.hpp"
#include "support/json.hpp"
#include "support/regex.hpp"

namespace quillmere::be::token_purse {

namespace messages = pydantic_ai::messages;

// Share of the window, less the output allowance, that one request may fill.
inline constexpr double SAFETY_FACTOR = 0.9;
// Tokens counted for every message part besides its text.
inline constexpr std::int64_t PART_OVERHEAD_TOKENS = 8;
// A tool result is elided only when its size is above this.
inline constexpr std::int64_t MIN_ELIDE_TOKENS = 200;
// A truncated part keeps at least this many tokens of text.
inline constexpr std::int64_t MIN_TRUNCATED_TOKENS = 256;
// For callers that shrink a window they are unsure of; nothing here reads it.
inline constexpr double UNKNOWN_LIMIT_SHRINK = 0.75;

inline constexpr std::string_view ELIDED_TOOL_RESULT =
    "[Earlier tool output removed to fit the model's context window. Call the tool again if you "
    "still need this content.]";
inline constexpr std::string_view TRUNCATED_NOTE =
    "\n... [content truncated to fit the model's context window \u2014 use your tools to read the "
    "rest if you need it]";

namespace detail {

// _CONTEXT_ERROR: a text in which it finds a match is a context-length error.
const support::Regex& CONTEXT_ERROR();
// _LIMIT_PATTERNS and _INPUT_PATTERNS: group 1 is the window, or the refused input size, that the
// provider reports. Tried in this order; the first pattern that matches anywhere decides.
const std::array<support::Regex, 3>& LIMIT_PATTERNS();
const std::array<support::Regex, 3>& INPUT_PATTERNS();

}  // namespace detail

// What we know about one (endpoint, model) pair's context window.
//
// A stored record is shared by every thread that runs against its key, and learning changes it in
// place, so its fields are atomic: a holder reads later learning without a data race.
struct ContextLimit {
    // The context window in the provider's tokens; 0 means unknown.
    std::atomic<std::int64_t> window{0};
    // The provider's token count of a request divided by our estimate; learning only raises it.
    std::atomic<double> token_ratio{1.0};

    explicit ContextLimit(std::int64_t window_value = 0, double token_ratio_value = 1.0)
        : window(window_value), token_ratio(token_ratio_value) {}
    ContextLimit(const ContextLimit& other)
        : window(other.window.load()), token_ratio(other.token_ratio.load()) {}
    ContextLimit& operator=(const ContextLimit& other);
    bool operator==(const ContextLimit& other) const;
};

// "ContextLimit(window=0, token_ratio=1.0)"
std::string to_string(const ContextLimit& limit);

// The numbers a context-length error names; none where it names none.
struct ContextError {
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> input_tokens;

    bool operator==(const ContextError&) const = default;
};

// "ContextError(limit=900, input_tokens=None)"
std::string to_string(const ContextError& error);

// (endpoint, model)
using LimitKey = std::pair<std::string, std::string>;

// Return the context-length details in a provider error body, or None.
// The body is searched in its text form: a text as it is, a JSON value as Python's str() prints
// it ({'error': {...}}), an error as its message; none and false values read as the empty text.
// Numbers are read in any script's decimal digits; one beyond 64 bits saturates.
std::optional<ContextError> parse_context_error(std::string_view body);
std::optional<ContextError> parse_context_error(const std::string& body);
std::optional<ContextError> parse_context_error(const char* body);  // null reads as none
std::optional<ContextError> parse_context_error(std::nullopt_t body);
std::optional<ContextError> parse_context_error(const support::Json& body);
std::optional<ContextError> parse_context_error(const std::exception& body);

// The record learned for `key`, the stored record itself (changing it changes the memory); for a
// key without one, a fresh ContextLimit() that is not stored.
std::shared_ptr<ContextLimit> get_limit(const LimitKey& key);

// Records what a context-length error taught about `key`: the window it names replaces the
// stored one; the ratio of its input size to our estimate raises the stored ratio. Always leaves
// an entry for the key.
void learn_limit(const LimitKey& key, const ContextError& error, std::int64_t estimated_tokens);

// Input tokens (in our tokenizer) a request may use, or 0 if unknown.
// Raises ValueError for a NaN ratio (as int() of NaN does).
std::int64_t input_budget(std::int64_t window, std::int64_t max_output_tokens,
                          double token_ratio = 1.0);

// Estimate the input tokens of a pydantic-ai message history.
std::int64_t estimate_tokens(const messages::MessageList& history);
std::int64_t estimate_tokens(const messages::MessagesPtr& history);  // none counts 0

// Returns the history trimmed to about `budget` tokens: the very same pointer when nothing had to
// change (so callers can tell whether trimming happened), else a new list that shares every
// unchanged message. Tool results are shortened, never dropped, so every tool call keeps its
// result. The result may still be above the budget when nothing more can be shortened.
messages::MessagesPtr fit_messages(const messages::MessagesPtr& history, std::int64_t budget);

// The text a part contributes to the request, or None if not textual.
std::optional<std::string> _part_text(const messages::ModelMessagePart& part);
// PART_OVERHEAD_TOKENS plus the token count of the part's text (nothing for an empty text).
std::int64_t _part_tokens(const messages::ModelMessagePart& part);
// The first share keep_tokens / tokens of the text's characters (code points), then
// TRUNCATED_NOTE, also when nothing is cut.
std::string _truncate(std::string_view text, std::int64_t tokens, std::int64_t keep_tokens);

namespace detail {

// Whether the process-wide map holds an entry for `key` (for tests and diagnostics).
bool has_learned_limit(const LimitKey& key);

}  // namespace detail

}  // namespace quillmere::be::token_purse
