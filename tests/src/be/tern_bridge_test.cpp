/*
 * Drives the bridge between the documentation backend and the agent programs, with a fake `claude`
 * that follows a scripted scenario and records its arguments, directory and tool calls. The
 * loading tests come first and check provider names, tool groups and the flags added to command
 * lines. The fixture tests then build a small repository and module tree, run module or update
 * agents through the bridge, and compare the recorded calls, pages, saved tree, logs and usage. A
 * scenario must be written before the run that uses it, and a page that already exists stops a
 * module run from starting an agent. The last test exercises the progress heartbeat on its own,
 * without any program.
 */
#include "src/be/tern_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/be/cluster_modules.hpp"
#include "src/be/tern_armory.hpp"
#include "src/be/utils.hpp"
#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "tern/providers/codex.hpp"
#include "tests/temp_dir.hpp"

namespace {

using namespace quillmere;
using be::tern_bridge::TernBridge;
using support::Json;
using support::loads;
using testing::Contains;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// A file that can't be opened gives an empty string. The record readers below therefore return
// empty lists when the fake wrote nothing, and the size assertions in the tests catch that.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Splits a recorded command line in which each argument ends with a NUL. The bytes "claude\0-p\0"
// give {"claude", "-p"}, and an empty argument survives as an empty string. Text after the last
// NUL would be dropped.
std::vector<std::string> argv_of(const std::string& file) {
    std::vector<std::string> argv;
    std::string all = slurp(file);
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
        argv.push_back(all.substr(start, end - start));
    }
    return argv;
}

// Reads one JSON value per line, in the order the fake recorded them, and skips blank lines.
std::vector<Json> json_lines(const std::string& file) {
    std::vector<Json> lines;
    std::istringstream in(slurp(file));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(loads(line));
        }
    }
    return lines;
}

// The token count the backend weighs a module's core code by.
long long core_tokens(const be::dependency_analyzer::models::core::ComponentGraph& graph,
                      const std::vector<std::string>& ids) {
    // Uses the same formatting and counting helpers as the backend, so the expected log lines and
    // thresholds follow the tokenizer instead of fixed numbers.
    return be::utils::count_tokens(
        be::cluster_modules::format_potential_core_components(ids, graph).second);
}

// A repository, its docs folder and the fake `claude` on PATH, recording every run.
class BridgeTest : public testing::Test {
protected:
    // Puts the fakes folder first on PATH for the whole process, since the bridge looks the
    // program up there. The search for the folder keeps it from being added twice.
    static void SetUpTestSuite() {
        const std::string fakes = std::string(QM_SOURCE_DIR) + "/tests/fakes";
        const char* path = ::getenv("PATH");
        if (std::string(path ? path : "").find(fakes) == std::string::npos) {
            ::setenv("PATH", (fakes + ":" + (path ? path : "")).c_str(), 1);
        }
    }

    // Sets up the defaults that tests override one by one: a scenario that writes a page, three
    // components in three files, and a tree with the single module core. The two environment
    // variables tell the fake what to play and where to record.
    void SetUp() override {
        tmp.write("repo/core/parser.py", "class Parser: pass\n");
        tmp.write("docs/.keep", "");
        tmp.write("scenario",
                  "@init\n@mcp-init\n@mcp-probe\n@mcp-list\n@pwd\n@document\n"
                  "@result Page written.\n");
        ::setenv("FAKE_CLAUDE_SCENARIO", (tmp / "scenario").c_str(), 1);
        ::setenv("FAKE_CLAUDE_RECORD", (tmp / "rec").c_str(), 1);
        config.repo_path = tmp / "repo";
        // Any real source text reaches a limit of 1 token, so by default the size condition never
        // blocks delegation and only file count and depth decide.
        config.max_token_per_leaf_module = 1;
        graph = std::make_shared<const be::dependency_analyzer::models::core::ComponentGraph>(
            be::dependency_analyzer::models::core::graph_from_json(loads(R"({
                "core/parser.py::Parser": {"relative_path": "core/parser.py", "source_code": "class Parser: pass"},
                "core/lexer.py::Lexer": {"relative_path": "core/lexer.py", "source_code": "class Lexer: pass"},
                "core/ast.py::Node": {"relative_path": "core/ast.py", "source_code": "class Node: pass"}})")));
        write_tree(R"({"core": {"components": ["core/parser.py::Parser", "core/lexer.py::Lexer",
                                              "core/ast.py::Node"], "children": {}}})");
    }
    void TearDown() override {
        ::unsetenv("FAKE_CLAUDE_SCENARIO");
        ::unsetenv("FAKE_CLAUDE_RECORD");
    }

    // Replaces the saved module tree in the docs folder, where a run finds it when no tree is
    // passed in the request.
    void write_tree(const std::string& text) const { tmp.write("docs/unit_outline.json", text); }
    std::string docs() const { return tmp / "docs"; }
    // The fake's counter file appears with its first start, so a missing file means that no agent
    // ran.
    int runs() const {
        const std::string file = tmp / "rec/runs";
        return std::filesystem::exists(file) ? std::stoi(slurp(file)) : 0;
    }
    // Runs one module agent over all three components and returns the resulting tree. The last
    // path element is the module's name; an empty path stands for the whole repository, which is
    // named "repo" here. The start depth is left at its default, which the log reports as 1.
    be::backend::ModuleTree run_core(TernBridge& bridge, std::vector<std::string> path = {"core"}) {
        return bridge._run_module_agent_sync(
            {.module_name = path.empty() ? "repo" : path.back(),
             .components = graph,
             .core_component_ids = {"core/parser.py::Parser", "core/lexer.py::Lexer",
                                    "core/ast.py::Node"},
             .module_path = path,
             .working_dir = docs()});
    }

    test::TempDir tmp{"qm-bridge"};
    config::Config config;
    std::shared_ptr<const be::dependency_analyzer::models::core::ComponentGraph> graph;
};

