/*
 * Runs an MCP server over real loopback HTTP and checks what its clients get back. A fixture
 * builds one server per test with eight small tools, starts it, reads port and path from its URL
 * and sends JSON-RPC messages there, most of them under a session id that an initialize request
 * returned first. One shared Kit is both the server's state and the test's handle on it, so a test
 * thread can signal a tool call that is still running. Requests that an HTTP client library would
 * not send go over plain sockets instead. The last two tests build their servers themselves, to
 * check starting and stopping and calls made without HTTP.
 */
#include "tern/mcp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/errors.hpp"
#include "tests/mcp_client.hpp"

namespace {

using quillmere::support::Json;
namespace mcp = quillmere::tern::mcp;
using namespace quillmere::test::mcp_client;

// A safety bound for waits between threads of a test, so that a fault fails instead of hanging.
constexpr auto PATIENCE = std::chrono::seconds(30);

// State shared by the test thread and the tool handlers, which run on the server's threads. The
// mutex guards waiting and open; progress_seen is outside it, so a test replaces the promise only
// while no progress call is running.
struct Kit {
    std::string label = "the kit";
    // A gate that blocked tool calls wait on.
    std::mutex mutex;
    std::condition_variable changed;
    // Calls that have entered the gate so far. It is never counted down, so once the wanted number
    // is reached the condition stays true for waiters that wake late.
    int waiting = 0;
    bool open = false;
    // Good for one progress call: a promise hands out its future once and takes a value once, so a
    // test puts a new promise here before each further call.
    std::promise<void> progress_seen;
};

// Both parts are plain JSON. The nested braces at the callers become objects because nlohmann
// reads a list of pairs that start with a string as an object: {{"text", {{"type", "string"}}}} is
// {"text": {"type": "string"}}. A list of names needs Json::array, as braces could be read as a
// pair.
Json properties_schema(Json properties, Json required) {
    return Json{{"type", "object"}, {"properties", properties}, {"required", required}};
}

// Builds the server but does not start it, so that a test can also look at the state before
// start(). The order of registration matters: the tools/list test compares the names in this order
// and picks tools by index.
std::shared_ptr<mcp::MCPServerHandle> make_server(const std::shared_ptr<Kit>& kit) {
    auto handle = mcp::create_mcp_http_server_bundle("kit_abc123", "The Kit", kit);
    auto& server = *handle->server;
    // The state comes back without its type, and the cast does not check it, so this works only on
    // a server that was created with a Kit. The result shares ownership of the kit for as long as
    // the handler uses it.
    auto kit_of = [](mcp::Context& ctx) {
        return std::static_pointer_cast<Kit>(mcp::get_state_from_context(ctx));
    };
    mcp::register_tool(
        server,
        {.name = "echo",
         .description = "Echo the text.",
         .title = "Echo",
         .annotations = Json{{"readOnlyHint", true}},
         .input_schema = properties_schema({{"text", {{"type", "string"}}}}, Json::array({"text"})),
         .handler = [](const Json& args, mcp::Context&) { return args["text"]; }});
    // The default of start shows that missing arguments are filled in from the schema before the
    // handler runs: values [1, 2] alone gives 100 + 1 + 2 = 103.
    mcp::register_tool(server,
                       {.name = "sum",
                        .description = "Sum whole numbers.",
                        .input_schema = properties_schema(
                            {{"values", {{"type", "array"}, {"items", {{"type", "integer"}}}}},
                             {"start", {{"type", "integer"}, {"default", 100}}}},
                            Json::array({"values"})),
                        .handler = [](const Json& args, mcp::Context&) {
                            // Reads start without looking whether it is there; on a const Json a
                            // missing key is not allowed, so the handler depends on the default
                            // having been filled in.
                            long total = args["start"].get<long>();
                            for (const Json& value : args["values"]) {
                                total += value.get<long>();
                            }
                            return Json{{"total", total}};
                        }});
    // Answers the JSON type that reached the handler, which makes visible whether an argument sent
    // as text was decoded on the way. The schema takes an array, a string or null, and a call
    // without the argument arrives as null.
    mcp::register_tool(
        server, {.name = "describe",
                 .input_schema = properties_schema(
                     {{"value",
                       {{"anyOf", Json::array({Json{{"type", "array"}}, Json{{"type", "string"}},
                                               Json{{"type", "null"}}})},
                        {"default", nullptr}}}},
                     Json::array()),
                 .handler = [](const Json& args, mcp::Context&) {
                     return Json(args["value"].type_name());
                 }});
    // Registered with an empty schema and no description, so it also serves as the bare case in
    // the tools/list test.
    mcp::register_tool(server, {.name = "fail",
                                .input_schema = Json::object(),
                                .handler = [](const Json&, mcp::Context&) -> Json {
                                    // The exception does not break the request: the caller gets a
                                    // tool result with isError set and the text "Error executing
                                    // tool fail: boom".
                                    throw quillmere::support::ValueError("boom");
                                }});
    // With structured_output the answer carries the value twice, as text and under
    // structuredContent as {"result": "the kit"}.
    mcp::register_tool(server, {.name = "whose",
                                .structured_output = true,
                                .handler = [kit_of](const Json&, mcp::Context& ctx) {
                                    return Json(kit_of(ctx)->label);
                                }});
    // The JSON value holds these bytes unchecked, since nlohmann looks at the encoding only when
    // it writes the value out. The two bytes that are not UTF-8 therefore test the writing of the
    // answer.
    mcp::register_tool(server, {.name = "binary", .handler = [](const Json&, mcp::Context&) {
                                    return Json(std::string("ok\xff\xfe"));
                                }});
    // Reports progress, then waits until the client has seen it: passes only if progress is
    // streamed before the result.
    mcp::register_tool(server,
                       {.name = "progress", .handler = [kit_of](const Json&, mcp::Context& ctx) {
                            ctx.report_progress(1, 3, std::string("one"));
                            // The client waits for this second report before it signals, so both
                            // reports must have left the server while the handler is still
                            // running.
                            ctx.report_progress(2);
                            auto kit = kit_of(ctx);
                            // Throws if the future of this promise was already taken, which is why
                            // each call needs a new promise in the kit.
                            auto seen = kit->progress_seen.get_future();
                            bool streamed = seen.wait_for(PATIENCE) == std::future_status::ready;
                            return Json(streamed ? "streamed" : "buffered");
                        }});
    // Waits until `count` calls wait together: passes only if that many run at once.
    mcp::register_tool(
        server, {.name = "gather",
                 .input_schema =
                     properties_schema({{"count", {{"type", "integer"}}}}, Json::array({"count"})),
                 .handler = [kit_of](const Json& args, mcp::Context& ctx) {
                     auto kit = kit_of(ctx);
                     // The wait below gives the lock up while it sleeps, so further calls can
                     // enter and be counted.
                     std::unique_lock lock(kit->mutex);
                     ++kit->waiting;
                     // Wakes the calls that came earlier so that they count again. The last one
                     // needed does not sleep at all, as wait_for tests the condition before it
                     // waits.
                     kit->changed.notify_all();
                     bool all = kit->changed.wait_for(lock, PATIENCE, [&] {
                         return kit->open || kit->waiting >= args["count"].get<int>();
                     });
                     // The condition still being false after PATIENCE means that too few calls
                     // were running together, and the answer says so instead of blocking for good.
                     return Json(all ? "together" : "alone");
                 }});
    return handle;
}

// Gives each test its own kit, running server and client, so sessions and gate counts do not carry
// over from one test to the next.
class McpServerTest : public ::testing::Test {
protected:
    // The order matters: the URL is empty until the server has started, and the client needs the
    // port that is read from it.
    void SetUp() override {
        handle = make_server(kit);
        handle->start();
        where = endpoint_of(handle->url());
        client = std::make_unique<httplib::Client>("127.0.0.1", where.port);
        // The progress and gather tools may hold their answer back for a long time, so the client
        // has to wait longer than for an ordinary request.
        client->set_read_timeout(PATIENCE);
    }

