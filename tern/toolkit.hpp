// Tool kits: a class offers some of its methods to an agent as the tools of an MCP tool server.
//
// C++ has no decorators or signature introspection, so a tool kit declares its class once, as a
// ToolKitClass: its name, its base class, its settings (server_name, display_name, thread_safe)
// and its methods, each with its parameter list and handler; `tool(...)` marks the methods that
// become tools. as_server() then walks the class's methods (inherited ones included) in ascending
// order of their names and registers one tool function per marked method.
//
//   class NotesKit : public toolkit::ToolKit {
//   public:
//       const toolkit::ToolKitClass& toolkit_class() const override { return klass(); }
//       static const toolkit::ToolKitClass& klass() {
//           static const toolkit::ToolKitClass k(
//               "NotesKit", &toolkit::ToolKit::root_class(), {.server_name = "notes"},
//               {toolkit::tool("add_note", {.description = "Store a note."})(toolkit::Method{
//                   .name = "add_note",
//                   .parameters = {{.name = "self"}, {.name = "text",
//                                   .annotation = {{"type", "string"}}}},
//                   .plain = toolkit::handler<NotesKit>([](NotesKit& kit, const Json& args,
//                                                         mcp::Context*) { ... }),
//               })});
//           return k;
//       }
//   };
//
// Instances are held by std::shared_ptr: the server finds the instance through the request
// context of every call.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "tern/mcp.hpp"

namespace quillmere::tern::toolkit {

using support::Json;

class ToolKit;

// ---- marking ----

// The marker record `_toolkit_tool_info`: the values given to `tool`, none for those not given.
struct ToolInfo {
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> description = std::nullopt;
    std::optional<std::string> title = std::nullopt;
    Json annotations = nullptr;  // passed on unchanged (null: none)
    std::optional<bool> structured_output = std::nullopt;

    // {"name", "description", "title", "annotations", "structured_output"}, in this order.
    Json to_json() const;
};

// The keyword-only options of `tool`.
struct ToolOptions {
    std::optional<std::string> description = std::nullopt;
    std::optional<std::string> title = std::nullopt;
    Json annotations = nullptr;
    std::optional<bool> structured_output = std::nullopt;
};

// ---- methods ----

// Parameter kinds, in the order a parameter list must keep them.
enum class ParamKind {
    POSITIONAL_ONLY,
    POSITIONAL_OR_KEYWORD,
    VAR_POSITIONAL,
    KEYWORD_ONLY,
    VAR_KEYWORD,
};

struct Parameter {
    std::string name = "";
    ParamKind kind = ParamKind::POSITIONAL_OR_KEYWORD;
    std::optional<Json> default_value = std::nullopt;  // none: required
    // The parameter's type as a JSON schema ({"type": "string"}), or the text "Context" for a
    // request context; null: not annotated (offered with an empty schema).
    Json annotation = nullptr;

    friend bool operator==(const Parameter&, const Parameter&) = default;
};

// A plain method: called with the instance, the keyword arguments (an object, without "ctx") and
// the request context (null unless the method declares a parameter named ctx).
using PlainHandler = std::function<Json(ToolKit& self, const Json& kwargs, mcp::Context* ctx)>;
// A coroutine method: the same, answering with a future that the tool call awaits.
using CoroutineHandler =
    std::function<std::future<Json>(ToolKit& self, const Json& kwargs, mcp::Context* ctx)>;

// One attribute of a tool-kit class. A Method without a handler stands for an attribute that is
// none (a subclass can hide an inherited method that way).
struct Method {
    std::string name = "";
    std::optional<std::string> doc = std::nullopt;
    // The parameter list as declared; a first parameter named "self" is the instance.
    std::vector<Parameter> parameters = {};
    Json return_annotation = nullptr;  // null: none
    PlainHandler plain = {};
    CoroutineHandler coroutine = {};
    // The marker record, set by `tool`; none for an unmarked method.
    std::optional<ToolInfo> _toolkit_tool_info = std::nullopt;