TEST(TernBridgeLoading, ProvidersAndToolGroups) {
    using be::tern_bridge::_agent_tool_group_for_provider;
    using be::tern_bridge::_resolve_tern_provider;
    EXPECT_EQ(_resolve_tern_provider("claude-code"), "keelson");
    EXPECT_EQ(_resolve_tern_provider("codex"), "codex");
    // Matching is exact: a shortened name, a different case and a missing value are all refused.
    // The exception is caught by hand because its message has to be compared as well.
    for (const std::optional<std::string>& refused :
         {std::optional<std::string>("claude"), std::optional<std::string>("Codex"),
          std::optional<std::string>(std::nullopt)}) {
        try {
            _resolve_tern_provider(refused);
            ADD_FAILURE() << "accepted " << refused.value_or("None");
        } catch (const support::ValueError& error) {
            EXPECT_EQ(error.message(), "Unsupported tern provider " + support::py_repr(refused) +
                                           ". Expected one of: ['claude-code', 'codex']");
        }
    }
    using tern::models::ToolGroup;
    // Both providers get the reader and parallel groups; codex gets the exec group on top.
    EXPECT_EQ(_agent_tool_group_for_provider("keelson"), ToolGroup::READER | ToolGroup::PARALLEL);
    EXPECT_EQ(_agent_tool_group_for_provider("codex"),
              ToolGroup::READER | ToolGroup::PARALLEL | ToolGroup::EXEC);

    // Loading twice must be harmless, since several entry points may ask for it. Both patch flags
    // have to be set afterwards.
    be::tern_bridge::ensure_loaded();
    be::tern_bridge::ensure_loaded();
    EXPECT_TRUE(be::tern_bridge::detail::CLAUDE_ALLOWED_PATCH_APPLIED());
    EXPECT_TRUE(be::tern_bridge::detail::CODEX_PATCH_APPLIED());
}

TEST(TernBridgeLoading, CodexTimeOutPerServerAfterTheSessionsOwnFlags) {
    using tern::providers::codex::CodexSession;
    // Created before the loading calls in this test, to show that the time-out also reaches a
    // session object that already exists when they are made.
    CodexSession earlier({{.name = "a", .url = "http://127.0.0.1:1/a"},
                          {.name = "b", .url = "http://127.0.0.1:1/b"}});
    be::tern_bridge::ensure_loaded();
    be::tern_bridge::_patch_codex_tool_timeout();  // a second load changes nothing
    const std::vector<std::string> own =
        tern::providers::codex::_build_mcp_config_args(earlier._mcp_servers);
    // The session's own flags come first and unchanged, then one pair per server in server order.
    // Server a adds "-c" and "mcp_servers.a.tool_timeout_sec=86400", followed by the same pair for
    // b. A second patch that stacked on the first would double these pairs and fail the
    // comparison.
    std::vector<std::string> expected = own;
    for (const char* name : {"a", "b"}) {
        expected.push_back("-c");
        expected.push_back(std::string("mcp_servers.") + name + ".tool_timeout_sec=86400");
    }
    EXPECT_EQ(earlier._mcp_config_args(), expected);
    // Without servers there is nothing to override, so only the session's own flags remain.
    CodexSession none({});
    EXPECT_EQ(none._mcp_config_args(), tern::providers::codex::_build_mcp_config_args({}));
}