    // Takes the headers by value because post_text adds to them. dump() throws on text that is not
    // UTF-8, so such bodies have to go through post_text as they are.
    httplib::Result post(const Json& body, httplib::Headers headers = {},
                         const std::string& accept = BOTH) {
        return post_text(body.dump(), std::move(headers), accept);
    }

    httplib::Result post_text(const std::string& body, httplib::Headers headers = {},
                              const std::string& accept = BOTH) {
        // Headers is a multimap, so this adds a field and does not replace one. A caller that
        // wants another Accept passes it as the parameter; putting it into headers would send two.
        headers.emplace("Accept", accept);
        return client->Post(where.path.c_str(), headers, body, "application/json");
    }

    // Returns the id that later requests carry in Mcp-Session-Id. The version asked for matters to
    // the caller, as it decides whether the session takes batches. The checks are EXPECT because
    // ASSERT can't be used in a function that returns a value.
    std::string open_session(const std::string& version = "2025-06-18") {
        auto res = post(initialize_request(version));
        EXPECT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        return res->get_header_value("Mcp-Session-Id");
    }

    // A new client's initialize request, and how long it took to be answered.
    std::pair<httplib::Result, std::chrono::steady_clock::duration> initialize_as_newcomer() const {
        // A client of its own means a new connection, which the server has to take up beside those
        // it is already serving.
        httplib::Client newcomer("127.0.0.1", where.port);
        // Both limits are longer than the 5 and 10 seconds that the tests allow, so a slow answer
        // is still measured and a missing one ends the wait.
        newcomer.set_connection_timeout(20);
        newcomer.set_read_timeout(20);
        // The client connects when it sends its first request, so the time measured includes
        // connecting.
        const auto started = std::chrono::steady_clock::now();
        auto res = newcomer.Post(where.path.c_str(), {{"Accept", "application/json"}},
                                 initialize_request("2025-06-18").dump(), "application/json");
        return {std::move(res), std::chrono::steady_clock::now() - started};
    }

