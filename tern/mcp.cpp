#include "tern/mcp.hpp"

#include <httplib.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "support/errors.hpp"
#include "support/json.hpp"
#include "tern/_http_gate.hpp"
#include "tern/_worker_pool.hpp"
#include "tern/mcp_arguments.hpp"

namespace quillmere::tern::mcp {

namespace {

// Newest first; a client asking for anything else is answered with the newest.
constexpr std::array<const char*, 5> SUPPORTED_PROTOCOL_VERSIONS = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"};
constexpr const char* LATEST_PROTOCOL_VERSION = SUPPORTED_PROTOCOL_VERSIONS[0];
// Versions whose transport still accepted a JSON array (a batch) as the body.
constexpr std::array<const char*, 3> BATCH_PROTOCOL_VERSIONS = {"2025-03-26", "2024-11-05",
                                                                "2024-10-07"};
constexpr const char* SERVER_VERSION = "0.1.0";

// Idle streams of long calls get a comment this often, so that clients and anything in between
// do not drop them as dead.
constexpr auto KEEP_ALIVE_INTERVAL = std::chrono::seconds(15);
constexpr std::size_t MAX_BODY_BYTES = 64u << 20;
// A connection is served by one worker until it closes: bounding its requests and its idle time
// hands the worker to the next client while others keep their connections busy.
constexpr std::size_t MAX_REQUESTS_PER_CONNECTION = 100;
constexpr time_t IDLE_CONNECTION_SECONDS = 2;
// More header fields than any client sends is refused before anything is done with them.
constexpr std::size_t MAX_HEADER_FIELDS = 100;
// With the charset parameter the HTTP library leaves answers uncompressed: compressing costs
// more than it saves on loopback.
constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=utf-8";

// JSON-RPC error codes.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;
// Transport-level refusals (no JSON-RPC message to answer), as the reference SDKs send them.
constexpr int TRANSPORT_ERROR = -32000;
constexpr int SESSION_NOT_FOUND = -32001;

// Unguessable identifiers: the endpoint path and the session ids.
std::string random_hex(std::size_t byte_count) {
    std::string bytes(byte_count, '\0');
    std::size_t filled = 0;
    while (filled < byte_count) {
        ssize_t got = ::getrandom(bytes.data() + filled, byte_count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            support::raise_os_error(errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(byte_count * 2);
    for (unsigned char byte : bytes) {
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0x0f];
    }
    return hex;
}

using mcp_arguments::json_text;
using mcp_arguments::WIRE_JSON;

// Bytes of text in a message: close to the length of its JSON when, as with a large tool result,
// text is most of it.
std::size_t text_bytes(const Json& message) {
    std::size_t total = 0;
    std::vector<const Json*> pending{&message};
    while (!pending.empty()) {
        const Json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            total += value->get_ref<const std::string&>().size();
        } else if (value->is_object()) {
            for (const auto& [key, member] : value->items()) {
                total += key.size();
                pending.push_back(&member);
            }
        } else if (value->is_array()) {
            for (const Json& item : *value) {
                pending.push_back(&item);
            }
        }
    }
    return total;
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// "application/json; charset=utf-8" -> "application/json".
std::string media_type(const std::string& header) {
    return lower(trim(header.substr(0, header.find(';'))));
}

bool is_supported_version(const std::string& version) {
    return std::find(SUPPORTED_PROTOCOL_VERSIONS.begin(), SUPPORTED_PROTOCOL_VERSIONS.end(),
                     version) != SUPPORTED_PROTOCOL_VERSIONS.end();
}

bool allows_batches(const std::string& version) {
    return std::find(BATCH_PROTOCOL_VERSIONS.begin(), BATCH_PROTOCOL_VERSIONS.end(), version) !=
           BATCH_PROTOCOL_VERSIONS.end();
}

Json rpc_error(const Json& id, int code, const std::string& message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Member by member, as text_result: the result can hold megabytes of text.
Json rpc_result(const Json& id, Json result) {
    Json message = Json::object();
    message.get_ref<Json::object_t&>().reserve(3);
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["result"] = std::move(result);
    return message;
}

// The message is written once, straight behind the prefix, into room reserved for it. Source
// code escapes many of its bytes (quotes, backslashes, line ends): the room is twice the text, so
// that a large result is never moved to a larger buffer halfway; the pages of the room that the
// text does not reach are never touched, so the spare room costs no memory.
std::string sse_event(const Json& message) {
    constexpr std::string_view PREFIX = "event: message\ndata: ";
    const std::size_t expected = text_bytes(message);
    std::string event;
    event.reserve(PREFIX.size() + 2 * expected + 256);
    event += PREFIX;
    support::dump_to(event, message, WIRE_JSON);
    event += "\n\n";
    return event;
}

// As Response::set_content, but the body is moved in: this library's set_content copies it, and an
// answer can hold megabytes.
void set_body(httplib::Response& res, std::string body, const char* content_type) {
    res.body = std::move(body);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", content_type);
}

void send_transport_error(httplib::Response& res, int status, int code,
                          const std::string& message) {
    res.status = status;
    res.set_content(json_text(rpc_error(nullptr, code, message)), JSON_CONTENT_TYPE);
}

using mcp_arguments::prepare_arguments;

Json tool_listing(const ToolFunction& tool) {
    Json entry = Json::object();
    entry["name"] = tool.name;
    if (tool.title) {
        entry["title"] = *tool.title;
    }
    if (tool.description) {
        entry["description"] = *tool.description;
    }
    // Clients (and the models behind them) expect an object schema with properties.
    Json schema = Json{{"type", "object"}};
    for (const auto& [key, value] : tool.input_schema.items()) {
        schema[key] = value;
    }
    if (!schema.contains("properties")) {
        schema["properties"] = Json::object();
    }
    entry["inputSchema"] = std::move(schema);
    if (!tool.annotations.is_null()) {
        entry["annotations"] = tool.annotations;
    }
    return entry;
}

// Built member by member so that the text (megabytes for some tools) is moved, never copied: a
// brace list copies its values, and an object's members are copied whenever its storage grows
// (their keys are const), so the storage is reserved first.
Json text_result(std::string text, bool is_error) {
    Json block = Json::object();
    block.get_ref<Json::object_t&>().reserve(2);
    block["type"] = "text";
    block["text"] = std::move(text);
    Json content = Json::array();
    content.push_back(std::move(block));
    Json result = Json::object();
    result.get_ref<Json::object_t&>().reserve(2);
    result["content"] = std::move(content);
    result["isError"] = is_error;
    return result;
}

// A whole number as a JSON integer (a heartbeat counts 1, 2, 3), anything else as a number.
Json number_json(double number) {
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e15) {
        return static_cast<std::int64_t>(number);
    }
    return number;
}

bool is_valid_id(const Json& id) {
    return id.is_string() || id.is_number_integer();
}

bool is_valid_progress_token(const Json& token) {
    return token.is_string() || token.is_number_integer();
}

// What one POSTed message is, before anything runs.
bool is_notification(const Json& message) {
    if (!message.is_object() || message.contains("id")) {
        return false;
    }
    auto method = message.find("method");
    return method != message.end() && method->is_string();
}

bool is_client_response(const Json& message) {
    return message.is_object() && !message.contains("method") && message.contains("id") &&
           (message.contains("result") || message.contains("error"));
}

bool is_tool_call(const Json& message) {
    if (!message.is_object() || !message.contains("id")) {
        return false;
    }
    auto method = message.find("method");
    return method != message.end() && method->is_string() && *method == "tools/call";
}

// A request for a method the server does not have. It is answered with method-not-found
// whether or not it names a session: it touches no session state, and clients probe optional
// methods before they have one.
bool is_unknown_method_request(const Json& message) {
    if (!message.is_object() || !message.contains("id")) {
        return false;
    }
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) {
        return false;
    }
    const std::string& name = method->get_ref<const std::string&>();
    return name != "initialize" && name != "ping" && name != "tools/list" && name != "tools/call";
}

}  // namespace

// ---- Context, FastMCP --------------------------------------------------------------------------

Context::Context(std::shared_ptr<void> state_instance, ProgressSink progress_sink)
    : state_instance_(std::move(state_instance)), progress_sink_(std::move(progress_sink)) {}

void Context::report_progress(double progress, std::optional<double> total,
                              const std::optional<std::string>& message) {
    if (progress_sink_) {
        progress_sink_(progress, total, message);
    }
}

FastMCP::FastMCP(std::string name, std::shared_ptr<void> state_instance)
    : name_(std::move(name)), state_instance_(std::move(state_instance)) {}

void FastMCP::add_tool(ToolFunction function) {
    if (function.name.empty()) {
        throw support::ValueError("A tool needs a name");
    }
    if (!function.handler) {
        throw support::ValueError("Tool " + function.name + " has no handler");
    }
    if (!function.input_schema.is_object()) {
        throw support::ValueError("The input schema of tool " + function.name +
                                  " is not a JSON object");
    }
    for (const ToolFunction& tool : tools_) {
        if (tool.name == function.name) {
            return;
        }
    }
    tools_.push_back(std::move(function));
}

Json FastMCP::call_tool(const std::string& name, const Json& arguments, Context& ctx) const {
    for (const ToolFunction& tool : tools_) {
        if (tool.name == name) {
            return tool.handler(arguments, ctx);
        }
    }
    throw support::KeyError("Unknown tool: " + name);
}

// ---- serving ------------------------------------------------------------------------------------

namespace {

// The event stream of one POST that is answered as server-sent events. Progress reports (from
// any thread) and keep-alive comments write to it while the call runs; the sink is valid only
// while the call's content provider runs, so every write checks it under the lock.
struct EventStream {
    std::mutex mutex;
    httplib::DataSink* sink = nullptr;
    bool open = true;

