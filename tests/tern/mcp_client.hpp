// Client side of the MCP server's HTTP transport, for tests: the endpoint of a server URL and
// the JSON-RPC answers of a response, whether sent as JSON or as an event stream.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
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