    bool is_none() const { return !plain && !coroutine; }
    bool is_coroutine() const { return static_cast<bool>(coroutine); }
};

// The marking function `tool` returns: stores a new marker record on the method and returns the
// method otherwise unchanged.
class Marker {
public:
    explicit Marker(ToolInfo info) : info_(std::move(info)) {}
    Method operator()(Method method) const;
    const ToolInfo& info() const { return info_; }

private:
    ToolInfo info_;
};

// tool(name=None, *, description=None, title=None, annotations=None, structured_output=None).
Marker tool(std::optional<std::string> name = std::nullopt, ToolOptions options = {});

// Handlers written against the derived class.
template <class Kit, class Function>
PlainHandler handler(Function function) {
    return [function](ToolKit& self, const Json& kwargs, mcp::Context* ctx) -> Json {
        return function(static_cast<Kit&>(self), kwargs, ctx);
    };
}
template <class Kit, class Function>
CoroutineHandler coroutine_handler(Function function) {
    return [function](ToolKit& self, const Json& kwargs, mcp::Context* ctx) -> std::future<Json> {
        return function(static_cast<Kit&>(self), kwargs, ctx);
    };
}

// ---- classes ----

// Class settings given when a subclass is declared.
struct ClassSettings {
    std::string server_name = "";
    std::string display_name = "";
    bool thread_safe = false;
};

// A tool-kit class: name, base, resolved settings and its own methods. The settings are resolved
// once, when the class is created: a non-empty server_name / display_name replaces the inherited
// one; thread_safe true makes the class thread-safe, false keeps what it inherits.
class ToolKitClass {
public:
    // `base` is null only for the root class ToolKit.
    ToolKitClass(std::string name, const ToolKitClass* base, ClassSettings settings = {},
                 std::vector<Method> methods = {});

    const std::string& name() const { return name_; }
    const ToolKitClass* base() const { return base_; }
    const std::string& _server_name() const { return server_name_; }
    const std::string& _display_name() const { return display_name_; }
    bool _thread_safe() const { return thread_safe_; }
    const std::vector<Method>& own_methods() const { return methods_; }

    // Attribute lookup through the class and its bases (the nearest declaration wins); null when
    // no class declares the name.
    const Method* lookup(const std::string& attribute) const;
    // Names of all attributes, own and inherited, in ascending order.
    std::vector<std::string> attribute_names() const;

private:
    std::string name_;
    const ToolKitClass* base_;
    std::string server_name_;
    std::string display_name_;
    bool thread_safe_;
    std::vector<Method> methods_;
};

// ---- tool functions ----

// The free function the MCP server registers for one marked method.
struct ToolFunction {
    std::string name;
    std::string qualname;
    std::optional<std::string> doc;
    // The tool parameter list: the method's without self and ctx, then keyword-only `ctx`
    // annotated "Context".
    std::vector<Parameter> parameters;
    Json return_annotation = nullptr;
    // Parameter name -> annotation for annotated parameters in order (ending with "ctx":
    // "Context"), then "return" when the method has a return annotation.
    Json annotations = Json::object();
    // {"name", "title", "description", "annotations", "structured_output"}.
    Json _mcp_tool_info = Json::object();
    Method method;
    bool user_has_ctx = false;

    // One tool call: keyword arguments only (an object; anything else is a positional call and
    // raises TypeError); `ctx` missing raises KeyError 'ctx'. Finds the instance through the
    // context, holds its lock (thread-safe kits) for the whole call, and returns the method's
    // result unchanged.
    Json operator()(const Json& kwargs, mcp::Context* ctx) const;

    // JSON schema of the arguments the agent gives (the tool parameters without ctx).
    Json input_schema() const;
    // The registration record for tern::mcp.
    mcp::ToolFunction to_mcp() const;
};

// Builds the tool function of one marked method. ValueError "wrong parameter order: ..." when
// the parameters do not form a valid order once ctx is appended.
ToolFunction _make_tool_func(const Method& method, const ToolInfo& info);

// ---- the base ----

class ToolKit : public std::enable_shared_from_this<ToolKit> {
public:
    virtual ~ToolKit() = default;

    // The class of this instance (override in every subclass).
    virtual const ToolKitClass& toolkit_class() const { return root_class(); }
    // The class ToolKit itself: name "ToolKit", empty settings, no methods.
    static const ToolKitClass& root_class();

    // Builds a server handle with every marked method registered (nothing is started). The
    // instance must be held by std::shared_ptr (RuntimeError otherwise).
    std::shared_ptr<mcp::MCPServerHandle> as_server(
        const std::optional<std::string>& server_id = std::nullopt);

    // The instance lock: none until the first as_server of a thread-safe class.
    std::shared_ptr<std::mutex> _toolkit_lock() const;

private:
    mutable std::mutex lock_creation_;
    std::shared_ptr<std::mutex> toolkit_lock_;
};

}  // namespace quillmere::tern::toolkit