// Checks when a claude command line gains an allow list built from its MCP config file. Whatever
// the reason for not adding one, the command must come back unchanged and no exception may escape.
TEST(TernBridgeLoading, AllowListForClaudeCommandLines) {
    using be::tern_bridge::_with_allowed_tools;
    test::TempDir tmp{"qm-allowed"};
    // Only the keys matter: servers a and b become "mcp__a,mcp__b", although b's entry is empty.
    tmp.write("two.json", R"({"mcpServers": {"a": {"type": "http"}, "b": {}}})");
    tmp.write("none.json", R"({"mcpServers": {}})");
    // Valid JSON of the wrong shape: the servers are a list and have no names. It must be handled
    // like the unparsable file, with a warning.
    tmp.write("list.json", R"({"mcpServers": []})");
    tmp.write("bad.json", "{");
    using Cmd = std::vector<std::string>;
    const std::string two = tmp / "two.json";
    // `warns` separates commands that need no change, which stay silent, from those whose config
    // could not be used.
    struct Case {
        Cmd cmd;
        Cmd expected;
        bool warns;
    };
    // The program's base name must be exactly claude, so /opt/bin/claude qualifies and claude-code
    // does not. An allow list already present wins before the config is opened, which is why the
    // missing file in that case gives no warning. An empty server map adds nothing and is silent
    // too. A flag without a value, a missing file, bad JSON and a wrong shape each warn.
    const std::vector<Case> cases = {
        {{"claude", "-p", "--mcp-config", two},
         {"claude", "-p", "--mcp-config", two, "--allowedTools", "mcp__a,mcp__b"},
         false},
        {{"/opt/bin/claude", "--mcp-config", two},
         {"/opt/bin/claude", "--mcp-config", two, "--allowedTools", "mcp__a,mcp__b"},
         false},
        {{"claude-code", "--mcp-config", two}, {"claude-code", "--mcp-config", two}, false},
        {{"claude", "-p"}, {"claude", "-p"}, false},
        {{"claude", "--allowed-tools", "x", "--mcp-config", tmp / "missing.json"},
         {"claude", "--allowed-tools", "x", "--mcp-config", tmp / "missing.json"},
         false},
        {{"claude", "--mcp-config", tmp / "none.json"},
         {"claude", "--mcp-config", tmp / "none.json"},
         false},
        {{"claude", "--mcp-config"}, {"claude", "--mcp-config"}, true},
        {{"claude", "--mcp-config", tmp / "missing.json"},
         {"claude", "--mcp-config", tmp / "missing.json"},
         true},
        {{"claude", "--mcp-config", tmp / "bad.json"},
         {"claude", "--mcp-config", tmp / "bad.json"},
         true},
        {{"claude", "--mcp-config", tmp / "list.json"},
         {"claude", "--mcp-config", tmp / "list.json"},
         true},
        {{}, {}, false},
    };
    for (const Case& each : cases) {
        // A new capture per case keeps one case's warnings from being counted in the next.
        support::LogCapture capture;
        EXPECT_EQ(_with_allowed_tools(each.cmd), each.expected) << testing::PrintToString(each.cmd);
        const auto warnings = capture.messages(support::LogLevel::warning);
        EXPECT_EQ(!warnings.empty(), each.warns) << testing::PrintToString(each.cmd);
        if (!warnings.empty()) {
            EXPECT_THAT(warnings[0], StartsWith("claude allowedTools patch skipped: "));
        }
    }
    support::LogCapture capture;
    _with_allowed_tools({"claude", "--mcp-config", two});
    EXPECT_THAT(capture.messages(support::LogLevel::info),
                Contains("Injected --allowedTools for MCP servers: ['a', 'b']"));
}

