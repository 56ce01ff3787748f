/*
 * Checks the tools an agent uses to read components, edit pages and hand on sub-modules, first by
 * direct calls and at the end through a running MCP server. The fixture sets up docs, repo and
 * outside folders side by side, so an edit that leaves the docs folder would land where a test can
 * see it. The tests share their settings with the tools through one object and change it between
 * calls, so a call must follow the settings of that moment. Refusals come back as text, so most
 * tests check the answer and then the files on disk.
 */
#include "src/be/tern_armory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/json.hpp"
#include "support/text.hpp"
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
using namespace std::string_literals;

// Reads in binary so that "\r" and bytes that are not UTF-8 come back as stored. A file that
// cannot be opened gives an empty string, which is why tests ask separately whether a file exists
// when its absence matters.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Each test gets new folders, settings and tools, so edit histories and allow lists do not carry
// over from one test to the next.
class ArmoryTest : public testing::Test {
protected:
    void SetUp() override {
        // The .keep files are there only to bring their folders into being; both folders must
        // exist before the tools resolve paths in them.
        tmp.write("docs/.keep", "");
        tmp.write("repo/app.py", "print('hi')\n");
        tmp.write("outside/.keep", "");
        deps->absolute_docs_path = tmp / "docs";
        deps->absolute_repo_path = tmp / "repo";
        // The source of A has blank lines and an indent around it, to show that the text is
        // trimmed before it is printed; the source of B has nothing to trim.
        deps->components =
            std::make_shared<const be::dependency_analyzer::models::core::ComponentGraph>(
                be::dependency_analyzer::models::core::graph_from_json(loads(R"({
                "a.py::A": {"source_code": "\n\n  class A: pass\n\n"},
                "b.py::B": {"source_code": "def b(): pass"}})")));
    }

    std::string edit(EditorArguments arguments) { return armory->str_replace_editor(arguments); }
    std::string docs(const std::string& relative) const { return tmp / ("docs/" + relative); }

    // The three members are built in this order, and it matters: the tools take the settings
    // pointer when they are constructed.
    test::TempDir tmp{"qm-armory"};
    std::shared_ptr<QuillmereDeps> deps = std::make_shared<QuillmereDeps>();
    // Holds the same settings object as deps and not a copy. SetUp fills it in only after this
    // construction, and tests alter it later through deps.
    std::shared_ptr<TernArmory> armory = std::make_shared<TernArmory>(deps, nullptr, false);
};

// The answer has one part for each id, joined by a line break. A found part ends in two line
// breaks of its own, so two found parts have two empty lines between them, while "not found" has
// none and the next part starts on the following line. A leading "./" is dropped from the id, also
// in the message, and an id asked for twice is answered twice.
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
    // Text is replaced by its value only when the whole of it parses: "5" becomes a number, and
    // "[1," and the empty text stay as they are. Values that are not text pass through. The text
    // "null" becomes a null value, so a caller cannot tell it from a missing argument.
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
    // Each entry breaks one rule, and the whole message is compared. Names are matched exactly, so
    // "Docs" is not docs. The path /it's shows the quoting: a value with an apostrophe is put in
    // double quotes, the way Python prints it. The last message shows the path before its ".." is
    // worked out, next to the root it would leave.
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
    // The refused ../x.md would have landed here, next to the docs folder.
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
    // The answer above is compared only by its start, so the disk has to show which of the two
    // names was used.
    EXPECT_TRUE(std::filesystem::exists(docs("it's.md")));
    EXPECT_FALSE(std::filesystem::exists(docs("g.md")));
    // The repository is readable with `view`.
    EXPECT_THAT(edit({.working_dir = "repo", .command = "view", .path = "app.py"}),
                HasSubstr("     1\tprint('hi')"));
}

