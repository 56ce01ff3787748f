#include "src/be/tern_armory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/json.hpp"
#include "tests/mcp_client.hpp"
#include "tests/temp_dir.hpp"

namespace {

using namespace quillmere;
using be::agent_tools::deps::QuillmereDeps;
using be::tern_armory::EditorArguments;
using be::tern_armory::TernArmory;
using support::Json;
using support::loads;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

class ArmoryTest : public testing::Test {
protected:
    void SetUp() override {
        tmp.write("docs/.keep", "");
        tmp.write("repo/app.py", "print('hi')\n");
        tmp.write("outside/.keep", "");
        deps->absolute_docs_path = tmp / "docs";
        deps->absolute_repo_path = tmp / "repo";
        deps->components =
            std::make_shared<const be::dependency_analyzer::models::core::ComponentGraph>(
                be::dependency_analyzer::models::core::graph_from_json(loads(R"({
                "a.py::A": {"source_code": "\n\n  class A: pass\n\n"},
                "b.py::B": {"source_code": "def b(): pass"}})")));
    }

    std::string edit(EditorArguments arguments) { return armory->str_replace_editor(arguments); }
    std::string docs(const std::string& relative) const { return tmp / ("docs/" + relative); }

    test::TempDir tmp{"qm-armory"};
    std::shared_ptr<QuillmereDeps> deps = std::make_shared<QuillmereDeps>();
    std::shared_ptr<TernArmory> armory = std::make_shared<TernArmory>(deps, nullptr, false);
};

TEST_F(ArmoryTest, ReadCodeComponents) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, ""},
        {{"a.py::A"}, "# Component a.py::A:\nclass A: pass\n\n"},
        {{"./a.py::A", "a.py::A"},
         "# Component a.py::A:\nclass A: pass\n\n\n# Component a.py::A:\nclass A: pass\n\n"},
        {{"./x.py::X", "b.py::B"},
         "# Component x.py::X not found\n# Component b.py::B:\ndef b(): pass\n\n"},
    };
    for (const auto& [ids, expected] : cases) {
        EXPECT_EQ(armory->read_code_components(ids), expected) << ids.size();
    }
}

TEST(CoerceJsonArg, DecodesJsonTextOnly) {
    using be::tern_armory::_coerce_json_arg;
    const std::vector<std::pair<Json, Json>> cases = {{"[1, 2]", loads("[1, 2]")},
                                                      {"5", 5},
                                                      {"null", nullptr},
                                                      {"abc", "abc"},
                                                      {"", ""},
                                                      {5, 5},
                                                      {loads("[3, -1]"), loads("[3, -1]")},
                                                      {"\"x\"", "x"},
                                                      {"[1,", "[1,"},
                                                      {nullptr, nullptr}};
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(_coerce_json_arg(given), expected) << given.dump();
    }
}

TEST_F(ArmoryTest, RefusalChain) {
    const std::string docs_root = tmp / "docs";
    const std::vector<std::pair<EditorArguments, std::string>> cases = {
        {{.working_dir = "Docs", .command = "view", .path = "p.md"},
         "Error: invalid `working_dir`='Docs'. Allowed values: ['repo', 'docs']."},
        {{.working_dir = "docs", .command = "delete", .path = "p.md"},
         "Error: invalid `command`='delete'. Allowed values: ['view', 'create', 'str_replace', "
         "'insert', 'undo_edit']."},
        {{.working_dir = "docs", .command = "view"},
         "Error: Either `path` or `file` parameter must be provided."},
        {{.working_dir = "repo", .command = "create", .path = "x.md", .file_text = "x"},
         "The `view` command is the only allowed command when `working_dir` is `repo`."},
        {{.working_dir = "docs", .command = "view", .path = "/etc/passwd"},
         "Error: `path` must be relative to `working_dir` ('docs'), got absolute path "
         "'/etc/passwd'. Pass a relative path like 'module_name.md' (resolved under "
         "absolute_docs_path when working_dir='docs')."},
        {{.working_dir = "docs", .command = "view", .path = "/it's"},
         "Error: `path` must be relative to `working_dir` ('docs'), got absolute path "
         "\"/it's\". Pass a relative path like 'module_name.md' (resolved under "
         "absolute_docs_path when working_dir='docs')."},
        {{.working_dir = "docs", .command = "create", .path = "../x.md", .file_text = "x"},
         "Error: resolved path '" + docs_root + "/../x.md' escapes working_dir='docs' root '" +
             docs_root + "'. Pass a path that stays inside the working directory."},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(edit(arguments), expected);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "x.md"));
    // `file` stands in for a missing `path`; `path` wins over `file`.
    EXPECT_THAT(
        edit({.working_dir = "docs", .command = "create", .file = "f.md", .file_text = "f"}),
        StartsWith("File created successfully at: " + docs("f.md")));
    EXPECT_THAT(edit({.working_dir = "docs",
                      .command = "create",
                      .path = "it's.md",
                      .file = "g.md",
                      .file_text = "g"}),
                StartsWith("File created successfully"));
    EXPECT_TRUE(std::filesystem::exists(docs("it's.md")));
    EXPECT_FALSE(std::filesystem::exists(docs("g.md")));
    // The repository is readable with `view`.
    EXPECT_THAT(edit({.working_dir = "repo", .command = "view", .path = "app.py"}),
                HasSubstr("     1\tprint('hi')"));
}

