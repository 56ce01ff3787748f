/*
 * Compiles a pattern once into an immutable, reference-counted object and runs matches, searches,
 * replacements and splits over UTF-8 subjects with it. The public searches first pass through
 * checked_start, which clamps the position and validates the text, and then through run, which
 * calls PCRE2 with its own UTF check turned off, so that order must hold. The iterating methods
 * are built on for_each, which checks the subject once and then calls run repeatedly. Compiled
 * patterns are shared between threads, while the scratch memory a match writes to is kept per
 * thread. Results are copied out of that memory into a Match, which also shares the compiled
 * pattern so that it can look up group names.
 */
#include "support/regex.hpp"

// Must come before pcre2.h: it maps the unsuffixed PCRE2 names to the 8-bit library, whose code
// units, and so its lengths and offsets, are bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <mutex>

#include "support/errors.hpp"
#include "support/text.hpp"

namespace quillmere::support {

namespace {

// Enough for any ordinary pattern, small enough that catastrophic backtracking fails within a
// fraction of a second instead of hanging a worker.
constexpr std::uint32_t MATCH_LIMIT = 10'000'000;
// PCRE2 takes this limit in KiB, so the product is 256 MiB. A match that needs more ends in an
// error that run turns into a RuntimeError.
constexpr std::uint32_t HEAP_LIMIT_KIB = 256 * 1024;
// The JIT stack is reserved address space; only what a match touches is committed.
constexpr std::size_t JIT_STACK_START = 64 * 1024;
// A match that outgrows this stack returns PCRE2_ERROR_JIT_STACKLIMIT, on which run repeats it
// with the interpreter.
constexpr std::size_t JIT_STACK_MAX = 8 * 1024 * 1024;

// Stands in both halves of a span for a group that took no part in the match, as opposed to one
// that matched empty text, whose start and end are equal real offsets.
constexpr std::size_t NPOS = std::string_view::npos;

enum class Variant { search = 0, anchored = 1, full = 2 };

// PCRE2 returns a negative length when it has no text for the code or the buffer is too small; the
// bare number is reported then.
std::string pcre2_message(int error_code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(error_code, buffer, sizeof buffer);
    if (length < 0) {
        return "PCRE2 error " + std::to_string(error_code);
    }
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Asked of the library once per process; the initialisation of a local static is thread-safe, so
// concurrent first calls are fine.
bool jit_available() {
    static const bool available = [] {
        std::uint32_t value = 0;
        return pcre2_config(PCRE2_CONFIG_JIT, &value) >= 0 && value == 1;
    }();
    return available;
}

// The caller owns the returned code and must release it with pcre2_code_free. The compile context
// is needed only during the call and is freed on every way out, including the throws.
pcre2_code* compile_pattern(std::string_view pattern, std::uint32_t options) {
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    if (!context) {
        throw std::bad_alloc();
    }
    // Python's '.', '$' and MULTILINE anchors know only "\n" as a line end.
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    // The pattern goes in with its length, so it needs no terminator. On failure the error offset
    // counts bytes, not characters, and ends up in the ValueError text.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &error_code, &error_offset, context.get());
    if (code == nullptr) {
        throw ValueError(pcre2_message(error_code) + " at position " +
                         std::to_string(error_offset));
    }
    if (jit_available()) {
        // When JIT compilation fails (no executable memory, unsupported construct) the
        // interpreter runs the pattern instead.
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    }
    return code;
}

// The compiled pattern, plus anchored variants compiled on first use: anchoring at match time
// would make PCRE2 bypass the JIT code.
struct Compiled {
    // An own copy, because the anchored variants may be compiled long after the constructor's
    // argument has gone.
    std::string pattern;
    std::uint32_t options = 0;
    std::uint32_t capture_count = 0;
    std::uint32_t max_lookbehind = 0;  // in characters; \b counts as one
    pcre2_code* codes[3] = {nullptr, nullptr, nullptr};
    // One flag for each entry of variants. They are mutable so that the lazy compilation can
    // happen behind the const interface that the sharing threads use.
    mutable std::once_flag variant_once[2];
    mutable pcre2_code* variants[2] = {nullptr, nullptr};

    Compiled(std::string_view text, std::uint32_t compile_options)
        : pattern(text), options(compile_options) {
        // The plain form is compiled at once, so a bad pattern fails at construction rather than
        // at the first match.
        codes[0] = compile_pattern(pattern, options);
        pcre2_pattern_info(codes[0], PCRE2_INFO_CAPTURECOUNT, &capture_count);
        pcre2_pattern_info(codes[0], PCRE2_INFO_MAXLOOKBEHIND, &max_lookbehind);
    }
    // The raw code pointers have a single owner; a copy would free them twice.
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    ~Compiled() {
        // pcre2_code_free accepts null, so variants that were never requested need no test.
        pcre2_code_free(codes[0]);
        pcre2_code_free(variants[0]);
        pcre2_code_free(variants[1]);
    }

    const pcre2_code* code(Variant variant) const {
        if (variant == Variant::search) {
            return codes[0];
        }
        const int index = variant == Variant::anchored ? 0 : 1;
        // Threads that ask for the same variant together wait for one compilation. If it throws,
        // the flag stays unset and the next call tries again.
        std::call_once(variant_once[index], [&] {
            // PCRE2_ENDANCHORED makes the engine backtrack until a match reaches the end of the
            // subject: "a|ab" fully matches "ab", although a plain search would stop after "a".
            const std::uint32_t extra =
                variant == Variant::anchored ? PCRE2_ANCHORED : PCRE2_ANCHORED | PCRE2_ENDANCHORED;
            variants[index] = compile_pattern(pattern, options | extra);
        });
        return variants[index];
    }
};

// Match context, JIT stack and match data belong to one thread: a compiled pattern is shared by
// many threads, and these are written during a match.
struct ThreadMatching {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    pcre2_match_data* data = nullptr;
    // The number of offset pairs that data has room for; 0 whenever data is null.
    std::uint32_t data_pairs = 0;

    ThreadMatching() {
        context = pcre2_match_context_create(nullptr);
        if (context == nullptr) {
            throw std::bad_alloc();
        }
        pcre2_set_match_limit(context, MATCH_LIMIT);
        pcre2_set_heap_limit(context, HEAP_LIMIT_KIB);
        if (jit_available()) {
            jit_stack = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
            // Without a stack of its own the context is left as it is, and JIT code falls back to
            // PCRE2's small default stack.
            if (jit_stack != nullptr) {
                pcre2_jit_stack_assign(context, nullptr, jit_stack);
            }
        }
    }
    ThreadMatching(const ThreadMatching&) = delete;
    ThreadMatching& operator=(const ThreadMatching&) = delete;
    ~ThreadMatching() {
        pcre2_match_data_free(data);
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
    }

    // Resets the pointer and the size together, so that the next data_for allocates afresh instead
    // of handing out freed memory.
    void release_data() {
        pcre2_match_data_free(data);
        data = nullptr;
        data_pairs = 0;
    }

    // Grows but never shrinks the block: after a request for 3 pairs, one for 2 reuses it and one
    // for 5 replaces it. Replacing it discards the offsets of the previous match, so callers must
    // have copied them by then.
    pcre2_match_data* data_for(std::uint32_t pairs) {
        if (data == nullptr || data_pairs < pairs) {
            pcre2_match_data_free(data);
            data = pcre2_match_data_create(pairs, nullptr);
            data_pairs = data == nullptr ? 0 : pairs;
            if (data == nullptr) {
                throw std::bad_alloc();
            }
        }
        return data;
    }
};

// Tells run which engine a normal call uses: a JIT size of zero means that the interpreter does
// the work.
bool has_jit_code(const pcre2_code* code) {
    std::size_t jit_size = 0;
    return pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;
}

// Built on a thread's first match and freed when the thread ends. A visitor or replacement
// callback may itself use a regex on the same thread, because run has copied its offsets out
// before any callback runs.
ThreadMatching& thread_matching() {
    thread_local ThreadMatching matching;
    return matching;
}

// The pointer is typed void so that the header need not know PCRE2. The shared pointer was made
// from a Compiled and still destroys it as one.
const Compiled& compiled_of(const std::shared_ptr<const void>& code) {
    return *static_cast<const Compiled*>(code.get());
}

[[noreturn]] void no_such_group() {
    throw PyError("IndexError", "no such group");
}

// Checks the part of a subject that a match from `pos` can read (what PCRE2's own check would
// cover), so that matches can skip PCRE2's scan; a loop over one subject checks it once. Returns
// the start position clamped to the subject as Python clamps it.
std::size_t checked_start(std::string_view subject, std::size_t pos, const Compiled& compiled) {
    // For the two bytes of "é", position 9 becomes 2, which is allowed, while position 1 falls on
    // a continuation byte and is refused below.
    pos = std::min(pos, subject.size());
    auto is_continuation = [&](std::size_t at) {
        return (static_cast<unsigned char>(subject[at]) & 0xC0) == 0x80;
    };
    if (pos < subject.size() && is_continuation(pos)) {
        throw ValueError("regular expression start position is inside a character");
    }
    // Steps back max_lookbehind + 1 characters, or to the start of the subject: in ASCII text with
    // a lookbehind of 1, position 5 gives 3. Bytes before that point are not checked, so bad text
    // there raises no error.
    std::size_t from = pos;
    for (std::uint32_t back = 0; back <= compiled.max_lookbehind && from > 0; ++back) {
        --from;
        while (from > 0 && is_continuation(from)) {
            --from;
        }
    }
    if (!is_valid_utf8(subject.substr(from))) {
        throw ValueError("regular expression subject is not valid UTF-8");
    }
    // Returns the match position, not the start of the checked part, since lookbehinds still need
    // the text in front of it.
    return pos;
}

}  // namespace

bool Match::matched(std::size_t group) const {
    if (group >= spans_.size()) {
        no_such_group();
    }
    return spans_[group].first != NPOS;
}

bool Match::matched(std::string_view name) const {
    return matched(index_of(name));
}

// An out-of-range number raises IndexError inside matched. An absent group and one that matched
// nothing both give an empty view; only matched or group_opt tells them apart.
std::string_view Match::group(std::size_t group) const {
    if (!matched(group)) {
        return {};
    }
    return subject_.substr(spans_[group].first, spans_[group].second - spans_[group].first);
}

std::string_view Match::group(std::string_view name) const {
    return group(index_of(name));
}

std::optional<std::string> Match::group_opt(std::string_view name) const {
    const std::size_t index = index_of(name);
    if (!matched(index)) {
        return std::nullopt;
    }
    // A copy, so unlike the view from group it stays valid after the subject is gone.
    return std::string(group(index));
}

std::size_t Match::start(std::size_t group) const {
    if (group >= spans_.size()) {
        no_such_group();
    }
    return spans_[group].first;
}

std::size_t Match::end(std::size_t group) const {
    if (group >= spans_.size()) {
        no_such_group();
    }
    return spans_[group].second;
}

std::size_t Match::index_of(std::string_view name) const {
    if (!code_) {
        no_such_group();
    }
    // PCRE2 wants a zero-terminated name, which a string_view does not promise.
    const std::string terminated(name);
    // The plain code serves matches from the anchored variants too: all are compiled from the same
    // pattern, so the group numbers agree.
    const int number = pcre2_substring_number_from_name(
        compiled_of(code_).codes[0], reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
    if (number < 0) {
        no_such_group();
    }
    return static_cast<std::size_t>(number);
}

Regex::Regex(std::string_view pattern, std::uint32_t flags) : pattern_(pattern) {
    // ALT_CIRCUMFLEX: Python's MULTILINE '^' also matches after a final "\n".
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_CIRCUMFLEX;
    if (flags & IGNORECASE) {
        options |= PCRE2_CASELESS;
    }
    if (flags & MULTILINE) {
        options |= PCRE2_MULTILINE;
    }
    if (flags & DOTALL) {
        options |= PCRE2_DOTALL;
    }
    if (flags & VERBOSE) {
        options |= PCRE2_EXTENDED;
    }
    // Copies of this Regex and every Match it yields share this object, so a Match can still
    // resolve names after the Regex is destroyed.
    code_ = std::make_shared<const Compiled>(pattern, options);
}

// The position must come from checked_start, or be the end of an earlier match in the same checked
// subject. PCRE2's behaviour is undefined for invalid UTF-8 once its check is off.
std::optional<Match> Regex::run(std::string_view subject, std::size_t pos, Anchor anchor,
                                bool not_empty_at_start) const {
    const Compiled& compiled = compiled_of(code_);
    const Variant variant = anchor == Anchor::none    ? Variant::search
                            : anchor == Anchor::start ? Variant::anchored
                                                      : Variant::full;
    const pcre2_code* code = compiled.code(variant);
    ThreadMatching& matching = thread_matching();
    // One pair for each capture group and one for the whole match, group 0.
    pcre2_match_data* data = matching.data_for(compiled.capture_count + 1);
    // The subject was checked by the caller.
    std::uint32_t options = PCRE2_NO_UTF_CHECK;
    // Refuses only an empty match exactly at pos; a longer one there, or an empty one further on,
    // is still found.
    if (not_empty_at_start) {
        options |= PCRE2_NOTEMPTY_ATSTART;
    }
    static const char empty_subject[] = "";
    // A default-constructed string_view has a null data pointer; PCRE2 gets a valid address
    // instead.
    const char* text = subject.data() != nullptr ? subject.data() : empty_subject;
    int result = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text), subject.size(), pos, options,
                             data, matching.context);
    bool interpreted = !has_jit_code(code);
    if (result == PCRE2_ERROR_JIT_STACKLIMIT) {
        // The interpreter keeps its backtracking frames on the heap, which allows far deeper
        // matches than the JIT stack does.
        result = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text), subject.size(), pos,
                             options | PCRE2_NO_JIT, data, matching.context);
        interpreted = true;
    }
    // The interpreter's frames stay in the match data; a thread must not keep a large vector
    // after one deep match.
    struct ReleaseAfterInterpreter {
        ThreadMatching& matching;
        bool release;
        // Runs on every return and on the throw, but only after the spans are filled: ovector
        // points into the match data that is freed here.
        ~ReleaseAfterInterpreter() {
            if (release) {
                matching.release_data();
            }
        }
    } release_guard{matching, interpreted};
    if (result == PCRE2_ERROR_NOMATCH) {
        return std::nullopt;
    }
    if (result < 0) {
        // Match, depth, heap or JIT-stack limit: an undecided match is an error, never "no
        // match".
        throw RuntimeError("regular expression " + py_repr(pattern_) +
                           " could not be matched: " + pcre2_message(result));
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    Match match;
    match.subject_ = subject;
    match.code_ = code_;
    match.spans_.reserve(compiled.capture_count + 1);
    for (std::uint32_t group = 0; group <= compiled.capture_count; ++group) {
        const PCRE2_SIZE begin = ovector[2 * group];
        const PCRE2_SIZE end = ovector[2 * group + 1];
        // A positive result is the highest group that took part, plus one. For "(a)|(b)|(c)" on
        // "b" it is 3: group 1 is unset inside the range, group 2 spans 0 to 1, and group 3 lies
        // beyond the range, so its pair is not read as a match.
        if (static_cast<int>(group) >= result || begin == PCRE2_UNSET) {
            match.spans_.emplace_back(NPOS, NPOS);
        } else {
            match.spans_.emplace_back(begin, end);
        }
    }
    return match;
}

