// The client side of the MCP server's HTTP transport for tests: the endpoint of a server URL,
// the JSON-RPC answers of a response whether sent as JSON or as an event stream, and a small
// client holding one session, progress notifications kept.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace quillmere::test::mcp_client {

using support::Json;

// What a client accepts from the server.
constexpr const char* BOTH = "application/json, text/event-stream";

struct Endpoint {
    int port = 0;
    std::string path;
};

// Port and path of "http://127.0.0.1:PORT/<32 hex digits>/mcp"; a test failure otherwise.
inline Endpoint endpoint_of(const std::string& url) {
    std::smatch match;
    std::regex pattern(R"(^http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/mcp)$)");
    if (!std::regex_match(url, match, pattern)) {
        ADD_FAILURE() << "unexpected url " << url;
        return {};
    }
    return {std::stoi(match[1]), match[2]};
}

// The messages of an event-stream body.
inline std::vector<Json> sse_messages(const std::string& body) {
    std::vector<Json> messages;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find("\n\n", start);
        std::string event = body.substr(start, end == std::string::npos ? end : end - start);
        std::size_t data = event.find("data: ");
        if (data != std::string::npos) {
            messages.push_back(Json::parse(event.substr(data + 6)));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 2;
    }
    return messages;
}

// One answer, from a JSON or an event-stream response (its last message).
inline Json answer_of(const httplib::Result& res) {
    if (res->get_header_value("Content-Type") == "text/event-stream") {
        auto messages = sse_messages(res->body);
        return messages.empty() ? Json() : messages.back();
    }
    return Json::parse(res->body);
}

}  // namespace quillmere::test::mcp_client

namespace quillmere::test {

using support::Json;

class McpTestClient {
public:
    explicit McpTestClient(const std::string& url) {
        std::smatch match;
        static const std::regex pattern(R"(^http://127\.0\.0\.1:(\d+)(/.*)$)");
        if (!std::regex_match(url, match, pattern)) {
            throw std::runtime_error("unexpected MCP url " + url);
        }
        path_ = match[2];
        client_ = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(match[1]));
        client_->set_read_timeout(std::chrono::seconds(60));
    }

    // initialize, then notifications/initialized; returns the initialize result.
    Json initialize() {
        Json result = request("initialize", {{"protocolVersion", "2025-06-18"},
                                             {"capabilities", Json::object()},
                                             {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
        notify("notifications/initialized");
        return result;
    }

    // The whole JSON-RPC answer (result or error) of one request.
    Json request(const std::string& method, Json params = Json::object(), Json meta = nullptr) {
        if (!meta.is_null()) {
            params["_meta"] = std::move(meta);
        }
        Json message = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
        auto response = post(message.dump());
        if (!response || response->status != 200) {
            throw std::runtime_error("MCP request " + method + " failed");
        }
        if (method == "initialize") {
            session_ = response->get_header_value("Mcp-Session-Id");
        }
        progress.clear();
        if (response->get_header_value("Content-Type") == "text/event-stream") {
            Json answer;
            for (const Json& event : mcp_client::sse_messages(response->body)) {
                if (event.value("method", "") == "notifications/progress") {
                    progress.push_back(event["params"]);
                } else {
                    answer = event;
                }
            }
            return answer;
        }
        return Json::parse(response->body);
    }

    // tools/call; the call's result (content, isError).
    Json call(const std::string& tool, const Json& arguments, Json progress_token = nullptr) {
        Json meta =
            progress_token.is_null() ? Json(nullptr) : Json{{"progressToken", progress_token}};
        return request("tools/call", {{"name", tool}, {"arguments", arguments}}, meta)["result"];
    }

    // tools/call with the answer's body discarded piece by piece as it arrives, never collected
    // (for timing the server alone); the number of body bytes received.
    std::size_t call_discarding(const std::string& tool, const Json& arguments) {
        Json message = {{"jsonrpc", "2.0"},
                        {"id", ++id_},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}};
        httplib::Request req;
        req.method = "POST";
        req.path = path_;
        req.headers = headers();
        req.headers.emplace("Content-Type", "application/json");
        req.body = message.dump();
        std::size_t received = 0;
        req.content_receiver = [&](const char*, std::size_t length, std::uint64_t, std::uint64_t) {
            received += length;
            return true;
        };
        auto response = client_->send(req);
        if (!response || response->status != 200) {
            throw std::runtime_error("MCP tools/call " + tool + " failed");
        }
        return received;
    }

    // The text of a tool result's first content block.
    static std::string text_of(const Json& result) {
        return result["content"][0]["text"].get<std::string>();
    }

    // Progress notifications of the last request.
    std::vector<Json> progress;

private:
    httplib::Headers headers() const {
        httplib::Headers headers{{"Accept", mcp_client::BOTH}};
        if (!session_.empty()) {
            headers.emplace("Mcp-Session-Id", session_);
        }
        return headers;
    }

    httplib::Result post(const std::string& body) {
        return client_->Post(path_.c_str(), headers(), body, "application/json");
    }

    void notify(const std::string& method) {
        post(Json{{"jsonrpc", "2.0"}, {"method", method}}.dump());
    }

    std::unique_ptr<httplib::Client> client_;
    std::string path_;
    std::string session_;
    int id_ = 0;
};

}  // namespace quillmere::test