TEST_F(ArmoryTest, LinksCannotLeadOutOfTheRoot) {
    // Two ways out: a linked folder, and a link to a file that does not exist yet. Creating
    // through the second would make the file in the outside folder, so a missing target must not
    // make the link look harmless. The third link, alias, stays inside docs.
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
    // Reading is confined as well as writing: listing a folder through a link that leads out is
    // refused too.
    EXPECT_THAT(edit({.working_dir = "docs", .command = "view", .path = "out"}),
                StartsWith("Error: resolved path "));
    EXPECT_FALSE(std::filesystem::exists(tmp / "outside/x.md"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "outside/evil.md"));

    // Links as such are allowed. What counts is where the path ends up, and alias leads to a
    // folder within the root.
    EXPECT_THAT(edit({.working_dir = "docs",
                      .command = "create",
                      .path = "alias/x.md",
                      .file_text = "inside"}),
                StartsWith("File created successfully"));
    EXPECT_EQ(slurp(docs("real/x.md")), "inside");
    // The root itself is a valid path and lies within its own bounds; a check that asked for
    // something below the root would refuse it.
    EXPECT_THAT(edit({.working_dir = "docs", .command = "view", .path = "."}),
                StartsWith("Here's the files and directories up to 2 levels deep in "));
}

TEST_F(ArmoryTest, OnlyMarkdownPagesOutsideManagedFoldersChange) {
    // A file that already exists under a name the editor may not change, so that its content can
    // be compared afterwards.
    tmp.write("docs/unit_outline.json", "{}");
    // The ending is compared with its case, so X.MD is no page. The two folders are refused even
    // for names that end in .md.
    for (const std::string path :
         {"x.txt", "X.MD", "temp/x.md", "validation_results/x.md", "unit_outline.json"}) {
        EXPECT_THAT(
            edit({.working_dir = "docs", .command = "create", .path = path, .file_text = "x"}),
            StartsWith("Error: "))
            << path;
    }
    // The refusal has to come before parent folders are made, or an empty temp folder would be
    // left behind.
    EXPECT_FALSE(std::filesystem::exists(docs("temp")));
    EXPECT_EQ(slurp(docs("unit_outline.json")), "{}");
    // The folder a does not exist yet; an accepted create makes the missing parents itself.
    EXPECT_THAT(
        edit({.working_dir = "docs", .command = "create", .path = "a/b.md", .file_text = "b"}),
        StartsWith("File created successfully"));
    EXPECT_EQ(slurp(docs("a/b.md")), "b");
}

// Every file of the folder, path -> bytes.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // Folders are recorded too, so an empty folder made by a refused call would show up as a
        // difference.
        files[entry.path().string()] =
            entry.is_regular_file() ? slurp(entry.path().string()) : "<folder>";
    }
    return files;
}