// The position is an offset into the whole subject, not a slice: lookbehinds and \b see the text
// before it, and a non-multiline '^' does not match at a later position.
std::optional<Match> Regex::search(std::string_view subject, std::size_t pos) const {
    return run(subject, checked_start(subject, pos, compiled_of(code_)), Anchor::none, false);
}

std::optional<Match> Regex::match(std::string_view subject, std::size_t pos) const {
    return run(subject, checked_start(subject, pos, compiled_of(code_)), Anchor::start, false);
}

std::optional<Match> Regex::fullmatch(std::string_view subject, std::size_t pos) const {
    return run(subject, checked_start(subject, pos, compiled_of(code_)), Anchor::full, false);
}

// The matches hold views, so the subject must outlive the returned vector.
std::vector<Match> Regex::finditer(std::string_view subject) const {
    std::vector<Match> matches;
    for_each(subject, [&](const Match& match) {
        matches.push_back(match);
        return true;
    });
    return matches;
}

void Regex::for_each(std::string_view subject,
                     const std::function<bool(const Match&)>& visit) const {
    std::size_t pos = checked_start(subject, 0, compiled_of(code_));
    // As Python 3.7+: the next search starts where the last match ended, and only an empty match
    // forbids another empty match at that same place.
    bool last_was_empty = false;
    // The end position itself is tried, since an empty match can occur there. "a*" on "baac" gives
    // the spans 0-0, 1-3, 3-3 and 4-4; the search after the last one forbids an empty match at 4,
    // finds nothing and ends the loop.
    while (pos <= subject.size()) {
        std::optional<Match> match = run(subject, pos, Anchor::none, last_was_empty);
        if (!match) {
            return;
        }
        if (!visit(*match)) {
            return;
        }
        last_was_empty = match->start() == match->end();
        // The end of a match lies on a character boundary of text already checked, so the next run
        // needs no new check.
        pos = match->end();
    }
}

