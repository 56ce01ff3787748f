/*
 * Turns the marked methods of a tool-kit class into tools on an MCP server and runs them when
 * requests come in. A Marker attaches a ToolInfo to a Method, a ToolKitClass finds methods from
 * the derived class towards its bases, and as_server passes the marked ones through
 * _make_tool_func and to_mcp before registering them. The server is created with the kit as its
 * state, and ToolFunction's call operator takes that kit back out of the request context. Kits of
 * a thread-safe class share one mutex per instance, made in as_server, so their tool calls run one
 * at a time.
 */
#include "tern/toolkit.hpp"

#include <algorithm>
#include <set>

#include "support/errors.hpp"
#include "support/misc.hpp"

namespace quillmere::tern::toolkit {

namespace {

const char* kind_description(ParamKind kind) {
    switch (kind) {
        case ParamKind::POSITIONAL_ONLY:
            return "positional-only";
        case ParamKind::POSITIONAL_OR_KEYWORD:
            return "positional or keyword";
        case ParamKind::VAR_POSITIONAL:
            return "variadic positional";
        case ParamKind::KEYWORD_ONLY:
            return "keyword-only";
        case ParamKind::VAR_KEYWORD:
            return "variadic keyword";
    }
    return "positional or keyword";
}

// The checks a signature makes of its parameter list: kinds in order, names unique.
void validate_parameters(const std::vector<Parameter>& parameters) {
    // Highest kind met so far. The comparison below relies on ParamKind's enumerators being
    // declared in signature order; equal neighbours are accepted, a step back throws ValueError.
    ParamKind top_kind = ParamKind::POSITIONAL_ONLY;
    std::set<std::string> seen;
    for (const auto& parameter : parameters) {
        if (parameter.kind < top_kind) {
            throw support::ValueError(std::string("wrong parameter order: ") +
                                      kind_description(top_kind) + " parameter before " +
                                      kind_description(parameter.kind) + " parameter");
        }
        top_kind = parameter.kind;
        if (!seen.insert(parameter.name).second) {
            throw support::ValueError("duplicate parameter name: '" + parameter.name + "'");
        }
    }
}

// An optional that holds an empty string counts as unset, so both cases take the caller's
// fallback.
bool non_empty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

}  // namespace

// ---- marking ----

Json ToolInfo::to_json() const {
    // All five keys are written whatever was given: an unset optional becomes null rather than a
    // missing key.
    Json data = Json::object();
    data["name"] = name ? Json(*name) : Json(nullptr);
    data["description"] = description ? Json(*description) : Json(nullptr);
    data["title"] = title ? Json(*title) : Json(nullptr);
    data["annotations"] = annotations;
    data["structured_output"] = structured_output ? Json(*structured_output) : Json(nullptr);
    return data;
}

// Works on its own copy of the method and returns it stamped. The stamp is what as_server tests
// for; a method without it is not registered.
Method Marker::operator()(Method method) const {
    method._toolkit_tool_info = info_;
    return method;
}

Marker tool(std::optional<std::string> name, ToolOptions options) {
    return Marker(ToolInfo{
        .name = std::move(name),
        .description = std::move(options.description),
        .title = std::move(options.title),
        .annotations = std::move(options.annotations),
        .structured_output = options.structured_output,
    });
}

// ---- classes ----

ToolKitClass::ToolKitClass(std::string name, const ToolKitClass* base, ClassSettings settings,
                           std::vector<Method> methods)
    : name_(std::move(name)),
      base_(base),
      server_name_(!settings.server_name.empty() ? settings.server_name
                   : base != nullptr             ? base->server_name_
                                                 : ""),
      display_name_(!settings.display_name.empty() ? settings.display_name
                    : base != nullptr              ? base->display_name_
                                                   : ""),
      // A false setting never undoes an inherited true one.
      thread_safe_(settings.thread_safe || (base != nullptr && base->thread_safe_)),
      methods_(std::move(methods)) {}

// The nearest class wins, and within one class the first entry of that name. An entry that is_none
// also ends the search, so a subclass can use one to hide a base tool, which as_server then skips.
// The pointer leads into the class's own methods_.
const Method* ToolKitClass::lookup(const std::string& attribute) const {
    for (const ToolKitClass* klass = this; klass != nullptr; klass = klass->base_) {
        for (const auto& method : klass->methods_) {
            if (method.name == attribute)
                return &method;
        }
    }
    return nullptr;
}

// The set drops names repeated along the base chain and sorts the rest, so tools are registered in
// name order, not in order of declaration.
std::vector<std::string> ToolKitClass::attribute_names() const {
    std::set<std::string> names;  // byte order of UTF-8 is code-point order
    for (const ToolKitClass* klass = this; klass != nullptr; klass = klass->base_) {
        for (const auto& method : klass->methods_)
            names.insert(method.name);
    }
    return {names.begin(), names.end()};
}

// ---- tool functions ----

ToolFunction _make_tool_func(const Method& method, const ToolInfo& info) {
    // Works on a copy, and drops "self" only in first place. For example (self, a, ctx, b) becomes
    // (a, b, ctx), with user_has_ctx true.
    std::vector<Parameter> declared = method.parameters;
    if (!declared.empty() && declared.front().name == "self")
        declared.erase(declared.begin());

    ToolFunction function;
    function.user_has_ctx = std::any_of(declared.begin(), declared.end(),
                                        [](const Parameter& p) { return p.name == "ctx"; });
    for (const auto& parameter : declared) {
        if (parameter.name != "ctx")
            function.parameters.push_back(parameter);
    }
    // Every tool function takes ctx, because the call operator needs it to find the kit;
    // user_has_ctx remembers whether the method itself wants it passed on.
    function.parameters.push_back(
        Parameter{.name = "ctx", .kind = ParamKind::KEYWORD_ONLY, .annotation = Json("Context")});
    // Checked after ctx is appended, so the final signature is what must be valid: a parameter
    // whose kind sorts after KEYWORD_ONLY is refused with ValueError.
    validate_parameters(function.parameters);

    // An empty name or description falls back to the method's own name or doc, while an empty
    // title is kept as given.
    function.name = non_empty(info.name) ? *info.name : method.name;
    function.qualname = function.name;
    function.doc = non_empty(info.description) ? info.description : method.doc;
    function.return_annotation = method.return_annotation;
    for (const auto& parameter : function.parameters) {
        if (!parameter.annotation.is_null())
            function.annotations[parameter.name] = parameter.annotation;
    }
    if (!method.return_annotation.is_null())
        function.annotations["return"] = method.return_annotation;

    function._mcp_tool_info["name"] = function.name;
    function._mcp_tool_info["title"] = info.title ? Json(*info.title) : Json(nullptr);
    function._mcp_tool_info["description"] = function.doc ? Json(*function.doc) : Json(nullptr);
    function._mcp_tool_info["annotations"] = info.annotations;
    function._mcp_tool_info["structured_output"] =
        info.structured_output ? Json(*info.structured_output) : Json(nullptr);
    function.method = method;
    return function;
}

// Tool arguments come as one JSON object, and null means none. Anything else is reported as
// positional arguments: an array of 2 gives "but 2 were given", a lone string counts as 1.
Json ToolFunction::operator()(const Json& kwargs, mcp::Context* ctx) const {
    if (!kwargs.is_null() && !kwargs.is_object()) {
        throw support::TypeError(name + "() takes 0 positional arguments but " +
                                 std::to_string(kwargs.is_array() ? kwargs.size() : 1) +
                                 " were given");
    }
    if (ctx == nullptr)
        throw support::KeyError("'ctx'");
    Json arguments = kwargs.is_null() ? Json::object() : kwargs;
    // A "ctx" sent among the arguments is dropped, so the method can get the context only through
    // passed_ctx.
    arguments.erase("ctx");

    // Holding the shared pointer keeps the kit alive until the call has ended. The cast below is
    // valid only because as_server stored a ToolKit pointer.
    std::shared_ptr<void> state = mcp::get_state_from_context(*ctx);
    if (!state)
        throw support::RuntimeError("the request context carries no tool-kit instance");
    auto& instance = *static_cast<ToolKit*>(state.get());
    mcp::Context* passed_ctx = user_has_ctx ? ctx : nullptr;

    const auto call = [&]() -> Json {
        // The coroutine form is preferred when both are set, and get() blocks until its result is
        // ready, so the lock below covers the whole run.
        if (method.coroutine)
            return method.coroutine(instance, arguments, passed_ctx).get();
        if (method.plain)
            return method.plain(instance, arguments, passed_ctx);
        throw support::TypeError("'NoneType' object is not callable");
    };
    // Null unless as_server ran for a thread-safe class; the call then goes ahead unserialised.
    // The mutex is not recursive, so a method must not call another tool of the same kit through
    // this operator.
    std::shared_ptr<std::mutex> lock = instance._toolkit_lock();
    if (!lock)
        return call();
    // Held from before the method starts until its result (awaited or not) is there or it has
    // failed; the guard releases it on every path.
    std::lock_guard guard(*lock);
    return call();
}

Json ToolFunction::input_schema() const {
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& parameter : parameters) {
        // ctx is supplied by the server and variadic parameters have no single property to
        // describe, so none of them is shown to the client.
        if (parameter.name == "ctx" || parameter.kind == ParamKind::VAR_POSITIONAL ||
            parameter.kind == ParamKind::VAR_KEYWORD) {
            continue;
        }
        // An annotation that is not an object gives an empty schema, which accepts any value.
        Json schema = parameter.annotation.is_object() ? parameter.annotation : Json::object();
        // Having a default, even a null one, makes a parameter optional. With a lacking one and b
        // defaulting to 5, "required" is ["a"] and b's schema gains "default": 5.
        if (parameter.default_value) {
            schema["default"] = *parameter.default_value;
        } else {
            required.push_back(parameter.name);
        }
        properties[parameter.name] = std::move(schema);
    }
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    if (!required.empty())
        schema["required"] = std::move(required);
    return schema;
}