TEST_F(BridgeTest, ConstructionChecksTheProgramAndSetsTimeouts) {
    const char* saved_path = ::getenv("PATH");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed PATH.
    const std::string path = saved_path ? saved_path : "";
    ::unsetenv("MCP_TOOL_TIMEOUT");
    ::setenv("MCP_TIMEOUT", "5", 1);
    ::setenv("PATH", (tmp / "empty").c_str(), 1);
    try {
        TernBridge missing(config);
        ADD_FAILURE() << "built without claude";
    } catch (const support::RuntimeError& error) {
        EXPECT_EQ(error.message(),
                  "Subscription mode requires the 'claude' CLI on PATH. Install it and run "
                  "'claude login', then try again.");
    }
    // The program check comes first, so a failed construction leaves the environment untouched.
    EXPECT_EQ(::getenv("MCP_TOOL_TIMEOUT"), nullptr);
    ::setenv("PATH", path.c_str(), 1);

    support::LogCapture capture;
    config.repo_path = "relative/repo";
    config.main_model = "";
    TernBridge bridge(config);
    // A variable that is unset gets the default, here 1000 times the 86400 used for codex, whose
    // setting is in seconds. MCP_TIMEOUT was set to 5 beforehand and keeps that value.
    EXPECT_EQ(std::string(::getenv("MCP_TOOL_TIMEOUT")), "86400000");
    EXPECT_EQ(std::string(::getenv("MCP_TIMEOUT")), "5");
    EXPECT_THAT(capture.messages(),
                Contains("claude-code MCP timeouts: MCP_TOOL_TIMEOUT=86400000 MCP_TIMEOUT=5"));
    // A relative repository path is made absolute against the current directory.
    EXPECT_EQ(bridge._repo_root(), support::abspath("relative/repo"));
    // An empty model name counts as no choice and becomes nullopt instead of being passed on as an
    // empty string.
    EXPECT_EQ(bridge._model(), std::nullopt);
    EXPECT_EQ(bridge.last_usage(), Json::object());
    ::unsetenv("MCP_TIMEOUT");
}

// A plain completion needs no documentation tools, so the command line must carry no MCP config,
// and the tools that write files or run commands must be listed as disallowed.
TEST_F(BridgeTest, CompletionUsesTheReaderGroupAndNoToolServer) {
    tmp.write("scenario", "@result Four.\n");
    TernBridge bridge(config);
    EXPECT_EQ(bridge.complete("2+2?", std::string(""), std::string("Be brief.")), "Four.");
    const auto argv = argv_of(tmp / "rec/argv.1");
    EXPECT_THAT(argv, Not(Contains("--mcp-config")));
    const auto flag = std::find(argv.begin(), argv.end(), "--disallowedTools");
    // ASSERT stops the test here when the flag is missing; the next line would otherwise step past
    // the end of the vector.
    ASSERT_NE(flag, argv.end());
    EXPECT_THAT(*(flag + 1), HasSubstr("Write,Edit,NotebookEdit,Bash"));
    EXPECT_EQ(bridge.last_usage()["input_tokens"], 200);
}

// Follows one complete module run: command line, working directory, the exchange with the tool
// server, the written page, the log and the saved tree.
TEST_F(BridgeTest, ModuleRunTalksToItsToolServer) {
    TernBridge bridge(config);
    support::LogCapture capture;
    auto tree = run_core(bridge);
    EXPECT_EQ(runs(), 1);
    const auto argv = argv_of(tmp / "rec/argv.1");
    // Guards the unsigned subtraction below, which would wrap around for a shorter list.
    ASSERT_GE(argv.size(), 2u);
    // The allow list is appended after everything else, so the flag and its value are the last two
    // arguments. The server's name begins with quillmere_tools_ and goes on with a part that is
    // not fixed here.
    EXPECT_EQ(argv[argv.size() - 2], "--allowedTools");
    EXPECT_THAT(argv.back(), StartsWith("mcp__quillmere_tools_"));
    // The program runs in the repository; the host's own directory stays.
    EXPECT_EQ(slurp(tmp / "rec/pwd.1"), std::filesystem::canonical(tmp / "repo").string() + "\n");
    // -32601 is JSON-RPC's "method not found": the server has to answer an unknown request with an
    // error and carry on, as the tool listing and the page below show.
    EXPECT_EQ(loads(slurp(tmp / "rec/probe.1"))["error"]["code"], -32601);
    EXPECT_EQ(loads(slurp(tmp / "rec/tools.1"))["result"]["tools"].size(), 3u);
    EXPECT_THAT(slurp(docs() + "/core.md"), StartsWith("# core\n"));
    // Delegation was allowed (three files, depth 1 < 2, enough tokens).
    EXPECT_THAT(capture.messages(),
                Contains("Module core can delegate: True - is_complex_module: True - start_depth: "
                         "1 - num_tokens: " +
                         std::to_string(
                             core_tokens(*graph, {"core/parser.py::Parser", "core/lexer.py::Lexer",
                                                  "core/ast.py::Node"})) +
                         " - max_depth: 2 - max_token_per_leaf_module: 1"));
    EXPECT_THAT(capture.messages(),
                Contains("Module core completed via tern (turns=1, tool_calls=2)"));
    // The returned tree and the file on disk must agree, because later runs start from the file.
    EXPECT_EQ(loads(slurp(docs() + "/unit_outline.json")), *tree);
    EXPECT_EQ(bridge.last_usage()["output_tokens"], 40);
}

