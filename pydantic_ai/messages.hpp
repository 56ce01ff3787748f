// Stand-in for the agent framework's message records (pydantic_ai.messages): the requests and
// responses of an agent conversation and their parts, with only the members that the
// context-window budget reads.
//
// Records are immutable once built and shared by pointer: a history is a shared list of shared
// messages whose parts are shared too, so "the same object" is the same pointer. A copy with one
// field changed is made with `clone()`, which keeps the dynamic type and every other field; a
// subclass overrides `clone()` so that copies keep what it adds. Part kinds are told apart by
// class (dynamic_cast), so an instance of a subclass counts as its base.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace quillmere::pydantic_ai::messages {

using support::Json;

// A part of a request or a response.
struct ModelMessagePart {
    virtual ~ModelMessagePart() = default;
    virtual std::shared_ptr<ModelMessagePart> clone() const = 0;
    // The record's `content` field, or null when the kind has none.
    virtual const Json* content_field() const { return nullptr; }

protected:
    ModelMessagePart() = default;
    ModelMessagePart(const ModelMessagePart&) = default;
    ModelMessagePart& operator=(const ModelMessagePart&) = default;
};

using PartPtr = std::shared_ptr<const ModelMessagePart>;

// Gives a record type `clone()`; `Base` is the kind it extends (a subclass of ToolReturnPart is
// `struct MyResult : PartRecord<MyResult, ToolReturnPart>`), whose constructors it keeps.
template <typename Self, typename Base = ModelMessagePart>
struct PartRecord : Base {
    using Base::Base;
    std::shared_ptr<ModelMessagePart> clone() const override {
        return std::make_shared<Self>(static_cast<const Self&>(*this));
    }
};

// A part that carries `content`: a text, or for some kinds a list whose text items are texts and
// whose objects are pictures, files or error details.
template <typename Self>
struct ContentPart : PartRecord<Self> {
    Json content;
    explicit ContentPart(Json content_value = "") : content(std::move(content_value)) {}
    const Json* content_field() const override { return &content; }
};

struct SystemPromptPart : ContentPart<SystemPromptPart> {
    using ContentPart::ContentPart;
};

struct UserPromptPart : ContentPart<UserPromptPart> {
    using ContentPart::ContentPart;
};

// A tool's result, sent back to the model in the next request.
struct ToolReturnPart : ContentPart<ToolReturnPart> {
    std::string tool_name;
    std::string tool_call_id;

    explicit ToolReturnPart(std::string tool_name_value = "", Json content_value = "",
                            std::string tool_call_id_value = "")
        : ContentPart(std::move(content_value)),
          tool_name(std::move(tool_name_value)),
          tool_call_id(std::move(tool_call_id_value)) {}

    // The text sent to the model: a text content as it is, anything else as compact JSON.
    std::string model_response_str() const;
};

// Validation errors (a list of mappings) or a retry request (a text) from a tool or an output
// check.
struct RetryPromptPart : ContentPart<RetryPromptPart> {
    std::string tool_name;
    std::string tool_call_id;

    explicit RetryPromptPart(Json content_value = "", std::string tool_name_value = "",
                             std::string tool_call_id_value = "")
        : ContentPart(std::move(content_value)),
          tool_name(std::move(tool_name_value)),
          tool_call_id(std::move(tool_call_id_value)) {}
};

struct TextPart : ContentPart<TextPart> {
    using ContentPart::ContentPart;
};

// A tool call of the model; `args` is a JSON text, a mapping or null.
struct ToolCallPart : PartRecord<ToolCallPart> {
    std::string tool_name;
    Json args;
    std::string tool_call_id;

    explicit ToolCallPart(std::string tool_name_value = "", Json args_value = nullptr,
                          std::string tool_call_id_value = "")
        : tool_name(std::move(tool_name_value)),
          args(std::move(args_value)),
          tool_call_id(std::move(tool_call_id_value)) {}

    // The arguments as JSON text: a text as it is, null as "{}", a mapping as compact JSON.
    std::string args_as_json_str() const;
};

// One message of a history.
struct ModelMessage {
    std::vector<PartPtr> parts;

    explicit ModelMessage(std::vector<PartPtr> parts_value = {}) : parts(std::move(parts_value)) {}
    virtual ~ModelMessage() = default;
    virtual std::shared_ptr<ModelMessage> clone() const = 0;

protected:
    ModelMessage(const ModelMessage&) = default;
    ModelMessage& operator=(const ModelMessage&) = default;
};

using MessagePtr = std::shared_ptr<const ModelMessage>;
// A history: a shared list of shared messages, or null for none.
using MessageList = std::vector<MessagePtr>;
using MessagesPtr = std::shared_ptr<const MessageList>;

// Gives a message type `clone()`, as PartRecord does for parts.
template <typename Self, typename Base = ModelMessage>
struct MessageRecord : Base {
    using Base::Base;
    std::shared_ptr<ModelMessage> clone() const override {
        return std::make_shared<Self>(static_cast<const Self&>(*this));
    }
};

// What the agent sends to the model: prompts and tool results.
struct ModelRequest : MessageRecord<ModelRequest> {
    using MessageRecord::MessageRecord;
};

// What the model answered: text and tool calls.
struct ModelResponse : MessageRecord<ModelResponse> {
    std::string model_name;

    explicit ModelResponse(std::vector<PartPtr> parts_value = {}, std::string model_name_value = "")
        : MessageRecord(std::move(parts_value)), model_name(std::move(model_name_value)) {}
};

}  // namespace quillmere::pydantic_ai::messages
