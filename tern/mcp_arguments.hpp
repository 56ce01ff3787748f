// The JSON-Schema check of a tool call's arguments in the MCP server: the subset of JSON Schema
// that tool parameters use (type, enum, anyOf/oneOf/allOf, items, properties, required, defaults,
// additionalProperties).
#pragma once

#include <string>
#include <variant>

#include "support/json.hpp"

namespace quillmere::tern::mcp_arguments {

using support::Json;

// One line of JSON as the server writes it to clients and into refusals: UTF-8 as it is, no
// spaces. Text that is not valid UTF-8 (a tool that read a binary file) is sent with replacement
// characters instead of failing the call.
extern const support::DumpOptions WIRE_JSON;
std::string json_text(const Json& value);

// Turns the arguments a client sent into what the tool is called with: JSON-encoded text given
// for a parameter that takes no text is decoded (clients do send lists that way), missing
// arguments with a default get it, and the result is checked against the schema. Returns the
// refusal text instead when the arguments do not fit.
std::variant<Json, std::string> prepare_arguments(Json prepared, const Json& schema);

}  // namespace quillmere::tern::mcp_arguments