    // Each write becomes one chunk of the chunked response, copied a few times on its way;
    // slices keep those copies small and in cache when a result runs to megabytes.
    static constexpr std::size_t SLICE = 64 * 1024;

    void send(const std::string& data) {
        std::lock_guard lock(mutex);
        for (std::size_t at = 0; sink != nullptr && open && at < data.size(); at += SLICE) {
            open = sink->write(data.data() + at, std::min(SLICE, data.size() - at));
        }
    }
};

// The streams open in this process, each sent a comment every KEEP_ALIVE_INTERVAL by one thread
// for every server: a thread per server meant one more thread started and ended for every module
// of a run, for a write every 15 seconds. The thread starts with the first stream and is never
// stopped (nor is this registry destroyed), so a stream that ends while the process exits still
// finds both; a stream is written only while its call runs (see EventStream).
class KeepAlive {
public:
    void add(const std::shared_ptr<EventStream>& stream) {
        std::lock_guard lock(mutex_);
        const bool was_idle = streams_.empty();
        streams_.insert(stream);
        if (!started_) {
            try {
                std::thread([this] { run(); }).detach();
                started_ = true;
            } catch (const std::system_error&) {
                // No thread now: the next stream tries again; a call meanwhile goes without.
            }
        }
        if (was_idle) {
            wakeup_.notify_one();
        }
    }