// Pins both sides of the size limit. With a limit equal to the module's token count delegation is
// allowed, and with one token more it is not, so the comparison is "at least".
TEST_F(BridgeTest, DelegationThreshold) {
    const int tokens = static_cast<int>(core_tokens(
        *graph, {"core/parser.py::Parser", "core/lexer.py::Lexer", "core/ast.py::Node"}));
    for (const auto& [threshold, expected] :
         std::vector<std::pair<int, std::string>>{{tokens, "True"}, {tokens + 1, "False"}}) {
        config.max_token_per_leaf_module = threshold;
        // This scenario writes no page on purpose. A core.md left by the first pass would make the
        // second pass skip the run, and the delegation line would never be logged.
        tmp.write("scenario", "@result no page\n");
        TernBridge bridge(config);
        support::LogCapture capture;
        run_core(bridge);
        EXPECT_THAT(capture.messages()[0], HasSubstr("can delegate: " + expected)) << threshold;
    }
    config.max_token_per_leaf_module = 1;
    TernBridge bridge(config);
    support::LogCapture capture;
    // A single component lies in a single file, so the module isn't complex, and a start depth of
    // 2 has already reached the maximum of 2. Even a limit of 1 token doesn't allow delegation
    // then.
    bridge._run_module_agent_sync({.module_name = "core",
                                   .components = graph,
                                   .core_component_ids = {"core/parser.py::Parser"},
                                   .module_path = {"core"},
                                   .working_dir = docs(),
                                   .start_depth = 2});
    EXPECT_THAT(capture.messages()[0],
                HasSubstr("can delegate: False - is_complex_module: False - start_depth: 2"));
}

// Three ways to find a page already there: overview.md for the whole repository, core.md for a
// top-level module, and a nested module's page in a subfolder. None of them may start an agent or
// change the usage.
TEST_F(BridgeTest, ExistingPagesSkipTheRun) {
    TernBridge bridge(config);
    tmp.write("docs/overview.md", "# o\n");
    run_core(bridge, {});
    tmp.write("docs/core.md", "# core\n");
    run_core(bridge);
    write_tree(R"({"top": {"children": {"core": {"components": [], "children": {}}}}})");
    // The page from the previous step has to go, or it would satisfy the lookup itself and the
    // subfolder would not be tested.
    std::filesystem::remove(docs() + "/core.md");
    tmp.write("docs/top/core.md", "# core\n");  // the other layout's place
    support::LogCapture capture;
    run_core(bridge, {"top", "core"});
    EXPECT_EQ(runs(), 0);
    EXPECT_EQ(bridge.last_usage(), Json::object());
    EXPECT_THAT(capture.messages()[0], StartsWith("✓ Module docs already exists at "));
}

// Covers two failures at different points: the agent exits with an error, and later the agent
// succeeds but the tree can't be saved. Both must reach the caller as exceptions.
TEST_F(BridgeTest, FailuresAreLoggedAndRaisedWithoutASave) {
    TernBridge bridge(config);
    tmp.write("scenario", "@exit 1\n");
    const std::string before = slurp(docs() + "/unit_outline.json");
    support::LogCapture capture;
    EXPECT_THROW(run_core(bridge), support::RuntimeError);
    EXPECT_THAT(capture.messages(support::LogLevel::error)[0],
                StartsWith("Error processing module core via tern: "));
    EXPECT_EQ(slurp(docs() + "/unit_outline.json"), before);  // not saved

    // The tree cannot be saved: the agent's usage stands, the error is logged and raised.
    tmp.write("scenario", "@init\n@mcp-init\n@document\n@result ok\n");
    // A folder in place of the file makes the save fail reliably, without relying on file
    // permissions. The tree can't be read from there either, so it is passed in with the request.
    std::filesystem::remove(docs() + "/unit_outline.json");
    std::filesystem::create_directories(docs() + "/unit_outline.json");
    auto tree = std::make_shared<Json>(loads(R"({"core": {"children": {}}})"));
    EXPECT_THROW(bridge._run_module_agent_sync({.module_name = "core",
                                                .components = graph,
                                                .module_path = {"core"},
                                                .working_dir = docs(),
                                                .unit_outline = tree}),
                 support::OSError);
    // The usage is recorded before the save, so the tokens spent are still reported although the
    // run as a whole threw.
    EXPECT_EQ(bridge.last_usage()["input_tokens"], 200);
}