// A NUL byte ends the path for the system calls, so "..\0/outside/victim.txt\0.md" would pass
// the confinement, the ".md" rule and the temp/ rule as one odd name, then write above the docs
// folder. Every command, from either working directory, is refused and nothing changes.
TEST_F(ArmoryTest, PathsWithANulByteAreRefusedBeforeResolving) {
    // These are the files that a path cut off at the NUL would reach: one above docs, two that the
    // editor may not touch, and an ordinary page.
    tmp.write("outside/victim.txt", "victim");
    tmp.write("docs/unit_outline.json", "{}");
    tmp.write("docs/temp/citation_ledger.json", "[]");
    tmp.write("docs/p.md", "page\n");
    // A change to p.md, so that undo_edit has something it could wrongly take back.
    ASSERT_THAT(edit({.working_dir = "docs",
                      .command = "str_replace",
                      .path = "p.md",
                      .old_str = "page",
                      .new_str = "edited page"}),
                HasSubstr("has been edited"));
    // Taken after the edit above, so p.md holds "edited page" here. It covers the whole temporary
    // folder, with repo and outside, and not only docs.
    const auto before = snapshot(tmp.path());
    // The s suffix is essential: a plain literal would itself end at the first NUL, and the test
    // would send ordinary paths. The entries place the byte in the middle, at the end and alone,
    // and the last one leaves docs and comes back.
    const std::vector<std::string> paths = {
        "..\0/outside/victim.txt\0.md"s,
        "..\0/outside/new\0.md"s,
        "temp\0/citation_ledger.json\0.md"s,
        "unit_outline.json\0.md"s,
        "..\0"s,
        "p.md\0"s,
        "\0"s,
        "../docs/p.md\0.md"s,
    };
    for (const std::string working_dir : {"docs", "repo"}) {
        for (const std::string command : {"view", "create", "str_replace", "insert", "undo_edit"}) {
            for (const std::string& path : paths) {
                const std::string answer = edit({.working_dir = working_dir,
                                                 .command = command,
                                                 .path = path,
                                                 .file_text = "pwned",
                                                 .old_str = "edited page",
                                                 .new_str = "pwned",
                                                 .insert_line = 0});
                // The path is printed as an escaped literal, so that the NUL is visible in the
                // message of a failed check.
                const std::string where =
                    working_dir + " " + command + " " + support::py_repr(path);
                // The order of the rules shows here: in repo, any command but view is refused
                // before the path is looked at. Of the 80 combinations 32 end here, and the other
                // 48 must name the NUL byte.
                if (working_dir == "repo" && command != "view") {
                    EXPECT_EQ(answer,
                              "The `view` command is the only allowed command when `working_dir` "
                              "is `repo`.")
                        << where;
                    continue;
                }
                // Most of these paths end in .md, yet a refused path must not be handed on to the
                // Mermaid check, which would try to open it.
                EXPECT_THAT(answer, AllOf(StartsWith("Error: the path "),
                                          HasSubstr("holds a NUL byte"), Not(HasSubstr("Mermaid"))))
                    << where;
            }
        }
    }
    EXPECT_EQ(snapshot(tmp.path()), before);
    // A NUL in the folder itself is refused the same way.
    deps->absolute_docs_path = tmp / "docs\0/.."s;
    EXPECT_THAT(
        edit({.working_dir = "docs", .command = "create", .path = "x.md", .file_text = "x"}),
        HasSubstr("holds a NUL byte"));
    EXPECT_EQ(snapshot(tmp.path()), before);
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
    // A list that is there but empty forbids every change. It is not the same as no list, which is
    // tried at the end of the test.
    deps->allowed_write_paths = std::vector<std::string>{};
    EXPECT_THAT(replace("p.md"), StartsWith("Error: this run may not change any file"));
    deps->allowed_write_paths = std::vector<std::string>{docs("p.md")};
    // No q.md exists, but the answer speaks of the list: the list is checked before the file is
    // looked up.
    EXPECT_THAT(replace("q.md"), StartsWith("Error: this run may only change"));
    // The list holds the absolute path of p.md, and the two spellings used here match it only once
    // they are resolved. There is no folder sub; the ".." is worked out all the same.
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
    // With no list the edit reaches the file. It then fails only because the page now reads
    // "newer" and holds no "old", so this error shows that the list no longer stands in the way.
    deps->allowed_write_paths.reset();
    EXPECT_THAT(replace("p.md"), StartsWith("Error: No replacement was performed"));
}

TEST_F(ArmoryTest, MermaidReportFollowsChangesToMarkdownPages) {
    tmp.write("docs/x.md", "# X\n");
    const std::string title = "\n---------- Mermaid validation ----------\n";
    // The replacement fails and the page stays as it was, but the report is still added: it
    // describes the page after the command, whether or not the command changed it.
    EXPECT_THAT(edit({.working_dir = "docs",
                      .command = "str_replace",
                      .path = "x.md",
                      .old_str = "missing",
                      .new_str = "y"}),
                AllOf(StartsWith("Error: No replacement was performed"), HasSubstr(title)));
    EXPECT_THAT(edit({.working_dir = "docs", .command = "view", .path = "x.md"}),
                Not(HasSubstr(title)));
    // A name the editor refuses gets no report. The ending differs from a page's only in its case.
    EXPECT_THAT(
        edit({.working_dir = "docs", .command = "create", .path = "x.MD", .file_text = "x"}),
        Not(HasSubstr(title)));
}

