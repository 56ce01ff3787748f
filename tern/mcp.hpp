// Our layer for the agent library's MCP module: an HTTP MCP server ("streamable HTTP", JSON-RPC
// 2.0 on one endpoint) that offers a tool kit's tools to agent programs. The server binds
// 127.0.0.1 only, serves under a random unguessable path, refuses a foreign Host or Origin, and
// stops with its handle.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace quillmere::tern::mcp {

using support::Json;

// The request context of one tool call.
class Context {
public:
    using ProgressSink = std::function<void(double progress, std::optional<double> total,
                                            const std::optional<std::string>& message)>;

    explicit Context(std::shared_ptr<void> state_instance, ProgressSink progress_sink = {});

    // Sends notifications/progress on the call's event stream when the call carried a progress
    // token; does nothing otherwise.
    void report_progress(double progress, std::optional<double> total = std::nullopt,
                         const std::optional<std::string>& message = std::nullopt);

    const std::shared_ptr<void>& state_instance() const { return state_instance_; }

private:
    std::shared_ptr<void> state_instance_;
    ProgressSink progress_sink_;
};

// One tool as it is registered: what tools/list shows and the function tools/call runs.
struct ToolFunction {
    std::string name;
    std::optional<std::string> description = std::nullopt;
    std::optional<std::string> title = std::nullopt;
    Json annotations = nullptr;  // passed on unchanged (null: none)
    std::optional<bool> structured_output = std::nullopt;
    // JSON schema of the arguments: {"type": "object", "properties": {...}, "required": [...]}.
    Json input_schema = Json::object();
    // Called with the validated arguments (keyword arguments by name; a missing argument whose
    // schema has a "default" is given that default). A text result is sent as one text content;
    // any other JSON value as its JSON text. An exception becomes a tool result with isError and
    // the text "Error executing tool <name>: <message>".
    std::function<Json(const Json& arguments, Context& ctx)> handler;
};

// The server on which tools are registered.
class FastMCP {
public:
    FastMCP(std::string name, std::shared_ptr<void> state_instance);
    const std::string& name() const { return name_; }
    const std::shared_ptr<void>& state_instance() const { return state_instance_; }
    // Registered tools, in registration order. Tools are registered before the server starts.
    const std::vector<ToolFunction>& tools() const { return tools_; }
    // Refuses (ValueError) a tool without a name or handler, or whose schema is not an object;
    // a second tool of the same name is ignored (the first one stays).
    void add_tool(ToolFunction function);
    // Runs a tool in process, as tools/call would (without schema validation); raises what the
    // tool raises, KeyError for an unknown tool.
    Json call_tool(const std::string& name, const Json& arguments, Context& ctx) const;

private:
    std::string name_;
    std::shared_ptr<void> state_instance_;
    std::vector<ToolFunction> tools_;
};

// A server bundle: the server, plus serving it over HTTP.
class MCPServerHandle {
public:
    MCPServerHandle(std::string server_id, std::string display_name,
                    std::shared_ptr<void> state_instance);
    ~MCPServerHandle();  // stops the server
    MCPServerHandle(const MCPServerHandle&) = delete;
    MCPServerHandle& operator=(const MCPServerHandle&) = delete;

    const std::string& server_id() const { return server_id_; }
    const std::string& display_name() const { return display_name_; }

    // Starts serving on 127.0.0.1 and a free port; returns once the server accepts connections.
    void start();
    // "http://127.0.0.1:PORT/<random path>/mcp"; empty when not serving.
    std::string url() const;
    // Stops serving (idempotent); calls still running are answered or dropped.
    void stop();
    bool running() const;

    std::shared_ptr<FastMCP> server;

private:
    struct Serving;
    mutable std::mutex lifecycle_mutex_;  // guards serving_ across start, stop and url
    std::string server_id_;
    std::string display_name_;
    std::unique_ptr<Serving> serving_;
};

std::shared_ptr<MCPServerHandle> create_mcp_http_server_bundle(
    const std::string& server_id, const std::string& display_name,
    std::shared_ptr<void> state_instance);

void register_tool(FastMCP& server, ToolFunction function);

std::shared_ptr<void> get_state_from_context(const Context& ctx);

}  // namespace quillmere::tern::mcp
