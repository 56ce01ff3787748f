// `quillmere outline` run as the program, with an MCP client over HTTP on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/json.hpp"
#include "support/process.hpp"
#include "tests/mcp_client.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::mcp {
namespace {

namespace fs = std::filesystem;
using support::Json;
using test::read_file;
using namespace test::mcp_client;

// Starts the outline command as a child process, learns its address and session id from the first
// two lines of output, and then talks JSON-RPC to it over HTTP. The calls build on each other: the
// handshake yields the id for the Mcp-Session-Id header, the save stores a tree, and the order
// tool works on that tree. Two ids are in play: the header one belongs to the protocol, while the
// printed one is passed as a tool argument. At the end the server is stopped by a signal, and its
// exit code and log are checked.
Json request(int id, const std::string& method, Json params) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

TEST(OutlineCommand, ServesBothToolsToAnMcpClient) {
    test::TempDir folder("qm-outline-command");
    // The graph knows just these two ids, so gone.py::G in the tree below has to come back as
    // unmatched.
    folder.write("graph.json", R"({"a.py::A": {"id": "a.py::A"}, "b.py::B": {"id": "b.py::B"}})");
    fs::create_directories(folder.file("docs"));

    support::ChildProcess server(
        {.argv = {QM_BINARY_DIR "/quillmere", "outline", folder.file("docs"), "--graph",
                  folder.file("graph.json")}});
    std::string url_line;
    std::string session_line;
    ASSERT_TRUE(server.read_line(url_line));
    ASSERT_TRUE(server.read_line(session_line));
    ASSERT_TRUE(url_line.starts_with("url: ")) << url_line;
    const std::string session_id = session_line.substr(std::string("session: ").size());
    // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        session_line,
        std::regex("session: [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << session_line;

    // Skips the five characters of "url: ", whose presence was asserted above.
    const Endpoint where = endpoint_of(url_line.substr(5));
    httplib::Client client("127.0.0.1", where.port);
    // A server that hangs makes the request fail after 30 seconds instead of blocking the test.
    client.set_read_timeout(std::chrono::seconds(30));
    // An empty mcp_session leaves the header out, as initialize needs: the id is known only from
    // the reply to that call.
    const auto post = [&](const Json& body, const std::string& mcp_session) {
        httplib::Headers headers{{"Accept", BOTH}};
        if (!mcp_session.empty()) {
            headers.emplace("Mcp-Session-Id", mcp_session);
        }
        return client.Post(where.path.c_str(), headers, body.dump(), "application/json");
    };

    auto initialized = post(request(1, "initialize",
                                    {{"protocolVersion", "2025-06-18"},
                                     {"capabilities", Json::object()},
                                     {"clientInfo", {{"name", "ide"}, {"version", "1"}}}}),
                            "");
    ASSERT_TRUE(initialized);
    ASSERT_EQ(initialized->status, 200);
    const std::string mcp_session = initialized->get_header_value("Mcp-Session-Id");
    // A notification carries no id and gets no JSON-RPC answer, so the result is ignored. It
    // completes the handshake and has to precede the tool requests.
    post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, mcp_session);

    const Json listed = answer_of(post(request(2, "tools/list", Json::object()), mcp_session));
    std::vector<std::string> names;
    for (const Json& tool : listed["result"]["tools"]) {
        names.push_back(tool["name"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"save_unit_outline", "get_processing_order"}));

    const Json tree = {{"a", {{"components", {"a.py::A"}}, {"children", {{"a1", Json::object()}}}}},
                       {"b", {{"components", {"b.py::B", "gone.py::G"}}}}};
    const Json saved = answer_of(
        post(request(3, "tools/call",
                     {{"name", "save_unit_outline"},
                      {"arguments", {{"session_id", session_id}, {"unit_outline", tree}}}}),
             mcp_session));
    // A tool that fails reports it through isError within a normal result, so the HTTP status
    // alone would not show it.
    ASSERT_FALSE(saved["result"]["isError"].get<bool>()) << saved.dump();
    // The tool's answer is itself JSON, sent as text inside the result, hence the second parse.
    const Json save_answer =
        support::loads(saved["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(save_answer["status"], "saved");
    EXPECT_EQ(save_answer["validation"]["unmatched_ids"], Json({"gone.py::G"}));
    // Compares the text, not the parsed value, so key order and indentation count as well.
    EXPECT_EQ(read_file(folder.file("docs/unit_outline.json")),
              support::dumps(tree, {.indent = 2, .ensure_ascii = false}));
    EXPECT_TRUE(fs::exists(folder.file("docs/first_unit_outline.json")));
    EXPECT_TRUE(fs::exists(folder.file("docs/temp/outline/unit_outline_validation.json")));

    const Json ordered = answer_of(post(
        request(4, "tools/call",
                {{"name", "get_processing_order"}, {"arguments", {{"session_id", session_id}}}}),
        mcp_session));
    const Json order_answer =
        support::loads(ordered["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(order_answer["session_id"], session_id);
    EXPECT_EQ(order_answer["processing_order_file"],
              folder.file("docs/temp/outline/processing_order.json"));
    const Json order =
        support::loads(read_file(order_answer["processing_order_file"].get<std::string>()));
    // One record each for a1, a and b. The child a1 comes before its parent a, so the first page
    // is a/a1.md.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0]["doc_path"], "a/a1.md");

    const Json unknown = answer_of(
        post(request(5, "tools/call",
                     {{"name", "get_processing_order"}, {"arguments", {{"session_id", "other"}}}}),
             mcp_session));
    // The unknown session comes back as ordinary tool text holding an error object.
    EXPECT_EQ(unknown["result"]["content"][0]["text"],
              R"({"error": "Session other not found or expired."})");

    // SIGTERM stops the server cleanly.
    server.kill(SIGTERM);
    // An exit code of 0 shows that the program handled the signal and returned by itself.
    EXPECT_EQ(server.wait(), 0);
    // Read after wait, when the process has written all of its log. The one id counted is
    // gone.py::G.
    EXPECT_NE(server.stderr_text().find("WARNING:quillmere.mcp.tools.unit_outline:"
                                        "save_unit_outline for session " +
                                        session_id + ": 1 component id(s)"),
              std::string::npos);
}

}  // namespace
}  // namespace quillmere::mcp