mcp::ToolFunction ToolFunction::to_mcp() const {
    mcp::ToolFunction registered;
    registered.name = name;
    registered.description = doc;
    const Json& title = _mcp_tool_info["title"];
    // Title and structured_output are null when unset; the type tests then leave the registered
    // fields at their initial values.
    if (title.is_string())
        registered.title = title.get<std::string>();
    registered.annotations = _mcp_tool_info["annotations"];
    const Json& structured = _mcp_tool_info["structured_output"];
    if (structured.is_boolean())
        registered.structured_output = structured.get<bool>();
    registered.input_schema = input_schema();
    // The handler owns a copy of this function, since as_server converts a temporary that is gone
    // once registration ends.
    registered.handler = [function = *this](const Json& arguments, mcp::Context& ctx) {
        return function(arguments, &ctx);
    };
    return registered;
}

// ---- the base ----

const ToolKitClass& ToolKit::root_class() {
    // Built on first use, so classes set up during static initialisation can already take it as
    // their base.
    static const ToolKitClass root("ToolKit", nullptr);
    return root;
}

std::shared_ptr<std::mutex> ToolKit::_toolkit_lock() const {
    // as_server may be creating the mutex on another thread, so the pointer is read under
    // lock_creation_. Only the copy is made under that guard, not the tool call.
    std::lock_guard guard(lock_creation_);
    return toolkit_lock_;
}