    void remove(const std::shared_ptr<EventStream>& stream) {
        std::lock_guard lock(mutex_);
        streams_.erase(stream);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wakeup_.wait(lock, [this] { return !streams_.empty(); });
            // A whole interval, whatever wakes the thread meanwhile.
            wakeup_.wait_for(lock, KEEP_ALIVE_INTERVAL, [] { return false; });
            std::vector<std::shared_ptr<EventStream>> open_streams(streams_.begin(),
                                                                   streams_.end());
            lock.unlock();
            for (const auto& stream : open_streams) {
                stream->send(": keep-alive\n\n");
            }
            open_streams.clear();  // released outside the lock
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wakeup_;
    std::unordered_set<std::shared_ptr<EventStream>> streams_;
    bool started_ = false;
};

KeepAlive& keep_alive() {
    static KeepAlive* const registry = new KeepAlive();
    return *registry;
}

// What the messages of one POST share.
struct PostScope {
    std::string protocol_version;
    bool in_batch = false;
    std::string* new_session_id = nullptr;  // set by a successful initialize
};

}  // namespace

struct MCPServerHandle::Serving {
    std::shared_ptr<FastMCP> server;
    std::string server_id;
    std::string display_name;
    std::string path;  // "/<32 hex digits>/mcp"
    int port = 0;
    _http_gate::GatedServer http;
    std::thread listener;

