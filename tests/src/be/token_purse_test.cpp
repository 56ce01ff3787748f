// Reading context-length errors, the learned limits, the input budget and measuring parts.
#include "src/be/token_purse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "src/be/utils.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"

namespace quillmere::be::token_purse {
namespace {

using namespace messages;

}  // namespace

// Readable failure output.
void PrintTo(const ContextError& error, std::ostream* out) {
    *out << to_string(error);
}

namespace {

// The printed forms matter as well as the values: a whole ratio shows as 1.0, not 1, and an absent
// count shows as None. Equality takes in both fields of each type, so a differing ratio or an
// absent token count makes two records unequal.
TEST(TokenPurse, Constants) {
    EXPECT_EQ(TRUNCATED_NOTE,
              "\n... [content truncated to fit the model's context window \xE2\x80\x94 use your "
              "tools to read the rest if you need it]");
    EXPECT_EQ(ELIDED_TOOL_RESULT,
              "[Earlier tool output removed to fit the model's context window. Call the tool "
              "again if you still need this content.]");
    EXPECT_EQ(to_string(ContextLimit()), "ContextLimit(window=0, token_ratio=1.0)");
    EXPECT_EQ(to_string(ContextLimit(8192, 1.25)), "ContextLimit(window=8192, token_ratio=1.25)");
    EXPECT_EQ(to_string(ContextError{900, std::nullopt}),
              "ContextError(limit=900, input_tokens=None)");
    EXPECT_EQ(ContextLimit(5, 2.0), ContextLimit(5, 2.0));
    EXPECT_FALSE(ContextLimit(5, 2.0) == ContextLimit(5, 2.5));
    EXPECT_EQ((ContextError{1, 2}), (ContextError{1, 2}));
    EXPECT_NE((ContextError{1, 2}), (ContextError{1, std::nullopt}));
}

// Three outcomes are kept apart: no value for a text that is no context error, an error with both
// fields empty when only a known phrase is found, and an error carrying the limit, the input size
// or both. Callers can therefore tell "too long, size unknown" from "something else went wrong".
TEST(TokenPurse, ParseContextErrorTexts) {
    using Numbers = std::optional<ContextError>;
    struct Case {
        std::string body;
        Numbers expected;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"rate limit exceeded, try again in 20 seconds", std::nullopt},
        {"Request failed: CONTEXT_LENGTH exceeded", ContextError{std::nullopt, std::nullopt}},
        {"Input Is Too Long for this model", ContextError{std::nullopt, std::nullopt}},
        {"Too many input tokens", ContextError{std::nullopt, std::nullopt}},
        {"This model's maximum context length is 8192 tokens. However, your messages resulted in "
         "9001 tokens. Please reduce the length of the messages.",
         ContextError{8192, 9001}},
        {"THIS MODEL'S MAXIMUM CONTEXT LENGTH IS 4096 TOKENS", ContextError{4096, std::nullopt}},
        // The order of the patterns decides, not the position in the text.
        {"context window is 100000; maximum context length of 200000 applies",
         ContextError{200000, std::nullopt}},
        {"prompt is too long: 950 tokens > 900 maximum", ContextError{900, 950}},
        {"input length: 12000 tokens from the input exceed the context window of 8000",
         ContextError{8000, 12000}},
        // Any script's decimal digits, read as int() reads them.
        {"maximum context length is \u0669\u0660\u0660 tokens", ContextError{900, std::nullopt}},
        // A number beyond 64 bits saturates instead of failing.
        {"maximum context length is 99999999999999999999999 tokens",
         ContextError{std::numeric_limits<std::int64_t>::max(), std::nullopt}},
    };
    // Each row prints its body on failure, since the loop gives every row the same source
    // position.
    for (const Case& c : cases) {
        EXPECT_EQ(parse_context_error(c.body), c.expected) << c.body;
    }
    EXPECT_EQ(parse_context_error(std::nullopt), std::nullopt);
    // A null C string counts as no body, like nullopt above. The cast gives the null pointer a
    // character-pointer type, because plain nullptr has a type of its own.
    EXPECT_EQ(parse_context_error(static_cast<const char*>(nullptr)), std::nullopt);
}

TEST(TokenPurse, ParseContextErrorOtherBodies) {
    // A mapping is searched in its printed form.
    const support::Json body = support::loads(
        R"({"error": {"message": "prompt is too long: 210000 tokens > 200000 maximum",
                      "type": "invalid_request_error"}})");
    // In this wording the input size comes first and the limit second, so 210000 > 200000 must be
    // read as limit 200000 and input 210000, the reverse of their order in the text.
    EXPECT_EQ(parse_context_error(body), (ContextError{200000, 210000}));
    // Keys are searched too; numbers outside the patterns are not read.
    EXPECT_EQ(parse_context_error(support::loads(R"({"model's context window is 64": 1000})")),
              (ContextError{64, std::nullopt}));
    // Null, the empty string, empty containers, zero and false all count as no body, so none of
    // them may be searched as text or raise an error.
    for (const support::Json& falsy :
         {support::Json(nullptr), support::Json(""), support::Json::object(), support::Json(0),
          support::Json(false), support::Json::array()}) {
        EXPECT_EQ(parse_context_error(falsy), std::nullopt) << falsy.dump();
    }
    EXPECT_EQ(parse_context_error(support::Json("context window is 77")),
              (ContextError{77, std::nullopt}));
    // An error object is searched in its message.
    EXPECT_EQ(parse_context_error(std::runtime_error("maximum context length is 128")),
              (ContextError{128, std::nullopt}));
    EXPECT_EQ(parse_context_error(support::ValueError("nothing to see")), std::nullopt);
}

// What is learned is stored per key outside the test body. A test that reused this URL and model
// pair would start from the values left here, so the expectation of a fresh record needs a key of
// its own.
TEST(TokenPurse, GetAndLearnLimits) {
    const LimitKey key{"https://learn.example/v1", "model-a"};
    // Asking about an unknown key hands out the defaults without storing them, which is why
    // has_learned_limit is still false afterwards.
    const std::shared_ptr<ContextLimit> fresh = get_limit(key);
    EXPECT_EQ(*fresh, ContextLimit(0, 1.0));
    EXPECT_FALSE(detail::has_learned_limit(key));

    // An error that names nothing still leaves an entry; the holder of it sees later learning.
    learn_limit(key, ContextError{std::nullopt, std::nullopt}, 100);
    EXPECT_TRUE(detail::has_learned_limit(key));
    const std::shared_ptr<ContextLimit> held = get_limit(key);
    EXPECT_EQ(*held, ContextLimit(0, 1.0));
    EXPECT_EQ(get_limit(key), held);  // the stored record itself

    // The quotient is the reported input over the estimate passed as the last argument: 130 / 100
    // = 1.3, above the starting 1.0. The held pointer shows the change without a new get_limit
    // call.
    learn_limit(key, ContextError{std::nullopt, 130}, 100);  // window kept, ratio raised
    EXPECT_EQ(*held, ContextLimit(0, 1.3));
    // Here 110 / 100 = 1.1 is below 1.3, so only the window moves. The ratio only rises, while the
    // window follows the latest positive report.
    learn_limit(key, ContextError{8000, 110}, 100);  // a smaller quotient leaves the ratio
    EXPECT_EQ(*held, ContextLimit(8000, 1.3));
    learn_limit(key, ContextError{4000, 0}, 100);  // a later, smaller window replaces
    EXPECT_EQ(*held, ContextLimit(4000, 1.3));
    learn_limit(key, ContextError{0, 500}, 0);  // zeroes teach nothing, nothing divides by 0
    EXPECT_EQ(*held, ContextLimit(4000, 1.3));
    // The window may grow again after shrinking, and 200 / 100 = 2.0 lifts the ratio once more.
    learn_limit(key, ContextError{16000, 200}, 100);
    EXPECT_EQ(*held, ContextLimit(16000, 2.0));
    // The fresh record handed out before learning was never stored.
    EXPECT_EQ(*fresh, ContextLimit(0, 1.0));
    EXPECT_FALSE(detail::has_learned_limit({"https://learn.example/v1", "model-b"}));
}

// All threads learn for one key at once. The ratio must act as a maximum across them and lose no
// update, while the window may come from whichever thread wrote last.
TEST(TokenPurse, LearningFromEightThreads) {
    const LimitKey key{"https://threads.example", "model"};
    std::vector<std::thread> threads;
    std::atomic<bool> regressed{false};
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&, thread] {
            double seen = 1.0;
            for (int round = 1; round <= 2000; ++round) {
                // Since thread is below 8, round * 8 + thread differs for each call, so no two
                // calls offer the same ratio. They run from 1008 / 1000 for thread 0 in round 1 to
                // 17007 / 1000 for thread 7 in round 2000.
                learn_limit(key, ContextError{1000 + thread, 1000 + round * 8 + thread}, 1000);
                const std::shared_ptr<ContextLimit> limit = get_limit(key);
                const double ratio = limit->token_ratio.load();
                // Other threads may raise the ratio between two reads, but nothing may lower it,
                // so a thread's later read can't be below its earlier one.
                if (ratio < seen) {
                    regressed = true;
                }
                seen = ratio;
                EXPECT_GE(limit->window.load(), 1000);
            }
        });
    }
    // The final values are settled only once every writer has finished, so the checks below must
    // come after the joins.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(regressed);
    const std::shared_ptr<ContextLimit> limit = get_limit(key);
    EXPECT_EQ(limit->token_ratio.load(), (1000.0 + 2000 * 8 + 7) / 1000.0);  // the largest
    // Thread timing decides which window is stored last, so only the range 1000 to 1007 can be
    // asserted, not one value.
    EXPECT_GE(limit->window.load(), 1000);
    EXPECT_LE(limit->window.load(), 1007);
}