// Building the bridge doesn't look at the repository folder. The missing folder is noticed when a
// run begins, and the error is logged and raised before any agent starts.
TEST_F(BridgeTest, RunDirectoryMustExist) {
    config.repo_path = tmp / "missing";
    TernBridge bridge(config);
    support::LogCapture capture;
    EXPECT_THROW(run_core(bridge), support::FileNotFoundError);
    EXPECT_THAT(capture.messages(support::LogLevel::error)[0],
                StartsWith("Error processing module core via tern: "));
    EXPECT_EQ(runs(), 0);
}

// An update agent edits an existing page, so unlike a module run it isn't skipped when p.md is
// there. The script tries a foreign page, its own page and a delegation, and only the second may
// succeed.
TEST_F(BridgeTest, UpdateAgentMayOnlyWriteItsPage) {
    tmp.write("docs/p.md", "old\n");
    tmp.write("docs/q.md", "old\n");
    tmp.write(
        "scenario",
        "@init\n@mcp-init\n"
        R"(@mcp-call str_replace_editor {"working_dir": "docs", "command": "str_replace", "path": "q.md", "old_str": "old", "new_str": "new"})"
        "\n"
        R"(@mcp-call str_replace_editor {"working_dir": "docs", "command": "str_replace", "path": "p.md", "old_str": "old", "new_str": "new"})"
        "\n"
        R"(@mcp-call generate_sub_module_documentation {"sub_module_specs": {"x": []}})"
        "\n@result Fixed p.\n");
    TernBridge bridge(config);
    auto deps = std::make_shared<be::agent_tools::deps::QuillmereDeps>();
    deps->absolute_docs_path = docs();
    deps->absolute_repo_path = tmp / "repo";
    deps->current_module_name = "p";
    // The list holds full paths while the agent asks for "q.md" and "p.md" relative to the docs
    // folder, so the tool has to resolve a name before comparing it.
    deps->allowed_write_paths = std::vector<std::string>{docs() + "/p.md"};
    // get() waits for the run to finish and rethrows its exception, which the failing run at the
    // end of this test relies on.
    const be::backend::AgentReply reply = bridge.run_update_agent("fix", "fix p", deps).get();
    EXPECT_EQ(reply.text, "Fixed p.");
    // Refused calls are counted too: three were made, though only one changed a file.
    EXPECT_EQ(reply.meta, loads(R"({"turns": 1, "tool_calls": 3})"));
    EXPECT_EQ(reply.usage, bridge.last_usage());
    EXPECT_GT(reply.seconds, 0.0);
    EXPECT_EQ(slurp(docs() + "/p.md"), "new\n");
    EXPECT_EQ(slurp(docs() + "/q.md"), "old\n");
    const auto calls = json_lines(tmp / "rec/calls.1");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_THAT(calls[0]["answer"]["result"]["content"][0]["text"].get<std::string>(),
                StartsWith("Error: this run may only change"));
    EXPECT_THAT(calls[2]["answer"]["result"]["content"][0]["text"].get<std::string>(),
                StartsWith("generate_sub_module_documentation is NOT available"));

    tmp.write("scenario", "@exit 2\n");
    support::LogCapture capture;
    EXPECT_THROW(bridge.run_update_agent("fix", "fix p", deps).get(), support::RuntimeError);
    EXPECT_THAT(capture.messages(support::LogLevel::error)[0],
                StartsWith("Update agent for p failed via tern: "));
}