    std::mutex sessions_mutex;
    std::unordered_map<std::string, std::string> sessions;  // session id -> protocol version

    void configure();
    httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res);
    void handle_post(const httplib::Request& req, const std::string& body_text,
                     httplib::Response& res);
    void handle_delete(const httplib::Request& req, httplib::Response& res);
    std::optional<Json> dispatch(Json& message, PostScope& scope,
                                 const std::shared_ptr<EventStream>& stream);
    Json initialize(const Json& id, const Json& params, PostScope& scope);
    Json call_tool(const Json& id, Json& params, const std::shared_ptr<EventStream>& stream);
};

void MCPServerHandle::Serving::configure() {
    // A delegation call can hold its worker for hours; the shared pool starts another worker
    // rather than let any other call wait behind it.
    http.new_task_queue = [] {
        return new _worker_pool::ServerQueue(_worker_pool::shared_worker_pool());
    };
    http.set_tcp_nodelay(true);  // small SSE events must not wait for delayed acknowledgements
    http.set_keep_alive_max_count(MAX_REQUESTS_PER_CONNECTION);
    http.set_keep_alive_timeout(IDLE_CONNECTION_SECONDS);
    http.set_payload_max_length(MAX_BODY_BYTES);
    http.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return guard(req, res); });
    // The body is read here, under the size cap whatever its framing: the library's own cap
    // leaves a chunked body unbounded.
    http.Post(path, [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& content_reader) {
        std::string body;
        bool too_large = false;
        const bool complete = content_reader([&](const char* data, std::size_t length) {
            if (length > MAX_BODY_BYTES - body.size()) {
                too_large = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
        if (too_large || res.status == 413) {
            send_transport_error(res, 413, TRANSPORT_ERROR, "Payload Too Large");
            return;
        }
        if (!complete) {
            send_transport_error(res, 400, TRANSPORT_ERROR, "Bad Request: incomplete body");
            return;
        }
        handle_post(req, body, res);
    });
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            send_transport_error(res, 500, INTERNAL_ERROR, "Internal error");
        });
}

// Every request passes here first: a foreign Host (DNS rebinding) or Origin (a web page) is
// refused before anything else, then everything but the one endpoint is unknown.
httplib::Server::HandlerResponse MCPServerHandle::Serving::guard(const httplib::Request& req,
                                                                 httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    // Framing a request two ways is how requests are smuggled past what checked them: one Host,
    // one length, and a length or chunks, never both.
    if (req.headers.size() > MAX_HEADER_FIELDS) {
        send_transport_error(res, 431, TRANSPORT_ERROR, "Request Header Fields Too Large");
        return R::Handled;
    }
    if (req.get_header_value_count("Host") > 1 ||
        req.get_header_value_count("Content-Length") > 1 ||
        (req.has_header("Content-Length") && req.has_header("Transfer-Encoding"))) {
        send_transport_error(res, 400, TRANSPORT_ERROR, "Bad Request: conflicting headers");
        return R::Handled;
    }
    const std::string port_text = std::to_string(port);
    std::string host = lower(req.get_header_value("Host"));
    if (host != "127.0.0.1:" + port_text && host != "localhost:" + port_text) {
        send_transport_error(res, 403, TRANSPORT_ERROR, "Forbidden: Host not allowed");
        return R::Handled;
    }
    if (req.has_header("Origin")) {
        std::string origin = lower(req.get_header_value("Origin"));
        if (origin != "http://127.0.0.1:" + port_text &&
            origin != "http://localhost:" + port_text) {
            send_transport_error(res, 403, TRANSPORT_ERROR, "Forbidden: Origin not allowed");
            return R::Handled;
        }
    }
    if (req.path != path) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return R::Handled;
    }
    if (req.method == "POST") {
        return R::Unhandled;
    }
    if (req.method == "DELETE") {
        handle_delete(req, res);
        return R::Handled;
    }
    // GET would open a stream of messages the server starts on its own; it sends none.
    res.set_header("Allow", "POST, DELETE");
    send_transport_error(res, 405, TRANSPORT_ERROR, "Method not allowed.");
    return R::Handled;
}

