// The JSON-Schema check of a tool call's arguments in the MCP server: the subset of JSON Schema
// that tool parameters use (type, enum, anyOf/oneOf/allOf, items, properties, required, defaults,
// additionalProperties).
#pragma once

#include <string>
#include <variant>

#include "support/json.hpp"

namespace quillmere::tern::mcp_arguments {

using support::Json;

// Turns the arguments a client sent into what the tool is called with: JSON-encoded text given
// for a parameter that takes no text is decoded (clients do send lists that way), missing
// arguments with a default get it, and the result is checked against the schema. Returns the
// refusal text instead when the arguments do not fit.
std::variant<Json, std::string> prepare_arguments(Json prepared, const Json& schema);

}  // namespace quillmere::tern::mcp_arguments