std::shared_ptr<mcp::MCPServerHandle> ToolKit::as_server(
    const std::optional<std::string>& server_id) {
    const ToolKitClass& klass = toolkit_class();
    std::shared_ptr<ToolKit> self = weak_from_this().lock();
    if (!self) {
        throw support::RuntimeError("as_server needs the tool kit to be held by std::shared_ptr (" +
                                    klass.name() + ")");
    }

    if (klass._thread_safe()) {
        // Done before any tool is registered, so the first call already finds the mutex. An
        // existing one is kept, so several servers of one kit serialise against each other.
        std::lock_guard guard(lock_creation_);
        if (!toolkit_lock_)
            toolkit_lock_ = std::make_shared<std::mutex>();
    }

    std::string id;
    if (server_id && !server_id->empty()) {
        id = *server_id;
    } else {
        const std::string& prefix =
            klass._server_name().empty() ? klass.name() : klass._server_name();
        // Six random hex digits keep apart servers started from the same class, as in
        // "files_3fa9c1" for the prefix "files".
        id = prefix + "_" + support::uuid4_hex().substr(0, 6);
    }
    const std::string display_name = !klass._display_name().empty()  ? klass._display_name()
                                     : !klass._server_name().empty() ? klass._server_name()
                                                                     : klass.name();

    // The void pointer must point at the ToolKit part: tool calls cast it back to ToolKit.
    std::shared_ptr<void> state = std::static_pointer_cast<ToolKit>(self);
    auto handle = mcp::create_mcp_http_server_bundle(id, display_name, state);

    for (const auto& attribute : klass.attribute_names()) {
        const Method* method = klass.lookup(attribute);
        // Skips names whose nearest entry is none or unmarked, even when a base class has a marked
        // method of that name.
        if (method == nullptr || method->is_none() || !method->_toolkit_tool_info)
            continue;
        mcp::register_tool(*handle->server,
                           _make_tool_func(*method, *method->_toolkit_tool_info).to_mcp());
    }
    return handle;
}

}  // namespace quillmere::tern::toolkit