// core hands parser and lexer to sub-agents.
TEST_F(BridgeTest, DelegationRunsSubModulesInTreeOrder) {
    tmp.write("docs/lexer.md", "# an unrelated lexer page\n");  // forces a rename
    // The first block plays core, which asks for two sub-modules; the block after `@next` plays
    // each sub-agent. The parser's id is given with a leading "./" to show that it is matched to
    // the component without it.
    tmp.write(
        "scenario",
        "@for core\n@init\n@mcp-init\n"
        R"(@mcp-call generate_sub_module_documentation {"sub_module_specs": {"parser": ["./core/parser.py::Parser"], "lexer": ["core/lexer.py::Lexer"]}})"
        "\n@document\n@result core done\n@next\n@init\n@mcp-init\n@pwd\n@document\n"
        "@result sub done\n");
    TernBridge bridge(config);
    support::LogCapture capture;
    auto tree = run_core(bridge);
    // One run for core and one for each of its two sub-modules.
    EXPECT_EQ(runs(), 3);
    const Json saved = loads(slurp(docs() + "/unit_outline.json"));
    // The saved ids are the cleaned ones, without "./". Because lexer.md is taken, "lexer" is
    // stored with its parent's name in front, as core_lexer, and the page and the link follow the
    // new name.
    EXPECT_EQ(saved["core"]["children"],
              loads(R"({"parser": {"components": ["core/parser.py::Parser"], "children": {}},
                        "core_lexer": {"components": ["core/lexer.py::Lexer"], "children": {}}})"));
    EXPECT_TRUE(std::filesystem::exists(docs() + "/core/parser.md"));
    EXPECT_TRUE(std::filesystem::exists(docs() + "/core/core_lexer.md"));
    const auto calls = json_lines(tmp / "rec/calls.1");
    // The answer lists the links relative to the docs folder and names the rename, so that core's
    // agent can link pages by the names they really have.
    EXPECT_EQ(calls[0]["answer"]["result"]["content"][0]["text"],
              "Saved documentations (link them from `core.md` as): core/parser.md, "
              "core/core_lexer.md (requested 'lexer', renamed to avoid a collision).");
    EXPECT_THAT(capture.messages(),
                Contains("  └─ Generating documentation for sub-module: parser"));
    // The sub-agent starts one level deeper, at 2, which is already the maximum, and it has only
    // one file. It can't delegate again.
    EXPECT_THAT(capture.messages(),
                Contains("Module parser can delegate: False - is_complex_module: False - "
                         "start_depth: 2 - num_tokens: " +
                         std::to_string(core_tokens(*graph, {"core/parser.py::Parser"})) +
                         " - max_depth: 2 - max_token_per_leaf_module: 1"));
}

TEST_F(BridgeTest, WholeRepositoryDelegatesAtTheTop) {
    tmp.write(
        "scenario",
        "@for repo\n@init\n@mcp-init\n"
        R"(@mcp-call generate_sub_module_documentation {"sub_module_specs": {"core": ["core/parser.py::Parser"]}})"
        "\n@document\n@result done\n@next\n@init\n@mcp-init\n@document\n@result sub\n");
    // Replaces the tree from SetUp, which already holds core, so that the module found below must
    // come from the delegation.
    write_tree("{}");
    TernBridge bridge(config);
    support::LogCapture capture;
    auto tree = run_core(bridge, {});
    // With an empty path there is no parent entry, so the new module is added at the root of the
    // tree and not under a "children" key.
    EXPECT_EQ((*tree)["core"]["components"], loads(R"(["core/parser.py::Parser"])"));
    EXPECT_TRUE(std::filesystem::exists(docs() + "/core.md"));
    EXPECT_TRUE(std::filesystem::exists(docs() + "/repo.md"));
    EXPECT_THAT(capture.messages(), Contains("  └─ Generating documentation for sub-module: core"));
}

// Sub-module a succeeds, b exits with code 1 and c comes after it. The failure stops the sequence,
// but core's own agent goes on and run_core returns normally.
TEST_F(BridgeTest, AFailingSubModuleEndsTheDelegation) {
    tmp.write(
        "scenario",
        "@for core\n@init\n@mcp-init\n"
        R"(@mcp-call generate_sub_module_documentation {"sub_module_specs": {"a": ["core/parser.py::Parser"], "b": ["core/lexer.py::Lexer"], "c": ["core/ast.py::Node"]}})"
        "\n@result core done\n@next\n@for b\n@exit 1\n@next\n@init\n@mcp-init\n@document\n"
        "@result sub\n");
    TernBridge bridge(config);
    auto tree = run_core(bridge);
    const auto calls = json_lines(tmp / "rec/calls.1");
    ASSERT_EQ(calls.size(), 1u);
    // The failure goes back to core's agent as a tool result marked as an error, with the exit
    // code in its text.
    EXPECT_EQ(calls[0]["answer"]["result"]["isError"], true);
    EXPECT_THAT(calls[0]["answer"]["result"]["content"][0]["text"].get<std::string>(),
                HasSubstr("exited with code 1"));
    EXPECT_TRUE(std::filesystem::exists(docs() + "/core/a.md"));
    EXPECT_FALSE(std::filesystem::exists(docs() + "/core/c.md"));
    // All requested children enter the tree before their pages are written, so c is recorded
    // although its agent never ran. The missing page is what a later run would go by.
    EXPECT_TRUE((*tree)["core"]["children"].contains("c"));
}