// Every answer of a session of edits on a page with good and bad diagrams, CR line ends and no
// final line break, compared whole: the editor and the Mermaid check must answer byte for byte
// as they did before their rewrite for speed.
TEST_F(ArmoryTest, EditorAnswersStayByteForByte) {
    // The page mixes three kinds of line: some end in "\r\n", some in "\n", and one has a lone
    // "\r" in its middle. With no line break at the end as well, it shows up any step that evens
    // out line ends.
    tmp.write("docs/g.md",
              "# Golden\r\n\r\nIntro line.\n\n```mermaid\ngraph TD\n  A --> B\n```\n\nMiddle \r "
              "line.\n\n```mermaid\nnotADiagram\n  A --> B\n```\n\nEnd line");
    const std::string title = "\n---------- Mermaid validation ----------\n";
    // The report of the page's one bad diagram, which moves as lines come and go above it.
    auto bad_diagram = [](int fence_line, int type_line) {
        return "1 Mermaid problem in g.md (1 of 2 diagrams); fix each and check the page again:\n- "
               "Diagram 2 (opens on line " +
               std::to_string(fence_line) + "), line " + std::to_string(type_line) +
               ": `notADiagram` is not a Mermaid diagram type (the names are case-sensitive). Fix: "
               "start the diagram with a known type, e.g. flowchart TD, sequenceDiagram, "
               "classDiagram, stateDiagram-v2, erDiagram, gantt, pie or mindmap.";
    };
    // The answer to a change of g.md around the snippet of its lines.
    auto edited = [](const std::string& snippet) {
        return "The file <docs>/g.md has been edited. Here's the result of running `cat -n` on a "
               "snippet of <docs>/g.md:\n" +
               snippet +
               "\nReview the changes and make sure they are as expected. Edit the file again if "
               "necessary.";
    };
    // The steps build on each other and cannot be reordered. Three edits of g.md succeed, and
    // failed ones leave no history, so three undos work and the fourth finds nothing. Each file
    // has its own history: undoing the creation of n.md in between removes that file and leaves
    // the edits of g.md alone. In bad.md the byte 0xff is shown as a replacement character, but it
    // stays in the file: the check still finds it, at position 5 instead of 4 once "bad" has
    // become "good".
    const std::vector<std::pair<EditorArguments, std::string>> session = {
        {{.command = "view", .path = "g.md"},
         "Here's the result of running `cat -n` on <docs>/g.md:\n     1\t# Golden\r\n     2\t\r\n  "
         "   3\tIntro line.\n     4\t\n     5\t```mermaid\n     6\tgraph TD\n     7\t  A --> B\n   "
         "  8\t```\n     9\t\n    10\tMiddle \r line.\n    11\t\n    12\t```mermaid\n    "
         "13\tnotADiagram\n    14\t  A --> B\n    15\t```\n    16\t\n    17\tEnd line\n"},
        {{.command = "str_replace",
          .path = "g.md",
          .old_str = "Intro line.",
          .new_str = "Intro line,\nnow two lines."},
         edited("     1\t# Golden\r\n     2\t\r\n     3\tIntro line,\n     4\tnow two lines.\n     "
                "5\t\n     6\t```mermaid\n     7\tgraph TD\n     8\t  A --> B") +
             title + bad_diagram(14, 15)},
        {{.command = "str_replace", .path = "g.md", .old_str = "line", .new_str = "x"},
         "Error: No replacement was performed. Multiple occurrences of old_str `line` in lines 3, "
         "4, 11, 18. Please ensure it is unique." +
             title + bad_diagram(14, 15)},
        {{.command = "str_replace", .path = "g.md", .old_str = "absent", .new_str = "x"},
         "Error: No replacement was performed, old_str `absent` did not appear verbatim in "
         "<docs>/g.md." +
             title + bad_diagram(14, 15)},
        {{.command = "insert", .path = "g.md", .new_str = "Inserted.", .insert_line = 3},
         edited("     1\t# Golden\r\n     2\t\r\n     3\tIntro line,\n     4\tInserted.\n     "
                "5\tnow two lines.\n     6\t\n     7\t```mermaid\n     8\tgraph TD") +
             title + bad_diagram(15, 16)},
        {{.command = "insert", .path = "g.md", .new_str = "Tail.", .insert_line = 19},
         edited("    16\t  A --> B\n    17\t```\n    18\t\n    19\tEnd line\n    20\tTail.") +
             title + bad_diagram(15, 16)},
        {{.command = "insert", .path = "g.md", .new_str = "x", .insert_line = 99},
         "Error: Invalid `insert_line` parameter: 99. It should be a whole number within the range "
         "of lines of the file: [0, 20]" +
             title + bad_diagram(15, 16)},
        {{.command = "undo_edit", .path = "g.md"},
         "Last edit to <docs>/g.md undone successfully." + title + bad_diagram(15, 16)},
        {{.command = "create",
          .path = "n.md",
          .file_text = "```mermaid\nsequenceDiagram\n  A->>B: hi\n```\n"},
         "File created successfully at: <docs>/n.md" + title +
             "The Mermaid diagram in n.md passed the check."},
        {{.command = "create", .path = "n.md", .file_text = "again"},
         "Error: File already exists at: <docs>/n.md. Cannot overwrite files using command "
         "`create`." +
             title + "The Mermaid diagram in n.md passed the check."},
        {{.command = "undo_edit", .path = "n.md"},
         "Last edit to <docs>/n.md undone successfully." + title +
             "Mermaid check skipped: n.md could not be read (FileNotFoundError)."},
        {{.command = "undo_edit", .path = "g.md"},
         "Last edit to <docs>/g.md undone successfully." + title + bad_diagram(14, 15)},
        {{.command = "undo_edit", .path = "g.md"},
         "Last edit to <docs>/g.md undone successfully." + title + bad_diagram(13, 14)},
        {{.command = "undo_edit", .path = "g.md"},
         "Error: No edit history found for <docs>/g.md." + title + bad_diagram(13, 14)},
        {{.command = "create", .path = "bad.md", .file_text = "bad \xff byte\n"},
         "File created successfully at: <docs>/bad.md" + title +
             "Mermaid check skipped: bad.md is not valid UTF-8 ('utf-8' codec can't decode byte "
             "0xff in position 4: invalid start byte)."},
        {{.command = "str_replace", .path = "bad.md", .old_str = "bad", .new_str = "good"},
         "The file <docs>/bad.md has been edited. Here's the result of running `cat -n` on a "
         "snippet of <docs>/bad.md:\n     1\tgood \xef\xbf\xbd byte\nReview the changes and make "
         "sure they are as expected. Edit the file again if necessary." +
             title +
             "Mermaid check skipped: bad.md is not valid UTF-8 ('utf-8' codec can't decode byte "
             "0xff in position 5: invalid start byte)."},
    };
    const std::string root = tmp / "docs";
    for (std::size_t step = 0; step < session.size(); ++step) {
        // Works on a copy, as the table is constant and its entries leave out the working
        // directory.
        EditorArguments arguments = session[step].first;
        arguments.working_dir = "docs";
        std::string answer = edit(arguments);
        // The temporary root differs from run to run, so it is replaced by a fixed word before
        // comparing. The search resumes at the same place without looping for ever, because the
        // inserted word does not contain the root.
        for (std::size_t at = answer.find(root); at != std::string::npos;
             at = answer.find(root, at)) {
            answer.replace(at, root.size(), "<docs>");
        }
        EXPECT_EQ(answer, session[step].second) << "step " << step;
    }
    // After the last undo the page must equal its first bytes, with both "\r\n" ends, the lone
    // "\r" and no final line break.
    EXPECT_EQ(slurp(docs("g.md")),
              "# Golden\r\n\r\nIntro line.\n\n```mermaid\ngraph TD\n  A --> B\n```\n\nMiddle \r "
              "line.\n\n```mermaid\nnotADiagram\n  A --> B\n```\n\nEnd line");
}

