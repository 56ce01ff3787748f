// JSON as Python's json module reads and writes it. Documents keep their key order.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::support {

using Json = nlohmann::ordered_json;

struct DumpOptions {
    // None: one line. A number: newlines and that many spaces per level.
    std::optional<int> indent = std::nullopt;
    bool ensure_ascii = true;  // \uXXXX (lower-case, surrogate pairs) for non-ASCII
    bool sort_keys = false;
    // Python's defaults: (", ", ": ") on one line, ("," , ": ") with an indent.
    std::optional<std::string> item_separator = std::nullopt;
    std::optional<std::string> key_separator = std::nullopt;
};

// json.dumps(value, ...), byte for byte (floats as Python's repr: 1e-05, 1e+16, 2.0; NaN and
// Infinity as Python writes them).
std::string dumps(const Json& value, const DumpOptions& options = {});

// The deepest nesting of arrays and objects that loads accepts. Python's reader gives up at about
// the same depth; beyond it, walking or copying a parsed value would risk the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 1000;

struct LoadOptions {
    bool refuse_bom = false;  // a leading U+FEFF is an error (Python's json.loads refuses it)
};

// json.loads(text): key order kept; a repeated key keeps its first place and takes the last
// value; NaN, Infinity and -Infinity accepted. Raises JSONDecodeError, and JSONDepthError (a
// JSONDecodeError) for a document nested deeper than MAX_JSON_DEPTH.
Json loads(std::string_view text, const LoadOptions& options = {});

// Python's type name of the value a JSON document holds ("NoneType", "bool", "int", "float",
// "str", "list", "dict"), for TypeError texts about ill-typed input.
std::string py_type_name(const Json& value);

// Convenience: the file read as UTF-8 and parsed. Raises OSError, UnicodeDecodeError,
// JSONDecodeError.
Json load_file(const std::string& path, const LoadOptions& options = {});

}  // namespace quillmere::support