// Two delegations are sent without waiting for an answer in between. The sub-agent's half-second
// sleep keeps the first one open while the second arrives.
TEST_F(BridgeTest, OverlappingDelegationsAreRefused) {
    tmp.write(
        "scenario",
        "@for core\n@init\n@mcp-init\n"
        R"(@mcp-call-async generate_sub_module_documentation {"sub_module_specs": {"a": ["core/parser.py::Parser"]}})"
        "\n"
        R"(@mcp-call-async generate_sub_module_documentation {"sub_module_specs": {"b": ["core/lexer.py::Lexer"]}})"
        "\n@mcp-wait\n@result core done\n@next\n@init\n@mcp-init\n@sleep 0.5\n@document\n"
        "@result sub\n");
    TernBridge bridge(config);
    // A 50 ms interval leaves room for several progress reports within the 0.5 second sleep.
    bridge.heartbeat_interval = std::chrono::milliseconds(50);
    run_core(bridge);
    const auto calls = json_lines(tmp / "rec/calls.1");
    ASSERT_EQ(calls.size(), 2u);
    int refused = 0;
    int reported = 0;
    // Which of the two calls wins isn't fixed, so the answers are sorted by their text and only
    // the totals are checked: one refused, the other completed with progress reports.
    for (const Json& call : calls) {
        const std::string text = call["answer"]["result"]["content"][0]["text"];
        if (text == be::tern_armory::DELEGATION_BUSY) {
            ++refused;
        } else {
            EXPECT_THAT(text, StartsWith("Saved documentations"));
            reported += call["progress"].get<int>();
        }
    }
    EXPECT_EQ(refused, 1);
    EXPECT_GE(reported, 1);  // the sub-agent took longer than one heartbeat
}

// Calls the heartbeat directly with a finished and with a slow piece of work, so that no server or
// agent is needed.
TEST(Heartbeat, ReportsPerIntervalAndSurvivesAFailingReport) {
    std::vector<double> reported;
    int attempts = 0;
    tern::mcp::Context ctx(nullptr, [&](double progress, std::optional<double> total,
                                        const std::optional<std::string>& message) {
        ++attempts;
        EXPECT_EQ(total, std::nullopt);
        EXPECT_EQ(message, std::string("sub-module generation in progress"));
        // The first report fails, as it would with a client that has gone. `attempts` has already
        // counted it, but `reported` has not, which makes the two comparable below.
        if (attempts == 1) {
            throw std::runtime_error("client went away");
        }
        reported.push_back(progress);
    });
    std::promise<std::string> quick;
    quick.set_value("done");
    // The result is there before the first interval starts, so the heartbeat must return without
    // reporting anything.
    be::tern_armory::_heartbeat(&ctx, quick.get_future().share(), std::chrono::milliseconds(50));
    EXPECT_EQ(attempts, 0);

    // 180 ms of work with 50 ms intervals gives reports at about 50, 100 and 150 ms, so about
    // three attempts.
    std::packaged_task<std::string()> slow([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(180));
        return std::string("done");
    });
    // The future must be taken before the task is moved into the thread. It is shared because the
    // heartbeat only watches the result and another holder could still read it.
    auto work = slow.get_future().share();
    std::thread worker(std::move(slow));
    be::tern_armory::_heartbeat(&ctx, work, std::chrono::milliseconds(50));
    // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
    // is still joinable would end the whole process.
    worker.join();
    ASSERT_GE(reported.size(), 2u);
    // Progress counts attempts, not deliveries. Report 1 was lost to the exception, so the first
    // value received is 2 and the next is 3.
    EXPECT_EQ(reported[0], 2.0);
    EXPECT_EQ(reported[1], 3.0);
}

}  // namespace