void MCPServerHandle::Serving::handle_delete(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Mcp-Session-Id")) {
        send_transport_error(res, 400, TRANSPORT_ERROR,
                             "Bad Request: Mcp-Session-Id header is required");
        return;
    }
    std::lock_guard lock(sessions_mutex);
    if (sessions.erase(req.get_header_value("Mcp-Session-Id")) == 0) {
        send_transport_error(res, 404, SESSION_NOT_FOUND, "Session not found");
        return;
    }
    res.status = 200;
}

void MCPServerHandle::Serving::handle_post(const httplib::Request& req,
                                           const std::string& body_text, httplib::Response& res) {
    if (media_type(req.get_header_value("Content-Type")) != "application/json") {
        send_transport_error(res, 415, TRANSPORT_ERROR,
                             "Unsupported Media Type: Content-Type must be application/json");
        return;
    }
    std::string accept = lower(req.get_header_value("Accept"));
    bool accepts_sse = accept.find("text/event-stream") != std::string::npos;
    bool accepts_json = accept.empty() || accept.find("application/json") != std::string::npos ||
                        accept.find("application/*") != std::string::npos ||
                        accept.find("*/*") != std::string::npos;

    // The depth-limited reader: a body nested deeper than any real request is a parse error, not
    // a value that copying or walking could overflow the stack with.
    Json body;
    bool parsed = true;
    try {
        body = support::loads(body_text);
    } catch (const support::ValueError&) {
        parsed = false;
    }
    if (!parsed) {
        res.status = 400;
        res.set_content(json_text(rpc_error(nullptr, PARSE_ERROR, "Parse error")),
                        JSON_CONTENT_TYPE);
        return;
    }
    bool batch = body.is_array();
    if (batch && body.empty()) {
        res.status = 400;
        res.set_content(json_text(rpc_error(nullptr, INVALID_REQUEST, "Invalid Request")),
                        JSON_CONTENT_TYPE);
        return;
    }

    PostScope scope;
    scope.in_batch = batch;
    std::string new_session_id;
    bool initialize_request = !batch && body.is_object() && body.contains("id") &&
                              body.value("method", Json()) == "initialize";
    if (initialize_request) {
        scope.new_session_id = &new_session_id;
    } else if (!batch && is_unknown_method_request(body)) {
        // Answered below by dispatch, without a session.
    } else {
        if (!req.has_header("Mcp-Session-Id")) {
            send_transport_error(res, 400, TRANSPORT_ERROR,
                                 "Bad Request: Mcp-Session-Id header is required");
            return;
        }
        {
            std::lock_guard lock(sessions_mutex);
            auto session = sessions.find(req.get_header_value("Mcp-Session-Id"));
            if (session == sessions.end()) {
                send_transport_error(res, 404, SESSION_NOT_FOUND, "Session not found");
                return;
            }
            scope.protocol_version = session->second;
        }
        if (req.has_header("MCP-Protocol-Version") &&
            !is_supported_version(req.get_header_value("MCP-Protocol-Version"))) {
            send_transport_error(res, 400, TRANSPORT_ERROR,
                                 "Bad Request: Unsupported protocol version: " +
                                     req.get_header_value("MCP-Protocol-Version"));
            return;
        }
        if (batch && !allows_batches(scope.protocol_version)) {
            res.status = 400;
            res.set_content(
                json_text(rpc_error(nullptr, INVALID_REQUEST,
                                    "Invalid Request: batches are not supported by protocol "
                                    "version " +
                                        scope.protocol_version)),
                JSON_CONTENT_TYPE);
            return;
        }
    }

    auto messages =
        std::make_shared<Json>(batch ? std::move(body) : Json::array({std::move(body)}));
    bool needs_answer = std::any_of(messages->begin(), messages->end(), [](const Json& message) {
        return !is_notification(message) && !is_client_response(message);
    });
    if (!needs_answer) {
        for (Json& message : *messages) {
            dispatch(message, scope, nullptr);
        }
        res.status = 202;
        return;
    }
    bool has_tool_call = std::any_of(messages->begin(), messages->end(), is_tool_call);
    // A tool call is answered as a stream, so that progress reaches the client and a call that
    // runs for hours sends its headers at once and keep-alives after (clients time out a response
    // whose headers do not come).
    bool as_events = accepts_sse && (has_tool_call || !accepts_json);
    if (!as_events && !accepts_json) {
        send_transport_error(res, 406, TRANSPORT_ERROR,
                             "Not Acceptable: Client must accept application/json or "
                             "text/event-stream");
        return;
    }

    if (as_events && has_tool_call) {
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream", [this, messages, scope](std::size_t, httplib::DataSink& sink) {
                auto stream = std::make_shared<EventStream>();
                stream->sink = &sink;
                keep_alive().add(stream);
                PostScope call_scope = scope;
                call_scope.new_session_id = nullptr;  // only a lone initialize opens a session
                for (Json& message : *messages) {
                    std::optional<Json> answer;
                    try {
                        answer = dispatch(message, call_scope, stream);
                    } catch (...) {
                        answer = rpc_error(message.is_object() && message.contains("id") &&
                                                   is_valid_id(message["id"])
                                               ? message["id"]
                                               : Json(),
                                           INTERNAL_ERROR, "Internal error");
                    }
                    if (answer) {
                        stream->send(sse_event(*answer));
                    }
                }
                keep_alive().remove(stream);
                {
                    std::lock_guard lock(stream->mutex);
                    stream->sink = nullptr;
                }
                sink.done();
                return true;
            });
        return;
    }

    Json answers = Json::array();
    for (Json& message : *messages) {
        if (std::optional<Json> answer = dispatch(message, scope, nullptr)) {
            answers.push_back(std::move(*answer));
        }
    }
    if (answers.empty()) {
        res.status = 202;
        return;
    }
    if (!new_session_id.empty()) {
        res.set_header("Mcp-Session-Id", new_session_id);
    }
    res.status = 200;
    if (as_events) {
        std::string events;
        for (const Json& answer : answers) {
            events += sse_event(answer);
        }
        res.set_header("Cache-Control", "no-cache");
        set_body(res, std::move(events), "text/event-stream");
    } else {
        set_body(res, json_text(batch ? answers : answers[0]), JSON_CONTENT_TYPE);
    }
}

