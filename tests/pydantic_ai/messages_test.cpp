// The stand-in message records: text forms and copies that keep type and fields.
#include "pydantic_ai/messages.hpp"

#include <gtest/gtest.h>

namespace quillmere::pydantic_ai::messages {
namespace {

TEST(Messages, TextForms) {
    // Text content comes back untouched, while a JSON value is written compactly, with no space
    // after separators and é kept as UTF-8 instead of an escape.
    EXPECT_EQ(ToolReturnPart("read", "plain \u00e9", "c1").model_response_str(), "plain \u00e9");
    EXPECT_EQ(ToolReturnPart("read", Json::parse(R"({"a": [1, "\u00e9"], "b": null})"), "c1")
                  .model_response_str(),
              "{\"a\":[1,\"\u00e9\"],\"b\":null}");
    // Null arguments become `{}`. Arguments given as a string pass through byte for byte, keeping
    // the space after the colon, and a JSON value is serialized without that space.
    EXPECT_EQ(ToolCallPart("read", nullptr, "c1").args_as_json_str(), "{}");
    EXPECT_EQ(ToolCallPart("read", R"({"path": "a"})", "c1").args_as_json_str(),
              R"({"path": "a"})");
    EXPECT_EQ(ToolCallPart("read", Json{{"path", "a"}, {"n", 2}}, "c1").args_as_json_str(),
              R"({"path":"a","n":2})");
}

// A subclass, as a framework user might declare one: copies keep its type and its own field.
struct TimedToolReturn : PartRecord<TimedToolReturn, ToolReturnPart> {
    using PartRecord::PartRecord;
    double seconds = 0;
};

TEST(Messages, ClonesKeepTypeAndEveryField) {
    TimedToolReturn original("read", "text", "c7");
    original.seconds = 1.5;
    const std::shared_ptr<ModelMessagePart> copy = original.clone();
    // The copy is held by its base type, so the cast shows its real type: a copy sliced to
    // ToolReturnPart would give null here and lose `seconds`.
    auto* timed = dynamic_cast<TimedToolReturn*>(copy.get());
    ASSERT_NE(timed, nullptr);
    EXPECT_EQ(timed->seconds, 1.5);
    EXPECT_EQ(timed->tool_name, "read");
    EXPECT_EQ(timed->tool_call_id, "c7");
    EXPECT_EQ(timed->content, "text");
    EXPECT_NE(dynamic_cast<const ToolReturnPart*>(copy.get()), nullptr);
    // The pointer must lead into the copy, since one into the original would let a change to one
    // message show in the other. A tool call has no content field and gives null.
    EXPECT_EQ(copy->content_field(), &timed->content);
    EXPECT_EQ(ToolCallPart("t", nullptr, "c").content_field(), nullptr);

    const auto part = std::make_shared<UserPromptPart>("hi");
    const ModelResponse response({part}, "model-x");
    const std::shared_ptr<ModelMessage> message_copy = response.clone();
    auto* response_copy = dynamic_cast<ModelResponse*>(message_copy.get());
    ASSERT_NE(response_copy, nullptr);
    EXPECT_EQ(response_copy->model_name, "model-x");
    ASSERT_EQ(response_copy->parts.size(), 1u);
    EXPECT_EQ(response_copy->parts[0], part);  // parts are shared, not copied
}

}  // namespace
}  // namespace quillmere::pydantic_ai::messages
