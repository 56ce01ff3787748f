#include "pydantic_ai/messages.hpp"

namespace quillmere::pydantic_ai::messages {

namespace {

// The framework writes JSON without spaces and keeps non-ASCII characters as they are.
std::string compact_json(const Json& value) {
    return support::dumps(value,
                          {.ensure_ascii = false, .item_separator = ",", .key_separator = ":"});
}

}  // namespace

std::string ToolReturnPart::model_response_str() const {
    if (content.is_string()) {
        return content.get<std::string>();
    }
    return compact_json(content);
}

std::string ToolCallPart::args_as_json_str() const {
    if (args.is_null()) {
        return "{}";
    }
    if (args.is_string()) {
        return args.get<std::string>();
    }
    return compact_json(args);
}

}  // namespace quillmere::pydantic_ai::messages