    static Json initialize_request(const std::string& version) {
        return Json{{"jsonrpc", "2.0"},
                    {"id", 0},
                    {"method", "initialize"},
                    {"params",
                     {{"protocolVersion", version},
                      {"capabilities", Json::object()},
                      {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}};
    }

    static Json request(int id, const std::string& method, Json params = Json::object()) {
        return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    }

    // Returns the whole JSON-RPC answer, not just its result, so callers look under "result" or
    // "id"; the id is 7 on every call. Both formats are accepted, and answer_of takes the last
    // message of a stream, which passes over progress notifications before it.
    Json call(const std::string& session, const std::string& tool, const Json& arguments) {
        auto res = post(request(7, "tools/call", {{"name", tool}, {"arguments", arguments}}),
                        {{"Mcp-Session-Id", session}});
        EXPECT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        return answer_of(res);
    }

    // The same object that the handlers reach through their context, not a copy, which lets a test
    // steer a running call.
    std::shared_ptr<Kit> kit = std::make_shared<Kit>();
    // Declared after the kit and before the client, so the client goes first at the end of a test,
    // and dropping the handle then stops the server.
    std::shared_ptr<mcp::MCPServerHandle> handle;
    Endpoint where;
    std::unique_ptr<httplib::Client> client;
};

// A version the server knows is answered as asked. The last case asks for 2099-01-01, which it
// doesn't know, and is offered 2025-11-25 instead of an error.
TEST_F(McpServerTest, InitializeNegotiatesTheVersionAndOpensASession) {
    struct Case {
        std::string asked;
        std::string answered;
    };
    for (const Case& c : std::vector<Case>{{"2025-06-18", "2025-06-18"},
                                           {"2025-03-26", "2025-03-26"},
                                           {"2024-11-05", "2024-11-05"},
                                           {"2025-11-25", "2025-11-25"},
                                           {"2099-01-01", "2025-11-25"}}) {
        auto res = post(initialize_request(c.asked));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // rfind at position 0 tests for a prefix, so parameters after the media type, such as a
        // charset, are allowed.
        EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
        Json result = Json::parse(res->body)["result"];
        EXPECT_EQ(result["protocolVersion"], c.answered) << c.asked;
        EXPECT_EQ(result["capabilities"], Json::parse(R"({"tools": {"listChanged": false}})"));
        EXPECT_EQ(result["serverInfo"]["name"], "kit_abc123");
        EXPECT_EQ(result["serverInfo"]["title"], "The Kit");
        EXPECT_TRUE(
            std::regex_match(res->get_header_value("Mcp-Session-Id"), std::regex("[0-9a-f]{32}")));
    }
    // Each initialize opens its own session.
    EXPECT_NE(open_session(), open_session());

    // A protocolVersion that is a number is an error in the parameters, and a failed initialize
    // must not leave a session behind.
    auto bad = post(Json{{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "initialize"},
                         {"params", {{"protocolVersion", 5}}}});
    EXPECT_EQ(Json::parse(bad->body)["error"]["code"], -32602);
    EXPECT_FALSE(bad->has_header("Mcp-Session-Id"));
}

// Follows one session from start to end. No id at all gives 400 and an id the server doesn't hold
// gives 404, and an ended session must look just like one that never existed.
TEST_F(McpServerTest, SessionIsRequiredAfterInitializeAndEndsWithDelete) {
    Json list = request(1, "tools/list");
    auto missing = post(list);
    EXPECT_EQ(missing->status, 400);
    auto unknown = post(list, {{"Mcp-Session-Id", std::string(32, 'a')}});
    EXPECT_EQ(unknown->status, 404);

    std::string session = open_session();
    // Without an id this is a notification, which gets no JSON-RPC answer: only status 202 and an
    // empty body.
    auto initialized = post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                            {{"Mcp-Session-Id", session}});
    EXPECT_EQ(initialized->status, 202);
    EXPECT_EQ(initialized->body, "");
    auto ping = post(request(2, "ping"), {{"Mcp-Session-Id", session}});
    EXPECT_EQ(Json::parse(ping->body), Json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
    // The body and the session are the same kind as in the ping that worked, so the refusal comes
    // from the version header alone.
    auto bad_version = post(request(3, "ping"),
                            {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "1999-01-01"}});
    EXPECT_EQ(bad_version->status, 400);

    EXPECT_EQ(client->Delete(where.path.c_str())->status, 400);
    // The first DELETE ends the session, so the same request sent again finds nothing to delete.
    EXPECT_EQ(client->Delete(where.path.c_str(), {{"Mcp-Session-Id", session}})->status, 200);
    EXPECT_EQ(client->Delete(where.path.c_str(), {{"Mcp-Session-Id", session}})->status, 404);
    EXPECT_EQ(post(list, {{"Mcp-Session-Id", session}})->status, 404);

    // No stream of server-initiated messages is offered.
    auto get = client->Get(where.path.c_str(),
                           {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", open_session()}});
    // The request carries a live session, so 405 answers the GET itself and not a missing session.
    EXPECT_EQ(get->status, 405);
}

// The method has to be looked at before the session: even the id of 32 b's, which no session has,
// gets -32601 and not 404.
TEST_F(McpServerTest, UnknownMethodsAreMethodNotFoundWithOrWithoutASession) {
    // Clients probe optional methods (the real claude asks for "server/discover" first, before
    // any session), and fall back on method-not-found only.
    const std::string session = open_session();
    for (const httplib::Headers& headers :
         {httplib::Headers{}, httplib::Headers{{"Mcp-Session-Id", session}},
          httplib::Headers{{"Mcp-Session-Id", std::string(32, 'b')}}}) {
        for (const char* accept : {"application/json", "application/json, text/event-stream"}) {
            auto res = post(request(5, "server/discover"), headers, accept);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200) << accept;
            // A JSON answer has no "data: " line, so sse_messages finds nothing in it and the body
            // is parsed as a whole. This handles both formats without looking at the content type.
            const Json answer = sse_messages(res->body).empty() ? Json::parse(res->body)
                                                                : sse_messages(res->body).front();
            EXPECT_EQ(answer["error"]["code"], -32601) << accept;
            EXPECT_EQ(answer["id"], 5);
            // An answered probe must not open a session as a side effect.
            EXPECT_FALSE(res->has_header("Mcp-Session-Id"));
        }
    }
    // Known methods still need their session.
    EXPECT_EQ(post(request(6, "tools/list"))->status, 400);
}

TEST_F(McpServerTest, ARequestNestedTooDeeplyIsAParseErrorAndTheServerGoesOn) {
    // No session is needed to send an initialize request: anyone on the machine can.
    const std::size_t depth = 100000;
    // The brackets are balanced and the rest is a proper initialize request, so nothing but the
    // depth can make the parser refuse it. It is put together as text, so the test doesn't have to
    // build such a value.
    const std::string deep_initialize =
        R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"x": )" +
        std::string(depth, '[') + std::string(depth, ']') + "}}";
    auto res = post_text(deep_initialize, {}, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(Json::parse(res->body)["error"]["code"], -32700);
    // Deep JSON inside a text argument is not decoded either: the text stays a text.
    const std::string session = open_session();
    const std::string deep_text = std::string(depth, '[') + std::string(depth, ']');
    // The value parameter also takes a string, so the text is passed on unread and describe
    // reports "string".
    EXPECT_EQ(call(session, "describe", {{"value", deep_text}})["result"]["content"][0]["text"],
              "string");
    // The values parameter takes only an array. The text is not decoded, stays a string and fails
    // the type check, which comes back as a tool result with isError and not as a broken
    // connection.
    EXPECT_EQ(call(session, "sum", {{"values", deep_text}})["result"]["isError"], true);
    EXPECT_EQ(call(session, "echo", {{"text", "still here"}})["result"]["content"][0]["text"],
              "still here");
}

// A raw HTTP exchange on loopback: sends the head, then body pieces while the server reads them,
// and answers the status line of the reply ("" when none came).
// A socket connected to the server, or -1.
int connect_to(int port) {
    // The descriptor belongs to the caller once it is returned; only a failed connect closes it
    // here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Socket addresses hold port and address in network byte order, hence htons and htonl.
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends bytes exactly as given, so a test can send heads that contradict themselves. The piece is
// sent as many times as asked and then last. A send that fails only ends the sending: the reply is
// still read, because a server that refuses a large request may answer before it has taken all of
// it.
std::string raw_exchange(int port, const std::string& head, const std::string& piece = "",
                         std::size_t pieces = 0, const std::string& last = "") {
    const int fd = connect_to(port);
    if (fd < 0) {
        return "";
    }
    // Limits each single send and recv to 10 seconds, so a server that goes silent leads to an
    // empty reply and not to a hanging test.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const auto send_all = [fd](const std::string& data) {
        // send may take only part of the data, so the loop goes on from the first byte not yet
        // taken.
        for (std::size_t sent = 0; sent < data.size();) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole test program.
            const ssize_t count = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) {
                return false;  // the server stopped reading: its answer is waiting
            }
            sent += static_cast<std::size_t>(count);
        }
        return true;
    };
    bool sending = send_all(head);
    for (std::size_t i = 0; sending && i < pieces; ++i) {
        sending = send_all(piece);
    }
    if (sending) {
        send_all(last);
    }
    std::string reply;
    char buffer[4096];
    // The status line may arrive in several parts, so reading goes on until its line end is there.
    // A closed connection or a timeout ends the loop as well.
    while (reply.find("\r\n") == std::string::npos) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    // Without a line end find gives npos, and substr then returns whatever has arrived, which is
    // "" if there was nothing.
    return reply.substr(0, reply.find("\r\n"));
}

TEST_F(McpServerTest, LimitsOnRequestsAreKept) {
    const std::string port = std::to_string(where.port);
    // Ends after a complete field but without the blank line that closes a head, so that the cases
    // can add fields of their own first.
    const std::string head = "POST " + where.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                             "\r\nContent-Type: application/json\r\nAccept: application/json\r\n";
    const std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
    const std::string length = "Content-Length: " + std::to_string(ping.size()) + "\r\n";
    // A chunked body is held to the same cap as one with a length: 80 MiB in 1 MiB chunks.
    const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
    // The chunk size is hexadecimal: 100000 is 1048576 bytes, the same as 1 << 20, so 80 chunks
    // make 80 MiB. The zero chunk at the end would complete the body, if the server read that far.
    EXPECT_EQ(raw_exchange(where.port, head + "Transfer-Encoding: chunked\r\n\r\n", chunk, 80,
                           "0\r\n\r\n"),
              "HTTP/1.1 413 Payload Too Large");
    struct Case {
        std::string label, headers;
        std::string status;
    };
    // The first three leave it unclear where the body ends or which host is meant. Two equal
    // lengths are refused too, although they agree with each other.
    const std::vector<Case> cases = {
        {"two lengths", length + length, "HTTP/1.1 400 Bad Request"},
        {"two hosts", "Host: 127.0.0.1:" + port + "\r\n" + length, "HTTP/1.1 400 Bad Request"},
        {"length and chunks", length + "Transfer-Encoding: chunked\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"many fields",
         [&] {
             std::string fields;
             // 200 fields of 14 to 16 bytes are only about 3 KB, so this case is about the number
             // of fields and not their size.
             for (int i = 0; i < 200; ++i) {
                 fields += "X-Field-" + std::to_string(i) + ": x\r\n";
             }
             return fields + length;
         }(),
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(raw_exchange(where.port, head + c.headers + "\r\n" + ping), c.status) << c.label;
    }
    // A header line without end is not buffered whole: 80 MiB in 1 MiB pieces.
    EXPECT_EQ(raw_exchange(where.port, head + "X-Endless: ", std::string(1 << 20, 'x'), 80),
              "HTTP/1.1 431 Request Header Fields Too Large");
    // One of each, and the server still answers.
    EXPECT_EQ(raw_exchange(where.port, head + length + "\r\n" + ping), "HTTP/1.1 400 Bad Request")
        << "a ping without a session";
    // After all the refusals an ordinary client must still be able to open a session and call a
    // tool.
    EXPECT_EQ(
        call(open_session(), "echo", {{"text", "still here"}})["result"]["content"][0]["text"],
        "still here");
}

TEST_F(McpServerTest, BusyKeepAliveClientsLeaveRoomForANewOne) {
    // As many clients as the server has workers, each calling without a pause on its own
    // connection.
    std::atomic<bool> stop{false};
    // The threads use stop and the fixture by reference, so they have to be joined before the test
    // returns.
    std::vector<std::thread> busy;
    for (int i = 0; i < 64; ++i) {
        busy.emplace_back([&] {
            httplib::Client own("127.0.0.1", where.port);
            // Keeps the connection open between requests, so a worker that served one connection
            // until it closed would not come free for others.
            own.set_keep_alive(true);
            own.set_read_timeout(PATIENCE);
            const Json ping = request(1, "ping");
            auto opened = own.Post(where.path.c_str(), {{"Accept", "application/json"}},
                                   initialize_request("2025-06-18").dump(), "application/json");
            const std::string session = opened ? opened->get_header_value("Mcp-Session-Id") : "";
            while (!stop) {
                own.Post(where.path.c_str(),
                         {{"Mcp-Session-Id", session}, {"Accept", "application/json"}}, ping.dump(),
                         "application/json");
            }
        });
    }
    // Gives the threads time to connect and start calling, so that the newcomer meets a busy
    // server.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto [res, waited] = initialize_as_newcomer();
    // Stopping and joining come before the ASSERT below, which leaves the test when it fails:
    // destroying a thread that is not joined ends the program.
    stop = true;
    for (auto& thread : busy) {
        thread.join();
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(McpServerTest, SlowClientsLeaveRoomForANewOne) {
    // As many clients as the server has workers, each sending its head a byte at a time, slower
    // than a read may wait but each byte within the wait.
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 64; ++i) {
        slow.emplace_back([&] {
            const int fd = connect_to(where.port);
            const std::string head = "POST " + where.path + " HTTP/1.1\r\nX-Slow: ";
            // Starts over at the end of the head, so the text repeats inside the X-Slow field. An
            // empty line never comes up, and the head is never complete however long the loop
            // runs.
            for (std::size_t sent = 0; !stop && fd >= 0; sent = (sent + 1) % head.size()) {
                ::send(fd, head.data() + sent, 1, MSG_NOSIGNAL);
                pollfd answer{fd, POLLIN, 0};
                // Serves as both the pause between two bytes and the wait for an answer: 0 after
                // 1.5 seconds means nothing has come and the next byte is due.
                if (::poll(&answer, 1, 1500) > 0) {
                    // Filled with zeros and read one byte short of its size, so the text is always
                    // terminated for the string_view.
                    char status[32] = {};
                    ::recv(fd, status, sizeof status - 1, 0);
                    // Only a 408 counts as refused. A connection that is closed without an answer
                    // also wakes poll, but leaves the buffer empty.
                    if (std::string_view(status).starts_with("HTTP/1.1 408")) {
                        ++refused;
                    }
                    break;
                }
            }
            ::close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto [res, waited] = initialize_as_newcomer();
    // Waits up to 100 times 100 ms, 10 seconds, for the refusals to come in. This must be done
    // before stop is set, as the threads would otherwise give up before they are refused.
    for (int wait = 0; wait < 100 && refused < 64; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (auto& thread : slow) {
        thread.join();
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Each slow head is cut off a few seconds after its first byte.
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(refused, 64);
}

TEST_F(McpServerTest, ToolsListShowsEveryToolInRegistrationOrder) {
    std::string session = open_session();
    auto res = post(request(1, "tools/list"), {{"Mcp-Session-Id", session}});
    // The body is parsed as plain JSON although the request accepts event streams too: tools/list
    // is not answered as a stream.
    Json tools = Json::parse(res->body)["result"]["tools"];
    std::vector<std::string> names;
    for (const Json& tool : tools) {
        names.push_back(tool["name"]);
        // Holds for fail, registered with an empty schema, and for whose, binary and progress,
        // registered with none: the server must fill in the type and the properties.
        EXPECT_EQ(tool["inputSchema"]["type"], "object");
        EXPECT_TRUE(tool["inputSchema"].contains("properties"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "sum", "describe", "fail", "whose", "binary",
                                               "progress", "gather"}));
    // Compares the whole entry, so a further key in the answer would fail the test too.
    EXPECT_EQ(tools[0], Json::parse(R"({"name": "echo", "title": "Echo",
        "description": "Echo the text.",
        "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}},
                        "required": ["text"]},
        "annotations": {"readOnlyHint": true}})"));
    // Index 3 is fail. What was not given at registration is left out of the entry, not sent as
    // null.
    EXPECT_FALSE(tools[3].contains("description"));
    EXPECT_FALSE(tools[3].contains("annotations"));
}

// Bad arguments and exceptions in a handler both come back as ordinary results with isError set,
// with the reason as text. They are not JSON-RPC errors, unlike a call to a tool that doesn't
// exist.
TEST_F(McpServerTest, ToolCallsAnswerResultsAndFailuresAsToolResults) {
    std::string session = open_session();
    struct Case {
        std::string tool;
        Json arguments;
        std::string text;
        bool is_error;
    };
    // In the second case start is missing and its default counts: 100 + 1 + 2 = 103. In the third
    // both arguments are text that is decoded, giving 0 + 1 + 2 + 3 = 6. Text that can't be
    // decoded, like "[1, oops", stays a string and is reported as one.
    const std::vector<Case> cases = {
        {"echo", {{"text", "héllo"}}, "héllo", false},
        {"sum", {{"values", {1, 2}}}, R"({"total":103})", false},
        // JSON-encoded text for a parameter that takes no text is decoded first.
        {"sum", {{"values", "[1, 2, 3]"}, {"start", "0"}}, R"({"total":6})", false},
        // ... but kept as text where the parameter takes text.
        {"describe", {{"value", "[1]"}}, "string", false},
        {"describe", {{"value", Json::array({1})}}, "array", false},
        {"describe", Json::object(), "null", false},
        {"fail", Json::object(), "Error executing tool fail: boom", true},
        {"binary", Json::object(), "ok\xEF\xBF\xBD\xEF\xBF\xBD", false},
        {"echo", Json::object(),
         "Invalid arguments for tool echo: missing required argument 'text'", true},
        {"echo",
         {{"text", 5}},
         "Invalid arguments for tool echo: argument 'text' must be of type string, got integer",
         true},
        {"sum",
         {{"values", {1, "x"}}},
         "Invalid arguments for tool sum: argument 'values'[1] must be of type integer, got string",
         true},
        {"sum",
         {{"values", "[1, oops"}},
         "Invalid arguments for tool sum: argument 'values' must be of type array, got string",
         true},
    };
    for (const Case& c : cases) {
        Json answer = call(session, c.tool, c.arguments);
        // Compared as a whole with the result, so it also checks that tools without
        // structured_output send no structuredContent.
        Json expected = Json{{"content", Json::array({{{"type", "text"}, {"text", c.text}}})},
                             {"isError", c.is_error}};
        EXPECT_EQ(answer["result"], expected) << c.tool << " " << c.arguments.dump();
        EXPECT_EQ(answer["id"], 7);
    }
    Json structured = call(session, "whose", Json::object())["result"];
    EXPECT_EQ(structured["content"][0]["text"], "the kit");
    EXPECT_EQ(structured["structuredContent"], Json::parse(R"({"result": "the kit"})"));
}

// The event carries the message as nlohmann's dump wrote it: UTF-8 as it is, control characters
// escaped, and bytes that are not UTF-8 replaced.
TEST_F(McpServerTest, ToolResultEventsKeepTheirBytes) {
    std::string session = open_session();
    struct Case {
        std::string tool;
        Json arguments;
        std::string text;
    };
    // Mixes characters of two, three and four bytes with control characters, quotes and
    // backslashes. The byte \x7f is a control character that JSON doesn't require to be escaped,
    // and dump writes it as it is.
    const std::string mixed = "caf\u00e9 \u2713\x01\x1f\x7f\t\"q\"\\/ \U0001F600 end";
    const std::vector<Case> cases = {
        {"echo", {{"text", mixed}}, mixed},
        // A request must be UTF-8, so bytes that are not come from a tool.
        {"binary", Json::object(), "ok\xff\xfe"},
    };
    for (const Case& c : cases) {
        auto res = post(request(7, "tools/call", {{"name", c.tool}, {"arguments", c.arguments}}),
                        {{"Mcp-Session-Id", session}});
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        const Json message = {{"jsonrpc", "2.0"},
                              {"id", 7},
                              {"result",
                               {{"content", Json::array({{{"type", "text"}, {"text", c.text}}})},
                                {"isError", false}}}};
        // The -1 keeps the message on one line, which matters because an empty line ends an event.
        // The false leaves characters outside ASCII unescaped, and replace puts U+FFFD in place of
        // bad bytes where dump would otherwise throw.
        EXPECT_EQ(res->body, "event: message\ndata: " +
                                 message.dump(-1, ' ', false, Json::error_handler_t::replace) +
                                 "\n\n")
            << c.tool;
    }
}

TEST_F(McpServerTest, MalformedMessagesGetTheMatchingJsonRpcError) {
    std::string session = open_session();
    httplib::Headers headers = {{"Mcp-Session-Id", session}};
    struct Case {
        std::string body;
        int status;
        int code;
        Json id;
    };
    // A body that can't be read as JSON, or an empty batch, fails with status 400. Readable JSON
    // that is no valid request gets 200 with the error in the body. The id is repeated where it
    // can be used; an object as id can't, so the answer has null.
    const std::vector<Case> cases = {
        {"{", 400, -32700, nullptr},
        {"\"\xff\"", 400, -32700, nullptr},
        {"", 400, -32700, nullptr},
        {"[]", 400, -32600, nullptr},
        {"1", 200, -32600, nullptr},
        {R"({"jsonrpc": "2.0", "id": 4})", 200, -32600, 4},
        {R"({"jsonrpc": "1.0", "id": 4, "method": "ping"})", 200, -32600, 4},
        {R"({"jsonrpc": "2.0", "id": {"a": 1}, "method": "ping"})", 200, -32600, nullptr},
        {R"({"jsonrpc": "2.0", "id": 5, "method": 12})", 200, -32600, 5},
        {R"({"jsonrpc": "2.0", "id": 6, "method": "resources/list"})", 200, -32601, 6},
        {R"({"jsonrpc": "2.0", "id": "x", "method": "tools/call", "params": [1]})", 200, -32602,
         "x"},
        {R"({"jsonrpc": "2.0", "id": 8, "method": "tools/call", "params": {"name": 3}})", 200,
         -32602, 8},
        {R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "nope"}})", 200,
         -32602, 9},
        {R"({"jsonrpc": "2.0", "id": 10, "method": "tools/call",
             "params": {"name": "echo", "arguments": "text"}})",
         200, -32602, 10},
    };
    for (const Case& c : cases) {
        // Sent as text, since several of these bodies could not be written from a Json value.
        // Accepting only JSON lets the answer be parsed directly.
        auto res = post_text(c.body, headers, "application/json");
        ASSERT_TRUE(res) << c.body;
        EXPECT_EQ(res->status, c.status) << c.body;
        Json answer = Json::parse(res->body);
        EXPECT_EQ(answer["error"]["code"], c.code) << c.body;
        EXPECT_EQ(answer["id"], c.id) << c.body;
        EXPECT_EQ(answer["jsonrpc"], "2.0");
    }
    // The server still works after all of that.
    EXPECT_EQ(call(session, "echo", {{"text", "still here"}})["result"]["content"][0]["text"],
              "still here");

    // These two fail on the headers, by the type of what is sent and by the type of what is
    // accepted.
    auto wrong_type = client->Post(where.path.c_str(), headers, "{}", "text/plain");
    EXPECT_EQ(wrong_type->status, 415);
    auto not_acceptable = post(request(1, "ping"), headers, "text/html");
    EXPECT_EQ(not_acceptable->status, 406);
}

TEST_F(McpServerTest, BatchesFollowTheNegotiatedVersion) {
    // Six entries but five answers: the notification gets none, and the others keep their order.
    // The 17 is no message at all, yet it gets its own error without spoiling the rest.
    Json batch = Json::array(
        {request(1, "ping"), Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
         request(2, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "b"}}}}),
         request(3, "nope"), 17, initialize_request("2025-03-26")});
    auto old = post(batch, {{"Mcp-Session-Id", open_session("2025-03-26")}}, "application/json");
    ASSERT_EQ(old->status, 200);
    Json answers = Json::parse(old->body);
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0]["result"], Json::object());
    EXPECT_EQ(answers[1]["result"]["content"][0]["text"], "b");
    EXPECT_EQ(answers[2]["error"]["code"], -32601);
    EXPECT_EQ(answers[3]["error"]["code"], -32600);
    EXPECT_EQ(answers[4]["error"]["code"], -32600);  // initialize comes on its own

    // As events, each answer is an event of the one stream.
    auto streamed = post(batch, {{"Mcp-Session-Id", open_session("2025-03-26")}});
    EXPECT_EQ(streamed->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(sse_messages(streamed->body).size(), 5u);

    // With nothing in the batch to answer, the status is 202, as for a single notification.
    auto only_notifications =
        post(Json::array({Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}}),
             {{"Mcp-Session-Id", open_session("2024-11-05")}});
    EXPECT_EQ(only_notifications->status, 202);

    // The same batch under the newer version is refused as a whole, with one error object in place
    // of a list of answers.
    auto refused = post(batch, {{"Mcp-Session-Id", open_session("2025-06-18")}});
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(Json::parse(refused->body)["error"]["code"], -32600);
}