std::string Regex::sub(std::string_view subject,
                       const std::function<std::string(const Match&)>& repl,
                       std::size_t count) const {
    std::string out;
    std::size_t copied = 0;
    std::size_t replaced = 0;
    for_each(subject, [&](const Match& match) {
        // Adds the untouched text since the previous match, then the replacement, which is not
        // searched again. With count 1, replacing "-" by "+" in "a-b-c" gives "a+b-c".
        out += subject.substr(copied, match.start() - copied);
        out += repl(match);
        copied = match.end();
        ++replaced;
        return count == 0 || replaced < count;
    });
    // The rest after the last replacement; with no match at all this is the whole subject.
    out += subject.substr(copied);
    return out;
}

std::string Regex::sub_literal(std::string_view subject, std::string_view replacement,
                               std::size_t count) const {
    return sub(
        subject, [replacement](const Match&) { return std::string(replacement); }, count);
}

std::vector<std::string> Regex::split(std::string_view subject) const {
    if (compiled_of(code_).capture_count != 0) {
        // Python would interleave the groups' texts; a silent difference would be worse.
        throw ValueError("split() does not support patterns with capture groups: " +
                         py_repr(pattern_));
    }
    std::vector<std::string> pieces;
    std::size_t piece_start = 0;
    // Yields one piece more than there are matches: "," on "a,,b" gives "a", "" and "b". Empty
    // matches split as well, so "x*" on "axbc" gives "", "a", "", "b", "c" and "".
    for_each(subject, [&](const Match& match) {
        pieces.emplace_back(subject.substr(piece_start, match.start() - piece_start));
        piece_start = match.end();
        return true;
    });
    pieces.emplace_back(subject.substr(piece_start));
    return pieces;
}

std::string regex_escape(std::string_view text) {
    static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (special.find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace quillmere::support