TEST(TokenPurse, InputBudget) {
    struct Case {
        std::int64_t window, max_output;
        double ratio;
        std::int64_t expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The ordinary rows fit nine tenths of the room left after the output, divided by the ratio
    // and cut to a whole number: (900 - 100) * 0.9 / 1.3 = 553.8 gives 553. A ratio below 1 acts
    // as 1. A window that isn't positive gives 0, even where -10 - (-500) would leave 490. The
    // last row's result is too large for 64 bits and saturates.
    const Case cases[] = {
        {1000, 100, 1.0, 810},
        {128, 16, 1.0, 100},
        {900, 100, 1.3, 553},
        {500, 50, 2.0, 202},
        {100, 100, 1.0, 0},
        {100, 500, 1.0, 0},
        {0, 0, 1.0, 0},
        {-10, -500, 1.0, 0},
        {1000, 100, 0.5, 810},
        {1000, 100, -3, 810},
        {1000, 100, inf, 0},
        // The difference is exact before it becomes a real number.
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 1.0,
         std::numeric_limits<std::int64_t>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(input_budget(c.window, c.max_output, c.ratio), c.expected)
            << c.window << " " << c.max_output << " " << c.ratio;
    }
    EXPECT_EQ(input_budget(1000, 100), 810);
    // NaN is refused with an error instead of being treated like the ratios below 1, which are
    // accepted.
    EXPECT_THROW(input_budget(1000, 100, std::nan("")), support::ValueError);
}

TEST(TokenPurse, Truncate) {
    const std::string note(TRUNCATED_NOTE);
    const std::string thousand(1000, 'x');
    // The arguments are the text, its token count and the target count. The kept length is
    // characters * target / tokens, here 1000 * 256 / 500 = 512, and the note comes on top of
    // that.
    EXPECT_EQ(_truncate(thousand, 500, 256), std::string(512, 'x') + note);
    EXPECT_EQ(_truncate("abcd", 0, 1), "abcd" + note);   // divides by 1, keeps all 4
    EXPECT_EQ(_truncate("abcd", 4, 9), "abcd" + note);   // nothing cut, note still added
    EXPECT_EQ(_truncate("abcd", 4, -2), note);           // never a negative length
    EXPECT_EQ(_truncate("abcdefg", 3, 1), "ab" + note);  // 7 * 1 / 3 = 2.33 cut toward zero
    // Code points, not bytes: never a cut inside a UTF-8 sequence.
    const std::string accents = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
    // Ten characters of two bytes each keep 10 * 5 / 10 = 5 characters, which is ten bytes. A
    // count in bytes would keep five bytes and split the third character.
    EXPECT_EQ(_truncate(accents, 10, 5), "\u00e9\u00e9\u00e9\u00e9\u00e9" + note);
    EXPECT_EQ(_truncate("a\U0001F600b\u4e2dc", 5, 3), "a\U0001F600b" + note);
    EXPECT_EQ(_truncate("", 0, 256), note);
}

struct PictureOnly : PartRecord<PictureOnly> {};  // a part kind without content

TEST(TokenPurse, PartTextAndTokens) {
    using support::Json;
    struct Case {
        PartPtr part;
        std::optional<std::string> text;
    };
    const Json picture = {{"kind", "image-url"}, {"url", "https://x/y.png"}};
    // The text column separates two cases that cost the same: an empty string, where the content
    // yields no text, and no value, where there is no content to read as text. A tool call with
    // null arguments still has the text "{}".
    const Case cases[] = {
        {std::make_shared<ToolReturnPart>("read", "source text", "c1"), "source text"},
        {std::make_shared<ToolReturnPart>("read", Json{{"n", 1}}, "c1"), R"({"n":1})"},
        {std::make_shared<ToolCallPart>("read", Json{{"path", "a.py"}}, "c1"),
         R"({"path":"a.py"})"},
        {std::make_shared<ToolCallPart>("read", nullptr, "c1"), "{}"},
        {std::make_shared<UserPromptPart>(Json{"look at", picture, "this"}), "look at\nthis"},
        {std::make_shared<UserPromptPart>(Json{picture}), ""},
        {std::make_shared<RetryPromptPart>(Json{{{"msg", "bad"}}}), ""},
        {std::make_shared<RetryPromptPart>("try again"), "try again"},
        {std::make_shared<SystemPromptPart>("be brief"), "be brief"},
        {std::make_shared<TextPart>("answer"), "answer"},
        {std::make_shared<TextPart>(Json(42)), std::nullopt},
        {std::make_shared<PictureOnly>(), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_part_text(*c.part), c.text);
        // Missing and empty text both cost the fixed overhead alone. The tokenizer is asked only
        // about real text, so the expectation doesn't depend on how it counts an empty string.
        const std::int64_t expected =
            PART_OVERHEAD_TOKENS + (c.text && !c.text->empty() ? utils::count_tokens(*c.text) : 0);
        EXPECT_EQ(_part_tokens(*c.part), expected) << c.text.value_or("None");
    }

    // Every part of every message kind counts.
    std::vector<PartPtr> request_parts, response_parts;
    std::int64_t sum = 0;
    // Alternating the parts mixes their kinds across the request and the response. The total must
    // then equal the sum of the parts, whichever message carries them.
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        (index % 2 == 0 ? request_parts : response_parts).push_back(cases[index].part);
        sum += _part_tokens(*cases[index].part);
    }
    const auto history = std::make_shared<const MessageList>(
        MessageList{std::make_shared<ModelRequest>(request_parts),
                    std::make_shared<ModelResponse>(response_parts)});
    EXPECT_EQ(estimate_tokens(history), sum);
    EXPECT_EQ(estimate_tokens(*history), sum);
    EXPECT_EQ(estimate_tokens(MessageList{}), 0);
    // A null list pointer counts as an empty history, so it needs no check before the estimate.
    EXPECT_EQ(estimate_tokens(MessagesPtr()), 0);
}

}  // namespace
}  // namespace quillmere::be::token_purse
