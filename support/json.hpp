// JSON as Python's json module reads and writes it. Documents keep their key order.
#pragma once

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

struct LoadOptions {
    bool refuse_bom = false;  // a leading U+FEFF is an error (Python's json.loads refuses it)
    // A \uXXXX escape of a lone surrogate is an error ("Lone surrogate \ud800 has no UTF-8 form")
    // instead of reading as U+FFFD, for readers whose texts must stay distinct (ids compared as
    // exact text would otherwise merge).
    bool refuse_lone_surrogates = false;
};

// json.loads(text): key order kept; a repeated key keeps its first place and takes the last
// value; NaN, Infinity and -Infinity accepted. Raises JSONDecodeError.
Json loads(std::string_view text, const LoadOptions& options = {});

// Python's type name of the value a JSON document holds ("NoneType", "bool", "int", "float",
// "str", "list", "dict"), for TypeError texts about ill-typed input.
std::string py_type_name(const Json& value);

// repr() of the Python value a JSON value reads as: None, True, 5, 1.5, nan, 'text', [1, 'a'],
// {'k': None}. Raises RuntimeError (Python's RecursionError) past 1000 levels of nesting.
std::string py_repr(const Json& value);
// bool() of it: false for null, false, zero, an empty text, list or object.
bool py_truthy(const Json& value);
// str() of it: a text as it is, anything else as py_repr.
std::string py_str(const Json& value);

// Convenience: the file read as UTF-8 and parsed. Raises OSError, UnicodeDecodeError,
// JSONDecodeError.
Json load_file(const std::string& path, const LoadOptions& options = {});

}  // namespace quillmere::support
