// Trimming a history to a budget. Sizes come from count_tokens itself, so the cases hold for any
// tokenizer: a text is grown until it counts the wanted number of tokens.
#include <gtest/gtest.h>

#include "src/be/token_purse.hpp"
#include "src/be/utils.hpp"
#include "support/text.hpp"

namespace quillmere::be::token_purse {
namespace {

using namespace messages;
using support::Json;

// A text of exactly `tokens` tokens (words, then single signs for the last few).
std::string text_of(std::int64_t tokens, std::string_view word = "ab ") {
    auto words = [&](std::int64_t count) {
        std::string text;
        for (std::int64_t index = 0; index < count; ++index) {
            text += word;
        }
        return text;
    };
    std::int64_t low = 0, high = 1;
    while (utils::count_tokens(words(high)) <= tokens) {
        high *= 2;
    }
    while (high - low > 1) {
        const std::int64_t middle = (low + high) / 2;
        (utils::count_tokens(words(middle)) <= tokens ? low : high) = middle;
    }
    std::string text = words(low);
    while (utils::count_tokens(text) < tokens) {
        text += '!';
    }
    EXPECT_EQ(utils::count_tokens(text), tokens);
    return text;
}

// Sizes as fit_messages counts them: the text plus PART_OVERHEAD_TOKENS.
std::string text_of_size(std::int64_t size) {
    return text_of(size - PART_OVERHEAD_TOKENS);
}

std::shared_ptr<ToolReturnPart> tool_result(std::int64_t size, std::string id = "call-1") {
    return std::make_shared<ToolReturnPart>("read_code_components", text_of_size(size), id);
}

std::shared_ptr<UserPromptPart> prompt(std::int64_t size) {
    return std::make_shared<UserPromptPart>(text_of_size(size));
}

MessagePtr request(std::vector<PartPtr> parts) {
    return std::make_shared<ModelRequest>(std::move(parts));
}

MessagesPtr history(std::vector<MessagePtr> messages) {
    return std::make_shared<const MessageList>(std::move(messages));
}

std::int64_t note_tokens() {
    return _part_tokens(ToolReturnPart("", std::string(ELIDED_TOOL_RESULT), ""));
}

const Json& content_of(const MessagesPtr& result, std::size_t message, std::size_t part) {
    return *result->at(message)->parts.at(part)->content_field();
}

TEST(FitMessages, SameListWhenNothingToDo) {
    const MessagesPtr small = history({request({prompt(50)})});
    EXPECT_EQ(fit_messages(small, 0), small);
    EXPECT_EQ(fit_messages(small, -5), small);
    EXPECT_EQ(fit_messages(small, 50), small);  // at the budget
    EXPECT_EQ(fit_messages(MessagesPtr(), 100), nullptr);
    const MessagesPtr empty = history({});
    EXPECT_EQ(fit_messages(empty, 100), empty);
    // Over the budget, but nothing can be shortened: system prompts, the model's text and tool
    // calls, list contents, and a tool result in the last message whose content is no text.
    const MessagesPtr fixed = history({
        request({std::make_shared<SystemPromptPart>(text_of(2000)),
                 std::make_shared<UserPromptPart>(Json{text_of(2000)})}),
        std::make_shared<ModelResponse>(
            std::vector<PartPtr>{std::make_shared<TextPart>(text_of(2000)),
                                 std::make_shared<ToolCallPart>("read", text_of(2000), "c1")}),
        request({std::make_shared<ToolReturnPart>("read", Json{{"rows", text_of(2000)}}, "c1")}),
    });
    EXPECT_EQ(fit_messages(fixed, 500), fixed);
}

TEST(FitMessages, ElidesOldestToolResultKeepingNameIdAndOtherMessages) {
    const auto big = std::make_shared<ToolReturnPart>("read_code_components", text_of(5000), "c9");
    const MessagePtr first = request({big});
    const MessagePtr second = request({prompt(60)});
    const MessagesPtr original = history({first, second});
    const std::string big_text = big->content.get<std::string>();

    const MessagesPtr result = fit_messages(original, 60 + note_tokens());
    ASSERT_NE(result, original);
    ASSERT_EQ(result->size(), 2u);
    EXPECT_NE(result->at(0), first);
    EXPECT_EQ(result->at(1), second);
    const auto* elided = dynamic_cast<const ToolReturnPart*>(result->at(0)->parts.at(0).get());
    ASSERT_NE(elided, nullptr);
    EXPECT_EQ(elided->content, ELIDED_TOOL_RESULT);
    EXPECT_EQ(elided->tool_name, "read_code_components");
    EXPECT_EQ(elided->tool_call_id, "c9");
    EXPECT_NE(dynamic_cast<const ModelRequest*>(result->at(0).get()), nullptr);
    EXPECT_EQ(estimate_tokens(result), 60 + note_tokens());
    // Nothing changed in place.
    EXPECT_EQ(original->at(0), first);
    EXPECT_EQ(first->parts.at(0), big);
    EXPECT_EQ(big->content, big_text);

    // Whatever its content's kind, an older tool result is elided.
    const MessagesPtr structured = history(
        {request({std::make_shared<ToolReturnPart>("read", Json{{"rows", text_of(3000)}}, "c")}),
         second});
    EXPECT_EQ(content_of(fit_messages(structured, 100), 0, 0), ELIDED_TOOL_RESULT);
}

TEST(FitMessages, ElisionThresholdIsAbove200) {
    for (const std::int64_t size : {200, 201}) {
        const MessagesPtr original = history({request({tool_result(size)}), request({prompt(20)})});
        const MessagesPtr result = fit_messages(original, size + 20 - 1);
        if (size == 200) {
            EXPECT_EQ(result, original);
        } else {
            ASSERT_NE(result, original);
            EXPECT_EQ(content_of(result, 0, 0), ELIDED_TOOL_RESULT);
        }
    }
}

TEST(FitMessages, ElisionStopsMidMessageAndSkipsResponsesAndTheLastMessage) {
    const auto a = tool_result(1000, "a"), b = tool_result(1000, "b"), c = tool_result(1000, "c");
    const auto in_response = std::make_shared<ToolReturnPart>("read", text_of(1000), "r");
    const MessagePtr response = std::make_shared<ModelResponse>(std::vector<PartPtr>{in_response});
    const auto last = tool_result(3000, "last");
    const MessagesPtr original = history({response, request({a, b, c}), request({last})});
    const std::int64_t total = estimate_tokens(original);

    // Eliding `a` alone is enough: `b` and `c` stay whole, the response is no request.
    const MessagesPtr result = fit_messages(original, total - 1000 + note_tokens());
    ASSERT_NE(result, original);
    EXPECT_EQ(result->at(0), response);
    EXPECT_EQ(content_of(result, 1, 0), ELIDED_TOOL_RESULT);
    EXPECT_EQ(result->at(1)->parts.at(1), b);
    EXPECT_EQ(result->at(1)->parts.at(2), c);
    EXPECT_EQ(result->at(2), original->at(2));

    // With a budget that only the last tool result could meet, it is truncated, never elided.
    const MessagesPtr tight = fit_messages(original, 2000);
    const std::string& cut = content_of(tight, 2, 0).get_ref<const std::string&>();
    EXPECT_TRUE(cut.ends_with(TRUNCATED_NOTE));
    EXPECT_TRUE(last->content.get<std::string>().starts_with(
        cut.substr(0, cut.size() - TRUNCATED_NOTE.size())));
    for (std::size_t part = 0; part < 3; ++part) {
        EXPECT_EQ(content_of(tight, 1, part), ELIDED_TOOL_RESULT);
    }
    EXPECT_EQ(tight->at(0), response);
}

TEST(FitMessages, TruncationCutsTheExcessFromTheLargestPart) {
    const auto big = prompt(3000);
    const auto other = prompt(1000);
    const MessagesPtr original = history({request({big}), request({other})});
    const std::int64_t budget = 3000;
    const MessagesPtr result = fit_messages(original, budget);
    ASSERT_NE(result, original);
    EXPECT_EQ(result->at(1), original->at(1));
    const std::int64_t size = _part_tokens(*result->at(0)->parts.at(0));
    // Kept share of characters = kept share of tokens: the cut part is close to its target.
    EXPECT_LT(size, 3000 - 900);
    EXPECT_GE(size, budget - 1000 - 50);
}

TEST(FitMessages, TruncationCandidatesStartAt265) {
    // A part of 264 is never touched; one of 265 is tried, and its copy grows by the note, so
    // trimming ends with the same list.
    for (const std::int64_t size : {264, 265}) {
        const MessagesPtr original = history({request({prompt(size)})});
        EXPECT_EQ(fit_messages(original, size - 3), original) << size;
    }
    // Truncation of a part of 265 that does shrink: a part whose cut-off end is token-dense.
    const std::int64_t note = utils::count_tokens(TRUNCATED_NOTE);
    std::string dense_tail = text_of(note + 20, "# ");
    std::string text = std::string(static_cast<std::size_t>(257 * (note + 40)), ' ');
    while (utils::count_tokens(text + dense_tail) < 257) {
        text += "ab ";
    }
    text += dense_tail;
    ASSERT_EQ(utils::count_tokens(text), 257) << "tokenizer does not allow this shape";
    const MessagesPtr original =
        history({request({std::make_shared<UserPromptPart>(text)}), request({prompt(20)})});
    const MessagesPtr result = fit_messages(original, 265 + 20 - 1);
    ASSERT_NE(result, original);
    EXPECT_LT(_part_tokens(*result->at(0)->parts.at(0)), 265);
}

TEST(FitMessages, TiesGoToTheLaterMessageThenTheLaterPart) {
    const auto early = prompt(2000), late = prompt(2000);
    const MessagesPtr across = history({request({early}), request({late}), request({prompt(10)})});
    const MessagesPtr result = fit_messages(across, estimate_tokens(across) - 500);
    ASSERT_NE(result, across);
    EXPECT_EQ(result->at(0), across->at(0));
    EXPECT_NE(result->at(1)->parts.at(0), late);

    const auto left = prompt(2000), right = prompt(2000);
    const MessagesPtr within = history({request({left, right}), request({prompt(10)})});
    const MessagesPtr within_result = fit_messages(within, estimate_tokens(within) - 500);
    ASSERT_NE(within_result, within);
    EXPECT_EQ(within_result->at(0)->parts.at(0), left);
    EXPECT_NE(within_result->at(0)->parts.at(1), right);
}

TEST(FitMessages, ListContentIsCountedButNeverTruncated) {
    const Json picture = {{"kind", "image-url"}, {"url", "https://x/y.png"}};
    const std::string first = text_of(1000), second = text_of(500);
    const auto mixed = std::make_shared<UserPromptPart>(Json{first, picture, second});
    EXPECT_EQ(_part_tokens(*mixed),
              PART_OVERHEAD_TOKENS + utils::count_tokens(first + "\n" + second));
    const MessagesPtr original = history({request({mixed})});
    EXPECT_EQ(fit_messages(original, 300), original);
}

TEST(FitMessages, NonShrinkingTruncationIsWithdrawn) {
    // The first message changes (its tool result is elided); the prompt beside it is then tried
    // for the last few tokens, grows by the note, and must go out unchanged.
    const auto result_part = tool_result(300, "t");
    const auto user = prompt(300);
    const MessagePtr first = request({result_part, user});
    const MessagesPtr original = history({first, request({prompt(20)})});
    const std::int64_t after_elision = estimate_tokens(original) - 300 + note_tokens();
    const MessagesPtr result = fit_messages(original, after_elision - 3);
    ASSERT_NE(result, original);
    EXPECT_EQ(content_of(result, 0, 0), ELIDED_TOOL_RESULT);
    EXPECT_EQ(result->at(0)->parts.at(1), user);
    EXPECT_EQ(estimate_tokens(result), after_elision);
}

// A framework user's own tool result kind: trimming copies keep its type and fields.
struct TimedToolReturn : PartRecord<TimedToolReturn, ToolReturnPart> {
    using PartRecord::PartRecord;
    double seconds = 0;
};

TEST(FitMessages, CopiesKeepSubclassesAndTheirFields) {
    auto timed = std::make_shared<TimedToolReturn>("read", text_of(3000), "c1");
    timed->seconds = 2.5;
    const MessagesPtr original = history({request({timed}), request({prompt(20)})});
    const MessagesPtr result = fit_messages(original, 100);
    const auto* copy = dynamic_cast<const TimedToolReturn*>(result->at(0)->parts.at(0).get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->seconds, 2.5);
    EXPECT_EQ(copy->content, ELIDED_TOOL_RESULT);
}

}  // namespace
}  // namespace quillmere::be::token_purse