TEST_F(McpServerTest, ProgressIsStreamedBeforeTheResult) {
    std::string session = open_session();
    // A token may be a string or a number and has to come back as the same type.
    for (Json token : {Json("tok-1"), Json(42)}) {
        kit->progress_seen = std::promise<void>();
        // Built by hand because the receiver is called with the body as it arrives; the fixture's
        // post would return only when the whole answer is there, too late to signal the handler.
        httplib::Request req;
        req.method = "POST";
        req.path = where.path;
        req.headers = {
            {"Accept", BOTH}, {"Content-Type", "application/json"}, {"Mcp-Session-Id", session}};
        req.body = request(5, "tools/call",
                           {{"name", "progress"},
                            {"arguments", Json::object()},
                            {"_meta", {{"progressToken", token}}}})
                       .dump();
        std::string received;
        bool signalled = false;
        req.content_receiver = [&](const char* data, std::size_t length, std::uint64_t,
                                   std::uint64_t) {
            received.append(data, length);
            // Searches all that was received so far, as an event may be split between two calls.
            // The signalled flag is needed because the text stays found, and a second set_value
            // would throw.
            if (!signalled && received.find("\"progress\":2") != std::string::npos) {
                signalled = true;
                kit->progress_seen.set_value();
            }
            return true;
        };
        httplib::Response res;
        httplib::Error error = httplib::Error::Success;
        ASSERT_TRUE(client->send(req, res, error)) << httplib::to_string(error);
        EXPECT_EQ(res.get_header_value("Content-Type"), "text/event-stream");
        auto messages = sse_messages(received);
        // Two progress notifications and then the result.
        ASSERT_EQ(messages.size(), 3u) << received;
        EXPECT_EQ(messages[0], (Json{{"jsonrpc", "2.0"},
                                     {"method", "notifications/progress"},
                                     {"params",
                                      {{"progressToken", token},
                                       {"progress", 1.0},
                                       {"total", 3.0},
                                       {"message", "one"}}}}));
        // Total and message were not given in the second report, so their keys are absent.
        EXPECT_EQ(messages[1]["params"], (Json{{"progressToken", token}, {"progress", 2.0}}));
        EXPECT_EQ(messages[2]["id"], 5);
        // The handler says "streamed" only if the signal came while it was waiting, which proves
        // that the reports did not wait for the result.
        EXPECT_EQ(messages[2]["result"]["content"][0]["text"], "streamed");
    }

    // Without a token nothing is reported; a client that takes only JSON gets JSON.
    kit->progress_seen = std::promise<void>();
    // Fulfilled beforehand: with no reports to see, nobody would signal, and the handler would
    // wait out PATIENCE and answer "buffered".
    kit->progress_seen.set_value();
    auto plain = post(request(6, "tools/call", {{"name", "progress"}}),
                      {{"Mcp-Session-Id", session}}, "application/json");
    EXPECT_EQ(plain->get_header_value("Content-Type").rfind("application/json", 0), 0u);
    EXPECT_EQ(Json::parse(plain->body)["result"]["content"][0]["text"], "streamed");
    kit->progress_seen = std::promise<void>();
    kit->progress_seen.set_value();
    auto quiet =
        post(request(6, "tools/call", {{"name", "progress"}}), {{"Mcp-Session-Id", session}});
    // A stream is accepted here, but without a progressToken it holds nothing but the result.
    EXPECT_EQ(sse_messages(quiet->body).size(), 1u);
}

