/*
 * Turns refused requests into a token budget and shrinks later message histories to it.
 * parse_context_error reads the window and input size out of an error text, learn_limit stores
 * them in a process-wide map behind a mutex, and a caller takes window and ratio from get_limit
 * into input_budget. fit_messages then measures each part once, replaces old tool results with a
 * note and, if that was not enough, cuts the largest texts. A Trim object carries the sizes and
 * running total through both steps, which must run in that order, and builds the new list at the
 * end.
 */
#include "src/be/token_purse.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <queue>
#include <tuple>
#include <vector>

#include "src/be/utils.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"

namespace quillmere::be::token_purse {

using messages::MessageList;
using messages::MessagePtr;
using messages::MessagesPtr;
using messages::ModelMessagePart;
using messages::PartPtr;
using support::Json;

namespace detail {

// The function-local static is compiled on the first call and then shared, so no other static
// initializer can meet it unbuilt. Matching ignores case, and "context[ _]length" accepts both
// "context length" and "context_length_exceeded".
const support::Regex& CONTEXT_ERROR() {
    static const support::Regex pattern(
        "context[ _]length|context window|maximum context|prompt is too long|input is too "
        "long|too many (?:input )?tokens",
        support::IGNORECASE);
    return pattern;
}

// Each pattern must keep the window in group 1, because first_number reads that group whichever
// pattern matched. In the third one the number before ">" is the size of the request, so it is
// matched but not captured.
const std::array<support::Regex, 3>& LIMIT_PATTERNS() {
    static const std::array<support::Regex, 3> patterns = {
        support::Regex("maximum context length (?:is|of) (\\d+)", support::IGNORECASE),
        support::Regex("context (?:window|length) (?:is|of) (\\d+)", support::IGNORECASE),
        support::Regex("\\d+ tokens? > (\\d+) maximum", support::IGNORECASE),
    };
    return patterns;
}

// Group 1 is the size the provider counted for the refused request. "prompt is too long: 210000
// tokens > 200000 maximum" gives 210000 here and 200000 from LIMIT_PATTERNS, so one message can
// supply both numbers.
const std::array<support::Regex, 3>& INPUT_PATTERNS() {
    static const std::array<support::Regex, 3> patterns = {
        support::Regex("(\\d+) tokens from the input", support::IGNORECASE),
        support::Regex("messages resulted in (\\d+) tokens", support::IGNORECASE),
        support::Regex("prompt is too long: (\\d+) tokens", support::IGNORECASE),
    };
    return patterns;
}

}  // namespace detail

// ---- Records ---------------------------------------------------------------------------------

ContextLimit& ContextLimit::operator=(const ContextLimit& other) {
    // Atomics cannot be copied by a defaulted assignment, so each value is loaded and stored by
    // hand. The two fields are copied one after the other, not as a single step.
    window.store(other.window.load());
    token_ratio.store(other.token_ratio.load());
    return *this;
}

bool ContextLimit::operator==(const ContextLimit& other) const {
    return window.load() == other.window.load() && token_ratio.load() == other.token_ratio.load();
}

std::string to_string(const ContextLimit& limit) {
    return "ContextLimit(window=" + std::to_string(limit.window.load()) +
           ", token_ratio=" + support::py_repr_json(limit.token_ratio.load()) + ")";
}

namespace {

std::string optional_number(const std::optional<std::int64_t>& number) {
    return number ? std::to_string(*number) : "None";
}

}  // namespace

std::string to_string(const ContextError& error) {
    return "ContextError(limit=" + optional_number(error.limit) +
           ", input_tokens=" + optional_number(error.input_tokens) + ")";
}

// ---- Provider errors -------------------------------------------------------------------------

namespace {

// The order of the patterns decides, not the position in the text: a later pattern is tried only
// when the earlier ones match nowhere.
std::optional<std::int64_t> first_number(const std::array<support::Regex, 3>& patterns,
                                         std::string_view text) {
    for (const support::Regex& pattern : patterns) {
        if (const auto match = pattern.search(text)) {
            return support::decimal_value(match->group(1));
        }
    }
    return std::nullopt;
}

}  // namespace

// The other overloads all end here after turning their input into text. CONTEXT_ERROR is the gate:
// a body that merely contains numbers gives none, while a matching body without usable numbers
// still gives a ContextError with both fields empty. Empty text matches nothing and so gives none.
std::optional<ContextError> parse_context_error(std::string_view body) {
    if (!detail::CONTEXT_ERROR().search(body)) {
        return std::nullopt;
    }
    return ContextError{first_number(detail::LIMIT_PATTERNS(), body),
                        first_number(detail::INPUT_PATTERNS(), body)};
}

std::optional<ContextError> parse_context_error(const std::string& body) {
    return parse_context_error(std::string_view(body));
}

std::optional<ContextError> parse_context_error(const char* body) {
    // A string_view must not be built from a null pointer, so null is turned into the empty view
    // first.
    return parse_context_error(body == nullptr ? std::string_view() : std::string_view(body));
}

std::optional<ContextError> parse_context_error(std::nullopt_t) {
    return parse_context_error(std::string_view());
}

std::optional<ContextError> parse_context_error(const Json& body) {
    // Values that Python counts as false, such as null, 0 or an empty object, become empty text
    // instead of being printed, and so give none.
    return parse_context_error(support::py_truth(body) ? support::py_str(body) : std::string());
}

std::optional<ContextError> parse_context_error(const std::exception& body) {
    return parse_context_error(std::string_view(body.what()));
}

// ---- Learned limits --------------------------------------------------------------------------

namespace {

// _LEARNED_LIMITS: the map is locked; its records are shared and their fields atomic.
struct LearnedLimits {
    // Guards the map itself, that is lookup and insertion. Changes to a record's fields happen
    // outside it and rely on the atomics.
    std::mutex mutex;
    std::map<LimitKey, std::shared_ptr<ContextLimit>> records;
};

LearnedLimits& learned_limits() {
    static LearnedLimits limits;
    return limits;
}

}  // namespace

namespace detail {

bool has_learned_limit(const LimitKey& key) {
    LearnedLimits& limits = learned_limits();
    const std::lock_guard lock(limits.mutex);
    return limits.records.contains(key);
}

}  // namespace detail

// Looks up with find, so asking about an unknown key adds no entry. A caller that received the
// unstored default does not see what is learned later and has to call again; a caller holding a
// stored record does see it, and its shared pointer keeps the record alive.
std::shared_ptr<ContextLimit> get_limit(const LimitKey& key) {
    LearnedLimits& limits = learned_limits();
    {
        const std::lock_guard lock(limits.mutex);
        if (const auto found = limits.records.find(key); found != limits.records.end()) {
            return found->second;
        }
    }
    return std::make_shared<ContextLimit>();
}

void learn_limit(const LimitKey& key, const ContextError& error, std::int64_t estimated_tokens) {
    std::shared_ptr<ContextLimit> learned;
    {
        LearnedLimits& limits = learned_limits();
        const std::lock_guard lock(limits.mutex);
        // operator[] inserts an empty pointer for a new key, which is filled before the lock is
        // released, so no other thread finds a null record. The pointer is then copied out and the
        // lock need not cover the updates below.
        std::shared_ptr<ContextLimit>& slot = limits.records[key];
        if (!slot) {
            slot = std::make_shared<ContextLimit>();
        }
        learned = slot;
    }
    // Zero stands for an unknown window, so a reported 0 must not overwrite a known one. Any other
    // number replaces the old window, whether larger or smaller.
    if (error.limit && *error.limit != 0) {
        learned->window.store(*error.limit);
    }
    // The estimate is the divisor and must not be 0. With 1200 tokens reported against an estimate
    // of 1000 the ratio becomes 1.2; a later 1.1 leaves it there, and a quotient below the initial
    // 1.0 is never stored.
    if (error.input_tokens && *error.input_tokens != 0 && estimated_tokens != 0) {
        const double ratio =
            static_cast<double>(*error.input_tokens) / static_cast<double>(estimated_tokens);
        // Only a strictly larger quotient replaces the ratio, also when threads race.
        double stored = learned->token_ratio.load();
        // A failed exchange reloads `stored` with the current value, so the comparison runs again
        // against what another thread has just written. The weak form may also fail for no reason,
        // which the loop absorbs.
        while (ratio > stored && !learned->token_ratio.compare_exchange_weak(stored, ratio)) {
        }
    }
}

// ---- Budget ----------------------------------------------------------------------------------

namespace {

// int() of a finite or infinite real number, saturated to 64 bits.
std::int64_t truncate_to_int(double value) {
    if (std::isnan(value)) {
        throw support::ValueError("cannot convert float NaN to integer");
    }
    constexpr double limit = 9223372036854775808.0;  // 2**63
    // Casting a double outside the 64-bit range is undefined, so both ends are tested first. 2**63
    // itself does not fit, hence ">=" here, while -2**63 does fit, hence "<" below.
    if (value >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value < -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::int64_t input_budget(std::int64_t window, std::int64_t max_output_tokens, double token_ratio) {
    if (window <= 0) {
        return 0;
    }
    // The difference is exact (as Python's integers are) before it becomes a real number.
    const __int128 difference = static_cast<__int128>(window) - max_output_tokens;
    const double available = static_cast<double>(difference) * SAFETY_FACTOR;
    // max(token_ratio, 1.0): a NaN ratio stays NaN, as Python's max keeps its first argument.
    const double divisor = 1.0 > token_ratio ? 1.0 : token_ratio;
    return std::max<std::int64_t>(truncate_to_int(available / divisor), 0);
}

// ---- Measuring -------------------------------------------------------------------------------

namespace {

// A part's text without copying it where the part holds it as one text.
class PartText {
public:
    PartText() = default;
    // The view points into the caller's string, so the part it came from must outlive this object
    // and stay unchanged meanwhile.
    static PartText borrowed(std::string_view text) {
        PartText part_text;
        part_text.present_ = true;
        part_text.borrowed_ = text;
        return part_text;
    }
    static PartText owned(std::string text) {
        PartText part_text;
        part_text.present_ = part_text.owns_ = true;
        part_text.owned_ = std::move(text);
        return part_text;
    }

    // Tells a part without text from one whose text is empty. _part_text returns none for the
    // first and an empty string for the second; both count only the overhead.
    bool present() const { return present_; }
    // Read from the object itself, so that a moved PartText never points into another's buffer.
    std::string_view view() const { return owns_ ? std::string_view(owned_) : borrowed_; }

private:
    bool present_ = false;
    bool owns_ = false;
    std::string owned_;
    std::string_view borrowed_;
};

// A string is borrowed as it is; an array contributes its string items joined by newlines and
// skips the rest, so ["a", {}, "b"] reads "a\nb". An array without strings is present but empty,
// whereas any other JSON value has no text at all.
PartText text_of_content(const Json& content) {
    if (content.is_string()) {
        return PartText::borrowed(content.get_ref<const std::string&>());
    }
    if (!content.is_array()) {
        return {};
    }
    std::string joined;
    // A flag rather than a test for an empty `joined`, so that an empty first string still gets
    // its newline: ["", "b"] gives "\nb".
    bool first = true;
    for (const Json& item : content) {
        if (item.is_string()) {
            if (!first) {
                joined += '\n';
            }
            joined += item.get_ref<const std::string&>();
            first = false;
        }
    }
    return PartText::owned(std::move(joined));
}

// Tool returns and tool calls are tested before the general content field because their non-string
// values are serialized whole, not reduced to the strings they contain. Everything counted here is
// therefore the same text that _part_text returns.
PartText part_text(const ModelMessagePart& part) {
    if (const auto* tool_return = dynamic_cast<const messages::ToolReturnPart*>(&part)) {
        if (tool_return->content.is_string()) {
            return text_of_content(tool_return->content);  // what model_response_str() gives
        }
        return PartText::owned(tool_return->model_response_str());
    }
    if (const auto* tool_call = dynamic_cast<const messages::ToolCallPart*>(&part)) {
        if (tool_call->args.is_string()) {
            return PartText::borrowed(tool_call->args.get_ref<const std::string&>());
        }
        return PartText::owned(tool_call->args_as_json_str());
    }
    if (const Json* content = part.content_field()) {
        return text_of_content(*content);
    }
    return {};
}

std::int64_t tokens_of(const PartText& text) {
    const std::string_view view = text.view();
    return PART_OVERHEAD_TOKENS + (view.empty() ? 0 : utils::count_tokens(view));
}

}  // namespace

std::optional<std::string> _part_text(const ModelMessagePart& part) {
    const PartText text = part_text(part);
    if (!text.present()) {
        return std::nullopt;
    }
    return std::string(text.view());
}

std::int64_t _part_tokens(const ModelMessagePart& part) {
    return tokens_of(part_text(part));
}

std::int64_t estimate_tokens(const MessageList& history) {
    std::int64_t total = 0;
    for (const MessagePtr& message : history) {
        for (const PartPtr& part : message->parts) {
            total += _part_tokens(*part);
        }
    }
    return total;
}

std::int64_t estimate_tokens(const MessagesPtr& history) {
    return history ? estimate_tokens(*history) : 0;
}

// Assumes tokens are spread evenly over the text: 1000 code points measured at 400 tokens with 300
// to keep leave 1000 * 300 / 400 = 750 code points, then the note. Counting code points rather
// than bytes keeps a multi-byte character whole. The real token count of the result can differ, so
// truncate measures it again.
std::string _truncate(std::string_view text, std::int64_t tokens, std::int64_t keep_tokens) {
    // len(text) * keep_tokens / max(tokens, 1): the product is exact; the quotient is Python's
    // correctly rounded true division wherever both operands are exact as doubles.
    const __int128 product = static_cast<__int128>(support::cp_len(text)) * keep_tokens;
    const std::int64_t divisor = std::max<std::int64_t>(tokens, 1);
    constexpr __int128 exact = __int128(1) << 53;
    std::int64_t keep_chars = 0;
    if (product <= 0) {
        keep_chars = 0;
    } else if (product < exact && divisor < exact) {
        keep_chars = truncate_to_int(static_cast<double>(product) / static_cast<double>(divisor));
    } else {
        // Beyond exact doubles (never for real texts): whole-number division, saturated.
        const __int128 quotient = product / divisor;
        keep_chars = quotient > std::numeric_limits<std::int64_t>::max()
                         ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(quotient);
    }
    std::string out = support::cp_slice(text, 0, static_cast<std::ptrdiff_t>(keep_chars));
    out += TRUNCATED_NOTE;
    return out;
}

// ---- Trimming --------------------------------------------------------------------------------

namespace {

// The content of a part that may be truncated, when it is a text; null otherwise.
const Json* truncatable_text(const ModelMessagePart& part) {
    // Tool call arguments and other kinds of part leave this null, and so does a content that is
    // an array, so truncate never cuts them.
    const Json* content = nullptr;
    if (const auto* tool_return = dynamic_cast<const messages::ToolReturnPart*>(&part)) {
        content = &tool_return->content;
    } else if (const auto* user = dynamic_cast<const messages::UserPromptPart*>(&part)) {
        content = &user->content;
    } else if (const auto* retry = dynamic_cast<const messages::RetryPromptPart*>(&part)) {
        content = &retry->content;
    }
    return content != nullptr && content->is_string() ? content : nullptr;
}

// A copy of the part (its dynamic type and every other field kept) with `content` replaced.
template <typename Kind>
bool set_content(ModelMessagePart& copy, Json content) {
    if (auto* typed = dynamic_cast<Kind*>(&copy)) {
        typed->content = std::move(content);
        return true;
    }
    return false;
}

PartPtr with_content(const ModelMessagePart& part, Json content) {
    std::shared_ptr<ModelMessagePart> copy = part.clone();
    // The first two attempts pass a copy of `content`, since it is still needed if the type does
    // not match; only the last may move it. A part of another type would come back as an unchanged
    // copy, but both callers pass only these three types.
    if (!set_content<messages::ToolReturnPart>(*copy, content) &&
        !set_content<messages::UserPromptPart>(*copy, content)) {
        set_content<messages::RetryPromptPart>(*copy, std::move(content));
    }
    return copy;
}

// The working state of one trim: part sizes in one flat table, and for each message a copy of
// its part list made at its first change.
class Trim {
public:
    // Keeps a reference to the history, which must outlive this object. Each part is tokenized
    // here once; afterwards only changed parts are measured.
    explicit Trim(const MessageList& history) : history_(history), working_(history.size()) {
        first_part_.reserve(history.size() + 1);
        for (const MessagePtr& message : history) {
            first_part_.push_back(sizes_.size());
            for (const PartPtr& part : message->parts) {
                sizes_.push_back(_part_tokens(*part));
                total += sizes_.back();
            }
        }
        // Closing entry that lets part_count subtract for the last message too. Messages with 2, 0
        // and 3 parts give the offsets 0, 2, 2, 5.
        first_part_.push_back(sizes_.size());
    }

    std::int64_t total = 0;

    std::size_t part_count(std::size_t message) const {
        return first_part_[message + 1] - first_part_[message];
    }
    std::int64_t& size(std::size_t message, std::size_t part) {
        return sizes_[first_part_[message] + part];
    }
    const ModelMessagePart& part(std::size_t message, std::size_t part) const {
        // Reads the changed list where there is one, so truncate sees the notes elide has put in
        // rather than the original results.
        const std::vector<PartPtr>& parts =
            working_[message] ? *working_[message] : history_[message]->parts;
        return *parts[part];
    }

    // Puts a changed part in place; the message is then rebuilt in the result.
    void replace(std::size_t message, std::size_t part, PartPtr changed, std::int64_t new_size) {
        if (!working_[message]) {
            // Copies the list of pointers, not the parts, so the stored history keeps its own list
            // and the untouched parts stay shared.
            working_[message] = history_[message]->parts;
        }
        (*working_[message])[part] = std::move(changed);
        std::int64_t& stored = size(message, part);
        // Must run before the stored size is overwritten, as it needs the old value: a part going
        // from 500 to 40 lowers the total by 460.
        total -= stored - new_size;
        stored = new_size;
    }

    // Clones only messages that have a working list; the rest go in as the same pointers. With no
    // change at all the new list is dropped and the original pointer returned, which is how
    // callers detect that nothing was trimmed.
    MessagesPtr result(const MessagesPtr& original) const {
        bool changed = false;
        auto out = std::make_shared<MessageList>();
        out->reserve(history_.size());
        for (std::size_t message = 0; message < history_.size(); ++message) {
            if (!working_[message]) {
                out->push_back(history_[message]);
                continue;
            }
            std::shared_ptr<messages::ModelMessage> copy = history_[message]->clone();
            copy->parts = *working_[message];
            out->push_back(std::move(copy));
            changed = true;
        }
        return changed ? out : original;
    }

private:
    const MessageList& history_;
    std::vector<std::size_t> first_part_;
    std::vector<std::int64_t> sizes_;
    std::vector<std::optional<std::vector<PartPtr>>> working_;
};

// Oldest tool results first give way to ELIDED_TOOL_RESULT; the last message is never elided.
void elide(Trim& trim, const MessageList& history, std::int64_t budget) {
    // A tool return's size depends only on its content, so one probe with empty names gives the
    // size of every elided part, and the note is tokenized once.
    const messages::ToolReturnPart probe("", std::string(ELIDED_TOOL_RESULT), "");
    const std::int64_t note_tokens = _part_tokens(probe);
    // Works from the oldest message and stops as soon as the total fits. With a total of 5000, a
    // budget of 4000 and a first result of 900, the 4100 left plus the note is still too much, so
    // the next result goes as well.
    for (std::size_t message = 0; message + 1 < history.size(); ++message) {
        if (trim.total <= budget) {
            return;
        }
        if (dynamic_cast<const messages::ModelRequest*>(history[message].get()) == nullptr) {
            continue;
        }
        for (std::size_t index = 0; index < trim.part_count(message); ++index) {
            if (trim.total <= budget) {
                return;
            }
            const ModelMessagePart& part = trim.part(message, index);
            if (dynamic_cast<const messages::ToolReturnPart*>(&part) != nullptr &&
                trim.size(message, index) > MIN_ELIDE_TOKENS) {
                trim.replace(message, index, with_content(part, std::string(ELIDED_TOOL_RESULT)),
                             note_tokens);
            }
        }
    }
}

// The largest truncatable text part (ties: the later message, then the later part) is cut to
// what the excess allows, but never below MIN_TRUNCATED_TOKENS, until the history fits or no
// candidate is left. Sizes change only for the part just cut, so a heap of candidates gives the
// same choice as a scan of all parts.
void truncate(Trim& trim, std::size_t message_count, std::int64_t budget) {
    using Candidate = std::tuple<std::int64_t, std::size_t, std::size_t>;
    // 256 + 8 + 1 = 265, the least size at which a cut can remove a token: a part of 264 holds
    // exactly the 256 text tokens that must stay.
    constexpr std::int64_t smallest = MIN_TRUNCATED_TOKENS + PART_OVERHEAD_TOKENS + 1;
    std::vector<Candidate> candidates;
    for (std::size_t message = 0; message < message_count; ++message) {
        for (std::size_t index = 0; index < trim.part_count(message); ++index) {
            if (trim.size(message, index) >= smallest &&
                truncatable_text(trim.part(message, index)) != nullptr) {
                candidates.emplace_back(trim.size(message, index), message, index);
            }
        }
    }
    std::priority_queue<Candidate> heap(std::less<Candidate>(), std::move(candidates));
    while (trim.total > budget && !heap.empty()) {
        // Copied by value, because pop destroys the element that top refers to.
        const auto [size, message, index] = heap.top();
        heap.pop();
        const ModelMessagePart& part = trim.part(message, index);
        // Aims to remove the whole excess from this one part. With size 1008, total 1500 and
        // budget 1200 the excess is 300, so 1008 - 300 - 8 = 700 text tokens are kept. A larger
        // excess stops at 256, and the next candidate takes the remainder.
        const std::int64_t keep =
            std::max(size - (trim.total - budget) - PART_OVERHEAD_TOKENS, MIN_TRUNCATED_TOKENS);
        const std::string& text = truncatable_text(part)->get_ref<const std::string&>();
        // `part` and `text` refer to the part still in place, so the shortened copy has to be
        // finished before replace puts it there.
        PartPtr cut = with_content(part, _truncate(text, size - PART_OVERHEAD_TOKENS, keep));
        const std::int64_t new_size = _part_tokens(*cut);
        if (new_size >= size) {
            // The note added more than the cut removed: trimming ends, and the copy is withdrawn
            // so that the result holds only changes that were counted.
            return;
        }
        trim.replace(message, index, std::move(cut), new_size);
        // The appended note and the uneven spread of tokens can leave the total above the budget,
        // so a part that is still large enough competes again. Each accepted cut is strictly
        // smaller than before, which makes the loop end.
        if (new_size >= smallest) {
            heap.emplace(new_size, message, index);
        }
    }
}

}  // namespace

MessagesPtr fit_messages(const MessagesPtr& history, std::int64_t budget) {
    // A budget of 0 is what input_budget gives for an unknown window, so it means no trimming
    // rather than an empty request.
    if (budget <= 0 || !history || history->empty()) {
        return history;
    }
    Trim trim(*history);
    if (trim.total <= budget) {
        return history;
    }
    // Elision goes first because the agent can call a tool again, while a cut may hit a user
    // prompt. truncate also covers the last message, which elide spares, and does nothing once the
    // total fits.
    elide(trim, *history, budget);
    truncate(trim, history->size(), budget);
    return trim.result(history);
}

}  // namespace quillmere::be::token_purse