TEST_F(ArmoryTest, LinksCannotLeadOutOfTheRoot) {
    std::filesystem::create_symlink(tmp / "outside", docs("out"));
    std::filesystem::create_symlink(tmp / "outside/evil.md", docs("evil.md"));
    std::filesystem::create_directories(docs("real"));
    std::filesystem::create_symlink(docs("real"), docs("alias"));

    EXPECT_THAT(
        edit({.working_dir = "docs", .command = "create", .path = "out/x.md", .file_text = "x"}),
        StartsWith("Error: resolved path "));
    EXPECT_THAT(
        edit({.working_dir = "docs", .command = "create", .path = "evil.md", .file_text = "x"}),
        StartsWith("Error: resolved path "));
    EXPECT_THAT(edit({.working_dir = "docs", .command = "view", .path = "out"}),
                StartsWith("Error: resolved path "));
    EXPECT_FALSE(std::filesystem::exists(tmp / "outside/x.md"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "outside/evil.md"));

    EXPECT_THAT(edit({.working_dir = "docs",
                      .command = "create",
                      .path = "alias/x.md",
                      .file_text = "inside"}),
                StartsWith("File created successfully"));
    EXPECT_EQ(slurp(docs("real/x.md")), "inside");
    EXPECT_THAT(edit({.working_dir = "docs", .command = "view", .path = "."}),
                StartsWith("Here's the files and directories up to 2 levels deep in "));
}

TEST_F(ArmoryTest, OnlyMarkdownPagesOutsideManagedFoldersChange) {
    tmp.write("docs/unit_outline.json", "{}");
    for (const std::string path :
         {"x.txt", "X.MD", "temp/x.md", "validation_results/x.md", "unit_outline.json"}) {
        EXPECT_THAT(
            edit({.working_dir = "docs", .command = "create", .path = path, .file_text = "x"}),
            StartsWith("Error: "))
            << path;
    }
    EXPECT_FALSE(std::filesystem::exists(docs("temp")));
    EXPECT_EQ(slurp(docs("unit_outline.json")), "{}");
    EXPECT_THAT(
        edit({.working_dir = "docs", .command = "create", .path = "a/b.md", .file_text = "b"}),
        StartsWith("File created successfully"));
    EXPECT_EQ(slurp(docs("a/b.md")), "b");
}

TEST_F(ArmoryTest, AllowListAbsentEmptyAndResolved) {
    tmp.write("docs/p.md", "old\n");
    auto replace = [&](const std::string& path) {
        return edit({.working_dir = "docs",
                     .command = "str_replace",
                     .path = path,
                     .old_str = "old",
                     .new_str = "new"});
    };
    deps->allowed_write_paths = std::vector<std::string>{};
    EXPECT_THAT(replace("p.md"), StartsWith("Error: this run may not change any file"));
    deps->allowed_write_paths = std::vector<std::string>{docs("p.md")};
    EXPECT_THAT(replace("q.md"), StartsWith("Error: this run may only change"));
    EXPECT_THAT(replace("sub/../p.md"), HasSubstr("has been edited"));
    EXPECT_THAT(edit({.working_dir = "docs",
                      .command = "str_replace",
                      .path = "./p.md",
                      .old_str = "new",
                      .new_str = "newer"}),
                HasSubstr("has been edited"));
    EXPECT_EQ(slurp(docs("p.md")), "newer\n");
    // `view` is never checked against the list.
    deps->allowed_write_paths = std::vector<std::string>{};
    EXPECT_THAT(edit({.working_dir = "docs", .command = "view", .path = "p.md"}),
                HasSubstr("newer"));
    deps->allowed_write_paths.reset();
    EXPECT_THAT(replace("p.md"), StartsWith("Error: No replacement was performed"));
}