TEST_F(McpServerTest, ManyCallsRunAtOnce) {
    std::string session = open_session();
    constexpr int CALLS = 40;
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < CALLS; ++i) {
        // launch::async gives each call its own thread. A deferred call would start only at get(),
        // and the first would then wait for others that have not begun.
        results.push_back(std::async(std::launch::async, [&] {
            httplib::Client own("127.0.0.1", where.port);
            // Twice as long as the gate waits, so that a failure shows as the answer "alone" and
            // not as a client that gave up.
            own.set_read_timeout(PATIENCE * 2);
            auto res = own.Post(
                where.path.c_str(), {{"Accept", "application/json"}, {"Mcp-Session-Id", session}},
                request(1, "tools/call", {{"name", "gather"}, {"arguments", {{"count", CALLS}}}})
                    .dump(),
                "application/json");
            return res ? Json::parse(res->body)["result"]["content"][0]["text"].get<std::string>()
                       : std::string("no answer");
        }));
    }
    for (auto& result : results) {
        EXPECT_EQ(result.get(), "together");
    }
}

TEST_F(McpServerTest, ForeignHostOriginAndPathAreRefused) {
    std::string session = open_session();
    std::string port = std::to_string(where.port);
    struct Case {
        httplib::Headers headers;
        int status;
    };
    // Host must name this machine with the port the server is on, so a missing or different port
    // is refused as well. Origin may be absent, but if it is sent then scheme, host and port must
    // all fit; https fails even with the right port.
    const std::vector<Case> cases = {
        {{{"Host", "evil.example:" + port}}, 403},
        {{{"Host", "127.0.0.1:1"}}, 403},
        {{{"Host", "localhost.evil.example:" + port}}, 403},
        {{{"Host", "127.0.0.1"}}, 403},
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", "http://127.0.0.1:1"}}, 403},
        {{{"Origin", "https://localhost:" + port}}, 403},
        {{{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 200},
        {{{"Origin", "http://127.0.0.1:" + port}}, 200},
    };
    for (const Case& c : cases) {
        httplib::Headers headers = c.headers;
        headers.emplace("Mcp-Session-Id", session);
        auto res = post(request(1, "ping"), headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.headers.begin()->second;
    }
    // The secret part of the path has to match exactly: these try it missing, replaced, with
    // something after it and without the "/mcp" of four characters, and last the bare root.
    for (const std::string& path :
         {std::string("/mcp"), "/" + std::string(32, '0') + "/mcp", where.path + "/x",
          where.path.substr(0, where.path.size() - 4), std::string("/")}) {
        auto res = client->Post(path.c_str(), {{"Mcp-Session-Id", session}},
                                request(1, "ping").dump(), "application/json");
        EXPECT_EQ(res->status, 404) << path;
    }
}

// Two servers share one kit and run side by side, which shows that each has its own path. The URL
// is empty whenever the server is not running, before the start and after the stop.
TEST(McpServer, ServesOnlyLoopbackUnderItsOwnPathUntilStopped) {
    auto kit = std::make_shared<Kit>();
    auto first = make_server(kit);
    auto second = make_server(kit);
    EXPECT_EQ(first->url(), "");
    EXPECT_FALSE(first->running());
    first->start();
    second->start();
    first->start();  // a second start changes nothing
    Endpoint one = endpoint_of(first->url());
    Endpoint two = endpoint_of(second->url());
    EXPECT_NE(one.path, two.path);
    EXPECT_TRUE(first->running());

    // Bound to 127.0.0.1 alone: another loopback address finds nobody.
    httplib::Client other_address("127.0.0.2", one.port);
    other_address.set_connection_timeout(5);
    EXPECT_FALSE(other_address.Get(one.path.c_str()));

    httplib::Client client("127.0.0.1", one.port);
    // A result counts as true once any response has come, whatever its status; only a failed
    // connection makes it false.
    EXPECT_TRUE(client.Get(one.path.c_str()));
    first->stop();
    first->stop();
    EXPECT_FALSE(first->running());
    EXPECT_EQ(first->url(), "");
    httplib::Client after("127.0.0.1", one.port);
    EXPECT_FALSE(after.Get(one.path.c_str()));

    // Dropping the handle stops its server too.
    second.reset();
    // The port and path were read while the server ran, as there is no handle left to ask.
    httplib::Client gone("127.0.0.1", two.port);
    EXPECT_FALSE(gone.Get(two.path.c_str()));
}

// Uses the server object directly, with no HTTP, session or argument text in between.
TEST(McpServer, InProcessCallsAndRegistration) {
    auto state = std::make_shared<int>(7);
    mcp::FastMCP server("kit", state);
    std::vector<std::pair<double, std::optional<double>>> reports;
    mcp::Context ctx(
        state, [&](double progress, std::optional<double> total,
                   const std::optional<std::string>&) { reports.emplace_back(progress, total); });
    // Compares pointers: the context hands back the very object it was given, not a copy.
    EXPECT_EQ(mcp::get_state_from_context(ctx), state);
    mcp::register_tool(server, {.name = "twice", .handler = [](const Json& args, mcp::Context& c) {
                                    c.report_progress(0.5);
                                    return Json(args["n"].get<int>() * 2);
                                }});
    mcp::register_tool(server, {.name = "twice", .handler = [](const Json&, mcp::Context&) {
                                    return Json("second");
                                }});
    EXPECT_EQ(server.tools().size(), 1u);
    // The result is 4 * 2 = 8 and not "second": a name that is already taken keeps its first tool,
    // and registering it again is no error.
    EXPECT_EQ(server.call_tool("twice", {{"n", 4}}, ctx), 8);
    EXPECT_EQ(reports.size(), 1u);
    // In process an unknown tool is a KeyError; over HTTP the same mistake is answered with
    // -32602.
    EXPECT_THROW(server.call_tool("nope", Json::object(), ctx), quillmere::support::KeyError);
    EXPECT_THROW(server.add_tool({.name = "", .handler = nullptr}), quillmere::support::ValueError);
    EXPECT_THROW(server.add_tool({.name = "x", .handler = nullptr}),
                 quillmere::support::ValueError);
    // The name and the handler are fine here, so it is the schema, an array and not an object,
    // that is refused.
    EXPECT_THROW(server.add_tool({.name = "x",
                                  .input_schema = Json::array(),
                                  .handler = [](const Json&, mcp::Context&) { return Json(); }}),
                 quillmere::support::ValueError);
    mcp::Context quiet(state);
    quiet.report_progress(1);  // no progress token: nothing happens
}

}  // namespace