TEST_F(ArmoryTest, DelegationRefusedForLeafModules) {
    // The page named in the refusal is built from the module's path joined by slashes, here
    // core/parser.md.
    deps->current_module_name = "parser";
    deps->path_to_current_module = {"core", "parser"};
    EXPECT_EQ(armory->generate_sub_module_documentation(loads(R"({"x": ["a.py::A"]})"), nullptr),
              "generate_sub_module_documentation is NOT available for this module (leaf module: "
              "single-file or below the token threshold, or max recursion depth reached). DO NOT "
              "call this tool again for this module. Instead, write the documentation directly "
              "with `str_replace_editor` (create command) as a single `core/parser.md` file "
              "covering the provided core components inline (architecture, components, diagrams, "
              "etc.) — no sub-module fan-out.");
    // With an empty path the module's own name is used, which gives shop.md. An empty request is
    // refused just like one that names components.
    deps->path_to_current_module.clear();
    deps->current_module_name = "shop";
    EXPECT_THAT(armory->generate_sub_module_documentation(Json::object(), nullptr),
                HasSubstr("as a single `shop.md` file"));
    // A refusal must leave the outline untouched: nothing of the requested sub-modules may be
    // entered.
    EXPECT_EQ(*deps->unit_outline, Json::object());
}

// Goes through the whole chain of server, protocol and argument checks. The tests above call the
// methods directly and would not notice a wrong schema or a lost error.
TEST_F(ArmoryTest, OverMcp) {
    auto server = armory->as_server();
    server->start();
    test::McpTestClient client(server->url());
    // The protocol asks for this handshake before any other request.
    client.initialize();
    const Json tools = client.request("tools/list")["result"]["tools"];
    // Stops the test here if the number is wrong, since the entries are then read by index. The
    // order of the tools is part of what is checked.
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0]["name"], "generate_sub_module_documentation");
    EXPECT_EQ(tools[1]["name"], "read_code_components");
    EXPECT_EQ(tools[2]["name"], "str_replace_editor");
    EXPECT_EQ(tools[1]["description"], be::tern_armory::READ_CODE_COMPONENTS_DESCRIPTION);
    EXPECT_EQ(tools[2]["description"], be::tern_armory::STR_REPLACE_EDITOR_DESCRIPTION);
    EXPECT_EQ(tools[0]["description"],
              be::tern_armory::GENERATE_SUB_MODULE_DOCUMENTATION_DESCRIPTION);
    for (const Json& tool : tools) {
        // An agent would try to fill in any argument it sees, so a context argument must not show
        // up in the schema.
        EXPECT_FALSE(tool["inputSchema"]["properties"].contains("ctx")) << tool["name"];
    }
    // The path is not listed as required, because file can take its place; when both are missing,
    // the tool answers with its own message.
    EXPECT_EQ(tools[2]["inputSchema"]["required"], loads(R"(["working_dir", "command"])"));

    // Agents send lists as JSON text now and then.
    Json result = client.call("read_code_components", {{"component_ids", "[\"b.py::B\"]"}});
    // The argument arrives as one string that holds a list. It has to be decoded before the types
    // are checked, or the call would fail.
    EXPECT_EQ(result["isError"], false);
    EXPECT_EQ(test::McpTestClient::text_of(result), "# Component b.py::B:\ndef b(): pass\n\n");

    // The leniency has a limit: a number is not turned into a path, and the call is marked as
    // failed.
    result = client.call("str_replace_editor",
                         {{"working_dir", "docs"}, {"command", "view"}, {"path", 5}});
    EXPECT_EQ(result["isError"], true);

    // A failing tool is a failed call the agent can read, not a broken server.
    tmp.write("docs/loop.md", "");
    // The file is removed so that a link can take its name. The link's target is looked up beside
    // the link, so it points to itself, and resolving it fails with the system's error for too
    // many links.
    std::filesystem::remove(docs("loop.md"));
    std::filesystem::create_symlink("loop.md", docs("loop.md"));
    result = client.call("str_replace_editor",
                         {{"working_dir", "docs"}, {"command", "view"}, {"path", "loop.md"}});
    EXPECT_EQ(result["isError"], true);
    // The system's own message has to reach the agent, and the server has to be up to send it.
    EXPECT_THAT(test::McpTestClient::text_of(result), HasSubstr("Too many levels"));
    server->stop();
}

}  // namespace
