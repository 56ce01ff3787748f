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
    // JSON for programs that read it strictly, as nlohmann's dump with error_handler_t::replace
    // writes it: every ill-formed UTF-8 subpart becomes one U+FFFD (instead of a lone surrogate
    // escape no strict reader takes), floats take nlohmann's form and NaN and infinities are null.
    bool strict_json = false;
};

// json.dumps(value, ...), byte for byte (floats as Python's repr: 1e-05, 1e+16, 2.0; NaN and
// Infinity as Python writes them).
std::string dumps(const Json& value, const DumpOptions& options = {});
// The same text appended to `out`, so that a caller can write it behind a prefix of its own
// without copying it again.
void dump_to(std::string& out, const Json& value, const DumpOptions& options = {});

// The deepest nesting of arrays and objects that loads accepts. Python's reader gives up at about
// the same depth; beyond it, walking or copying a parsed value would risk the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 1000;

struct LoadOptions {
    bool refuse_bom = false;  // a leading U+FEFF is an error (Python's json.loads refuses it)
    // A \uXXXX escape of a lone surrogate is an error ("Lone surrogate \ud800 has no UTF-8 form")
    // instead of reading as U+FFFD, for readers whose texts must stay distinct (ids compared as
    // exact text would otherwise merge).
    bool refuse_lone_surrogates = false;
};

// json.loads(text): key order kept; a repeated key keeps its first place and takes the last
// value; NaN, Infinity and -Infinity accepted. Raises JSONDecodeError, and JSONDepthError (a
// JSONDecodeError) for a document nested deeper than MAX_JSON_DEPTH.
Json loads(std::string_view text, const LoadOptions& options = {});

// repr() and str() of the Python value a JSON document holds: {'error': {'code': 400}},
// [1, None, True, 'it\'s'], 2.0, inf; str() of a text is the text itself. Iterative, so a deeply
// nested document cannot exhaust the stack.
std::string py_repr_json(const Json& value);
std::string py_str(const Json& value);
// bool() of that value: None, False, 0, 0.0, empty texts, lists and mappings are false.
bool py_truth(const Json& value);

// Python's type name of the value a JSON document holds ("NoneType", "bool", "int", "float",
// "str", "list", "dict"), for TypeError texts about ill-typed input.
std::string py_type_name(const Json& value);

// Defaults for get(): null, {}, [] and "".
inline const Json JSON_NULL = nullptr;
inline const Json JSON_EMPTY_OBJECT = Json::object();
inline const Json JSON_EMPTY_LIST = Json::array();
inline const Json JSON_EMPTY_TEXT = "";
inline const Json JSON_ZERO = 0;

// mapping.get(key, default): the member as it is (null included), or `fallback` when missing.
// Reading a member of something that is not a mapping fails as it does in Python (an
// AttributeError naming the value's type).
const Json& json_get(const Json& mapping, std::string_view key, const Json& fallback = JSON_NULL);
// The member `key` of `mapping` when it is a mapping that holds it, else null.
Json* json_member(Json& mapping, std::string_view key);
// The string `value` holds, moved out of it: for a text kept from a document that is about to be
// dropped (an agent's event), where a copy of a large tool output would cost as much as its
// parse. `value` must be a string; it is left empty.
inline std::string take_string(Json& value) {
    return std::move(value.get_ref<std::string&>());
}

// Convenience: the file read as UTF-8 and parsed. Raises OSError, UnicodeDecodeError,
// JSONDecodeError.
Json load_file(const std::string& path, const LoadOptions& options = {});

}  // namespace quillmere::support