std::optional<Json> MCPServerHandle::Serving::dispatch(Json& message, PostScope& scope,
                                                       const std::shared_ptr<EventStream>& stream) {
    if (!message.is_object()) {
        return rpc_error(nullptr, INVALID_REQUEST, "Invalid Request");
    }
    if (is_client_response(message)) {
        return std::nullopt;  // the server sends no requests, so no answer is awaited
    }
    if (is_notification(message)) {
        return std::nullopt;  // notifications (initialized, cancelled, ...) need no answer
    }
    auto id_entry = message.find("id");
    Json id = id_entry != message.end() && is_valid_id(*id_entry) ? *id_entry : Json();
    auto method_entry = message.find("method");
    auto jsonrpc = message.find("jsonrpc");
    if (id.is_null() || method_entry == message.end() || !method_entry->is_string() ||
        jsonrpc == message.end() || *jsonrpc != "2.0") {
        return rpc_error(id, INVALID_REQUEST, "Invalid Request");
    }
    const std::string& method = method_entry->get_ref<const std::string&>();
    auto params_entry = message.find("params");
    Json params = Json::object();
    if (params_entry != message.end() && !params_entry->is_null()) {
        if (!params_entry->is_object()) {
            return rpc_error(id, INVALID_PARAMS, "Invalid params: params must be an object");
        }
        params = std::move(*params_entry);  // each message is dispatched once
    }

    if (method == "initialize") {
        if (scope.in_batch || scope.new_session_id == nullptr) {
            return rpc_error(id, INVALID_REQUEST,
                             "Invalid Request: initialize must be sent on its own");
        }
        return initialize(id, params, scope);
    }
    if (method == "ping") {
        return rpc_result(id, Json::object());
    }
    if (method == "tools/list") {
        Json tools = Json::array();
        for (const ToolFunction& tool : server->tools()) {
            tools.push_back(tool_listing(tool));
        }
        return rpc_result(id, Json{{"tools", std::move(tools)}});
    }
    if (method == "tools/call") {
        return call_tool(id, params, stream);
    }
    return rpc_error(id, METHOD_NOT_FOUND, "Method not found");
}