TEST_F(ArmoryTest, MermaidReportFollowsChangesToMarkdownPages) {
    tmp.write("docs/x.md", "# X\n");
    const std::string title = "\n---------- Mermaid validation ----------\n";
    EXPECT_THAT(edit({.working_dir = "docs",
                      .command = "str_replace",
                      .path = "x.md",
                      .old_str = "missing",
                      .new_str = "y"}),
                AllOf(StartsWith("Error: No replacement was performed"), HasSubstr(title)));
    EXPECT_THAT(edit({.working_dir = "docs", .command = "view", .path = "x.md"}),
                Not(HasSubstr(title)));
    EXPECT_THAT(
        edit({.working_dir = "docs", .command = "create", .path = "x.MD", .file_text = "x"}),
        Not(HasSubstr(title)));
}

TEST_F(ArmoryTest, DelegationRefusedForLeafModules) {
    deps->current_module_name = "parser";
    deps->path_to_current_module = {"core", "parser"};
    EXPECT_EQ(armory->generate_sub_module_documentation(loads(R"({"x": ["a.py::A"]})"), nullptr),
              "generate_sub_module_documentation is NOT available for this module (leaf module: "
              "single-file or below the token threshold, or max recursion depth reached). DO NOT "
              "call this tool again for this module. Instead, write the documentation directly "
              "with `str_replace_editor` (create command) as a single `core/parser.md` file "
              "covering the provided core components inline (architecture, components, diagrams, "
              "etc.) — no sub-module fan-out.");
    deps->path_to_current_module.clear();
    deps->current_module_name = "shop";
    EXPECT_THAT(armory->generate_sub_module_documentation(Json::object(), nullptr),
                HasSubstr("as a single `shop.md` file"));
    EXPECT_EQ(*deps->unit_outline, Json::object());
}

TEST_F(ArmoryTest, OverMcp) {
    auto server = armory->as_server();
    server->start();
    test::McpTestClient client(server->url());
    client.initialize();
    const Json tools = client.request("tools/list")["result"]["tools"];
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0]["name"], "generate_sub_module_documentation");
    EXPECT_EQ(tools[1]["name"], "read_code_components");
    EXPECT_EQ(tools[2]["name"], "str_replace_editor");
    EXPECT_EQ(tools[1]["description"], be::tern_armory::READ_CODE_COMPONENTS_DESCRIPTION);
    EXPECT_EQ(tools[2]["description"], be::tern_armory::STR_REPLACE_EDITOR_DESCRIPTION);
    EXPECT_EQ(tools[0]["description"],
              be::tern_armory::GENERATE_SUB_MODULE_DOCUMENTATION_DESCRIPTION);
    for (const Json& tool : tools) {
        EXPECT_FALSE(tool["inputSchema"]["properties"].contains("ctx")) << tool["name"];
    }
    EXPECT_EQ(tools[2]["inputSchema"]["required"], loads(R"(["working_dir", "command"])"));

    // Agents send lists as JSON text now and then.
    Json result = client.call("read_code_components", {{"component_ids", "[\"b.py::B\"]"}});
    EXPECT_EQ(result["isError"], false);
    EXPECT_EQ(test::McpTestClient::text_of(result), "# Component b.py::B:\ndef b(): pass\n\n");

    result = client.call("str_replace_editor",
                         {{"working_dir", "docs"}, {"command", "view"}, {"path", 5}});
    EXPECT_EQ(result["isError"], true);

    // A failing tool is a failed call the agent can read, not a broken server.
    tmp.write("docs/loop.md", "");
    std::filesystem::remove(docs("loop.md"));
    std::filesystem::create_symlink("loop.md", docs("loop.md"));
    result = client.call("str_replace_editor",
                         {{"working_dir", "docs"}, {"command", "view"}, {"path", "loop.md"}});
    EXPECT_EQ(result["isError"], true);
    EXPECT_THAT(test::McpTestClient::text_of(result), HasSubstr("Too many levels"));
    server->stop();
}

}  // namespace