Json MCPServerHandle::Serving::initialize(const Json& id, const Json& params, PostScope& scope) {
    auto requested = params.find("protocolVersion");
    if (requested == params.end() || !requested->is_string()) {
        return rpc_error(id, INVALID_PARAMS, "Invalid params: protocolVersion must be a string");
    }
    std::string version = is_supported_version(requested->get<std::string>())
                              ? requested->get<std::string>()
                              : LATEST_PROTOCOL_VERSION;
    std::string session_id = random_hex(16);
    {
        std::lock_guard lock(sessions_mutex);
        sessions.emplace(session_id, version);
    }
    *scope.new_session_id = session_id;
    scope.protocol_version = version;
    return rpc_result(
        id, Json{{"protocolVersion", version},
                 {"capabilities", {{"tools", {{"listChanged", false}}}}},
                 {"serverInfo",
                  {{"name", server_id}, {"title", display_name}, {"version", SERVER_VERSION}}}});
}

Json MCPServerHandle::Serving::call_tool(const Json& id, Json& params,
                                         const std::shared_ptr<EventStream>& stream) {
    auto name_entry = params.find("name");
    if (name_entry == params.end() || !name_entry->is_string()) {
        return rpc_error(id, INVALID_PARAMS, "Invalid params: name must be a string");
    }
    const std::string& name = name_entry->get_ref<const std::string&>();
    const ToolFunction* tool = nullptr;
    for (const ToolFunction& candidate : server->tools()) {
        if (candidate.name == name) {
            tool = &candidate;
            break;
        }
    }
    if (tool == nullptr) {
        return rpc_error(id, INVALID_PARAMS, "Unknown tool: " + name);
    }
    Json arguments = Json::object();
    auto arguments_entry = params.find("arguments");
    if (arguments_entry != params.end() && !arguments_entry->is_null()) {
        if (!arguments_entry->is_object()) {
            return rpc_error(id, INVALID_PARAMS, "Invalid params: arguments must be an object");
        }
        arguments = std::move(*arguments_entry);
    }

    auto prepared = prepare_arguments(std::move(arguments), tool->input_schema);
    if (auto* refusal = std::get_if<std::string>(&prepared)) {
        // A result, not a protocol error, so that the model reads it and corrects its call.
        return rpc_result(
            id, text_result("Invalid arguments for tool " + name + ": " + *refusal, true));
    }

    Context::ProgressSink sink;
    Json token;
    auto meta = params.find("_meta");
    if (meta != params.end() && meta->is_object()) {
        auto found = meta->find("progressToken");
        if (found != meta->end() && is_valid_progress_token(*found)) {
            token = *found;
        }
    }
    if (stream && !token.is_null()) {
        sink = [stream, token](double progress, std::optional<double> total,
                               const std::optional<std::string>& message) {
            Json notification_params =
                Json{{"progressToken", token}, {"progress", number_json(progress)}};
            if (total) {
                notification_params["total"] = number_json(*total);
            }
            if (message) {
                notification_params["message"] = *message;
            }
            stream->send(sse_event(Json{{"jsonrpc", "2.0"},
                                        {"method", "notifications/progress"},
                                        {"params", std::move(notification_params)}}));
        };
    }
    Context ctx(server->state_instance(), std::move(sink));

    std::string failure;
    try {
        Json value = tool->handler(std::get<Json>(prepared), ctx);
        const bool structured = tool->structured_output.value_or(false);
        // The text is taken from the value unless the value itself is sent again below.
        Json result = text_result(!value.is_string() ? json_text(value)
                                  : structured       ? value.get<std::string>()
                                                     : std::move(value.get_ref<std::string&>()),
                                  false);
        if (structured) {
            result["structuredContent"] =
                value.is_object() ? value : Json{{"result", std::move(value)}};
        }
        return rpc_result(id, std::move(result));
    } catch (const support::PyError& error) {
        failure = error.message();
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    return rpc_result(id, text_result("Error executing tool " + name + ": " + failure, true));
}

// ---- the handle ---------------------------------------------------------------------------------

MCPServerHandle::MCPServerHandle(std::string server_id, std::string display_name,
                                 std::shared_ptr<void> state_instance)
    : server(std::make_shared<FastMCP>(server_id, std::move(state_instance))),
      server_id_(std::move(server_id)),
      display_name_(std::move(display_name)) {}

MCPServerHandle::~MCPServerHandle() {
    stop();
}

void MCPServerHandle::start() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (serving_) {
        return;
    }
    auto serving = std::make_unique<Serving>();
    serving->server = server;
    serving->server_id = server_id_;
    serving->display_name = display_name_;
    serving->path = "/" + random_hex(16) + "/mcp";
    serving->configure();

    int listening_socket = -1;
    serving->http.set_socket_options([&listening_socket](socket_t sock) {
        httplib::default_socket_options(sock);
        listening_socket = sock;
    });
    serving->port = serving->http.bind_to_any_port("127.0.0.1");
    if (serving->port <= 0) {
        throw support::RuntimeError("The MCP server " + server_id_ +
                                    " could not listen on 127.0.0.1");
    }
    // The library listens with a tiny backlog; many clients connecting at once must not wait
    // for retransmitted handshakes.
    if (listening_socket >= 0) {
        ::listen(listening_socket, SOMAXCONN);
    }
    serving->http.set_socket_options(httplib::default_socket_options);
    Serving* raw = serving.get();
    serving->listener = std::thread([raw] { raw->http.listen_after_bind(); });
    // stop() only reaches a server whose accept loop runs, so wait for it.
    while (!serving->http.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    serving_ = std::move(serving);
}

std::string MCPServerHandle::url() const {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (!serving_) {
        return "";
    }
    return "http://127.0.0.1:" + std::to_string(serving_->port) + serving_->path;
}

void MCPServerHandle::stop() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (!serving_) {
        return;
    }
    serving_->http.stop();
    serving_->listener.join();  // returns once every worker has finished its request
    serving_.reset();
}

bool MCPServerHandle::running() const {
    std::lock_guard lifecycle(lifecycle_mutex_);
    return serving_ != nullptr;
}

std::shared_ptr<MCPServerHandle> create_mcp_http_server_bundle(
    const std::string& server_id, const std::string& display_name,
    std::shared_ptr<void> state_instance) {
    return std::make_shared<MCPServerHandle>(server_id, display_name, std::move(state_instance));
}

void register_tool(FastMCP& server, ToolFunction function) {
    server.add_tool(std::move(function));
}

std::shared_ptr<void> get_state_from_context(const Context& ctx) {
    return ctx.state_instance();
}

}  // namespace quillmere::tern::mcp
