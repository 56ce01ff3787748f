// `quillmere update` end to end, through the fake `claude` speaking MCP to the tool server: the
// update agent patches its page with `str_replace_editor`, is refused on another page, and ends
// with a verdict block. The docs folder is given relative to the working directory and is handed
// on unchanged: the write check compares resolved paths, and no working directory changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"
#include "tests/temp_dir.hpp"

namespace {

using namespace quillmere;
using support::Json;
using testing::HasSubstr;

// Compared with NEW_GRAPH, LedgerEntry is renamed, Ledger is unchanged and RetryPolicy is deleted.
const char* const OLD_GRAPH = R"({
  "pay/ledger.py::LedgerEntry": {"name": "LedgerEntry", "source_code": "class LedgerEntry: ..."},
  "pay/ledger.py::Ledger": {"name": "Ledger", "source_code": "class Ledger: ..."},
  "pay/retry.py::RetryPolicy": {"name": "RetryPolicy", "source_code": "class RetryPolicy: ..."}
})";
// Entry keeps the exact source text that LedgerEntry had, and the run is expected to report the
// pair as a rename. Keep the two texts equal when editing either graph.
const char* const NEW_GRAPH = R"({
  "pay/ledger.py::Entry": {"name": "Entry", "source_code": "class LedgerEntry: ..."},
  "pay/ledger.py::Ledger": {"name": "Ledger", "source_code": "class Ledger: ..."}
})";

// The update agent's run: the editor calls in order, then its verdict on the ledger page.
std::string agent_scenario(const std::vector<std::string>& editor_calls,
                           const std::string& verdict) {
    // The script starts the session, makes one call per line, and closes with a result whose text
    // ends in the verdict JSON. Calls and verdict are pasted in without escaping, so a call has to
    // stay on one line and the verdict has to be a plain word.
    std::string scenario = "@init\n@mcp-init\n";
    for (const std::string& call : editor_calls) {
        scenario += "@mcp-call str_replace_editor " + call + "\n";
    }
    return scenario + R"(@result Done. {"verdicts": {"pay/ledger.md": {"verdict": ")" + verdict +
           R"(", "reason": "renamed id"}}, "notes": ""})" + "\n";
}

// Gives a test its own small repo, docs folder and graphs, and runs the real binary on them.
// GoogleTest builds a new fixture object per test, so files written by one test are not seen by
// the next.
class UpdateCommandTest : public testing::Test {
protected:
    // ledger.md is the one page that still cites the old id, so it is the only stale one; pay.md
    // merely links to it and has to come through unchanged. No graph is saved under docs/temp, so
    // a test has to pass --old-graph or write a saved graph itself.
    void SetUp() override {
        tmp.write("repo/pay/ledger.py", "class Entry: ...\n");
        tmp.write("old-graph.json", OLD_GRAPH);
        tmp.write("graph.json", NEW_GRAPH);
        tmp.write("docs/unit_outline.json",
                  R"({"pay": {"components": [], "children": {"ledger": {"components":
                      ["pay/ledger.py::Entry", "pay/ledger.py::Ledger"]}}}})");
        tmp.write("docs/metadata.json", R"({"generation_info": {"layout": "hierarchical"}})");
        tmp.write("docs/pay.md", "# Pay\n\nSee the [ledger](pay/ledger.md).\n");
        tmp.write("docs/pay/ledger.md",
                  "# Ledger\n\nBooks one pay/ledger.py::LedgerEntry per charge.\n");
    }

    // The scenario file is written anew per call, so a test can run the command several times with
    // different agent behaviour. Extra arguments go after the fixed ones.
    support::RunResult update(const std::string& scenario, std::vector<std::string> extra = {}) {
        tmp.write("scenario", scenario);
        // getenv returns null when PATH is unset, and a std::string must not be built from null;
        // the conditional below puts an empty text in its place.
        const char* path = ::getenv("PATH");
        std::vector<std::string> argv = {QM_BINARY_DIR "/quillmere",
                                         "update",
                                         "repo",
                                         "--docs",
                                         "docs",
                                         "--graph",
                                         "graph.json"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The relative paths repo, docs and graph.json resolve against the temporary folder
        // because it is the working directory. tests/fakes comes first in PATH so that the fake
        // claude is found before an installed one.
        return support::run(
            {.argv = argv,
             .cwd = tmp.path(),
             .env = std::map<std::string, std::string>{
                 {"PATH", std::string(QM_SOURCE_DIR) + "/tests/fakes:" + (path ? path : "")},
                 {"HOME", tmp.path()},
                 {"FAKE_CLAUDE_SCENARIO", tmp / "scenario"},
                 {"FAKE_CLAUDE_RECORD", tmp / "rec"}}});
    }

    test::TempDir tmp{"qm-update"};
};

TEST_F(UpdateCommandTest, TheAgentPatchesItsPageOnlyAndTheRunIsRecorded) {
    const std::string patch =
        R"({"working_dir": "docs", "command": "str_replace", "path": "pay/ledger.md", )"
        R"("old_str": "pay/ledger.py::LedgerEntry", "new_str": "pay/ledger.py::Entry"})";
    // pay.md exists and does contain "# Pay", so this edit would match. If it fails, that is due
    // to the limit on which page may change and not to a missing text.
    const std::string other =
        R"({"working_dir": "docs", "command": "str_replace", "path": "pay.md", )"
        R"("old_str": "# Pay", "new_str": "# Hijacked"})";
    // The agent claims "no-op" although its first call changes the page, which sets its word
    // against the state of the file.
    auto result =
        update(agent_scenario({patch, other}, "no-op"), {"--old-graph", "old-graph.json"});
    ASSERT_EQ(result.returncode, 0) << result.stdout_text << result.stderr_text;

    EXPECT_EQ(test::read_file(tmp / "docs/pay/ledger.md"),
              "# Ledger\n\nBooks one pay/ledger.py::Entry per charge.\n");
    EXPECT_EQ(test::read_file(tmp / "docs/pay.md"), "# Pay\n\nSee the [ledger](pay/ledger.md).\n");
    const std::string calls = test::read_file(tmp / "rec/calls.1");
    // The refusal goes back to the agent as the text of the tool call and does not end the run:
    // the status above is still 0.
    EXPECT_THAT(calls, HasSubstr("Error: this run may only change ['docs/pay/ledger.md']"));
    EXPECT_THAT(test::read_file(tmp / "rec/stdin.1"), HasSubstr("Page to fix: `pay/ledger.md`\n"));

    const Json report = support::loads(result.stdout_text);
    // Both pages are scanned and one has a hit. The report names a page by its module, "ledger",
    // while the agent's verdict block uses the path pay/ledger.md.
    EXPECT_EQ(report["scan"], support::loads(R"({"scanned": 2,
        "pages_with_hits": {"ledger": [{"kind": "renamed", "old": "pay/ledger.py::LedgerEntry",
                                        "new": "pay/ledger.py::Entry"}]},
        "fixed": ["ledger"]})"));
    // The page changed, so the agent's "no-op" reads as a patch; its reason stays.
    EXPECT_EQ(report["record"]["verdicts"], support::loads(R"([{"page": "ledger",
        "verdict": "patch", "reason": "renamed id", "source": "drift_probe", "changed": true}])"));
    EXPECT_EQ(report["record"]["pages_written"], Json::array({"ledger"}));
    EXPECT_EQ(report["record"]["calls"][0]["error"], nullptr);
    EXPECT_EQ(report["record"]["calls"][0]["usage"]["cost_usd"], 0.0016);
    // The deleted component of pay/retry.py had no owner: the leaf owning its folder adopts it.
    EXPECT_EQ(report["adoptions"]["pay/retry.py::RetryPolicy"]["leaf_path"],
              Json::array({"pay", "ledger"}));
    EXPECT_EQ(report["options"]["rung"], "3");
    EXPECT_EQ(report["index_path"], "docs/temp/citation_ledger.json");
    EXPECT_TRUE(std::filesystem::exists(tmp / "docs/temp/citation_ledger.json"));
    // The run saves the current graph under the name of the repo folder. Later runs depend on this
    // file, since it is what they compare with when --old-graph is absent.
    EXPECT_TRUE(
        std::filesystem::exists(tmp / "docs/temp/dependency_graphs/repo_dependency_graph.json"));
}

TEST_F(UpdateCommandTest, ThePreviousGraphIsTheSnapshotOfTheLastSavedOne) {
    // Without --old-graph and without a saved graph there is nothing to compare with.
    auto first = update("");
    EXPECT_EQ(first.returncode, 1);
    EXPECT_THAT(first.stderr_text, HasSubstr("quillmere: error: No previous component graph in "
                                             "docs/temp/dependency_graphs"));

    // A saved graph, and a leftover of another checkout name that the update prunes. The probe
    // is switched off: no agent runs.
    tmp.write("docs/temp/dependency_graphs/repo_dependency_graph.json", OLD_GRAPH);
    tmp.write("docs/temp/dependency_graphs/old_checkout_dependency_graph.json", "{}");
    // The scripted agent would exit with 1 at once, so the success below, together with the
    // missing record of runs, shows that it was not started. The option set by hand also has to
    // hold on top of the "3b" preset.
    auto second = update("@exit 1\n", {"--set", "use_drift_probe=false", "--rung", "3b"});
    ASSERT_EQ(second.returncode, 0) << second.stderr_text;
    EXPECT_FALSE(std::filesystem::exists(tmp / "rec/runs"));
    const Json report = support::loads(second.stdout_text);
    EXPECT_EQ(report["scan"], nullptr);
    EXPECT_EQ(report["options"]["use_drift_probe"], false);
    // The saved graph is kept as the .prev file, since the same run puts the new graph in its
    // place. Both sides are parsed first, so formatting does not matter.
    EXPECT_EQ(support::loads(test::read_file(
                  tmp / "docs/temp/dependency_graphs/repo_dependency_graph.prev.json")),
              support::loads(OLD_GRAPH));
    EXPECT_FALSE(std::filesystem::exists(
        tmp / "docs/temp/dependency_graphs/old_checkout_dependency_graph.json"));

    // A setting without an equals sign ends with status 1, unlike a well-formed one with a bad
    // value, which ends with 2.
    auto bad = update("", {"--set", "use_drift_probe"});
    EXPECT_EQ(bad.returncode, 1);
    EXPECT_THAT(bad.stderr_text, HasSubstr("--set takes NAME=JSON"));
}

TEST_F(UpdateCommandTest, AFailedFixReadsAsAnError) {
    // The agent starts and then dies before giving a verdict. The command fails, yet it still
    // prints a complete report, which is parsed below.
    auto result = update("@init\n@exit 1\n", {"--old-graph", "old-graph.json"});
    EXPECT_EQ(result.returncode, 1);
    const Json report = support::loads(result.stdout_text);
    const Json& verdict = report["record"]["verdicts"][0];
    EXPECT_EQ(verdict["verdict"], "error");
    EXPECT_THAT(verdict["reason"].get<std::string>(), HasSubstr("RuntimeError: "));
    EXPECT_EQ(verdict["changed"], false);
    // The failure is recorded twice with the same text, once for the call and once as the reason
    // of the page's verdict.
    EXPECT_EQ(report["record"]["calls"][0]["error"], verdict["reason"]);
    EXPECT_EQ(report["record"]["pages_written"], Json::array());
}

TEST_F(UpdateCommandTest, APageThatLeadsOutOfTheDocsFolderIsNotFixed) {
    // The stale page is a link to a file beside the docs folder: no agent may write there.
    tmp.write("outside/ledger.md", "# Ledger\n\nBooks one pay/ledger.py::LedgerEntry.\n");
    // The regular page has to go first, because create_symlink fails when the path exists. The
    // target is relative to the link's own folder, docs/pay, so two steps up lead to the temporary
    // folder and from there to outside.
    std::filesystem::remove(tmp / "docs/pay/ledger.md");
    std::filesystem::create_symlink("../../outside/ledger.md", tmp / "docs/pay/ledger.md");
    // The old text does occur in the linked file, so this edit would change it if an agent got to
    // run; the unchanged content below therefore means something.
    const std::string patch =
        R"({"working_dir": "docs", "command": "str_replace", "path": "pay/ledger.md", )"
        R"("old_str": "LedgerEntry", "new_str": "Entry"})";
    auto result = update(agent_scenario({patch}, "patch"), {"--old-graph", "old-graph.json"});
    EXPECT_EQ(result.returncode, 1) << result.stdout_text << result.stderr_text;
    EXPECT_EQ(test::read_file(tmp / "outside/ledger.md"),
              "# Ledger\n\nBooks one pay/ledger.py::LedgerEntry.\n");
    EXPECT_FALSE(std::filesystem::exists(tmp / "rec/calls.1"));  // no agent ran

    const Json report = support::loads(result.stdout_text);
    // The page is still read through the link and counted as stale; it is the fixing that is held
    // back, so fixed stays empty.
    EXPECT_TRUE(report["scan"]["pages_with_hits"].contains("ledger"));
    EXPECT_EQ(report["scan"]["fixed"], Json::array());
    const Json& verdicts = report["record"]["verdicts"];
    // An ASSERT is used because the lines below index the first verdict, which has to exist.
    ASSERT_EQ(verdicts.size(), 1u) << verdicts;
    EXPECT_EQ(verdicts[0]["page"], "ledger");
    EXPECT_EQ(verdicts[0]["verdict"], "error");
    EXPECT_EQ(verdicts[0]["changed"], false);
    // The message quotes the fully resolved target. canonical does the same on this side, which
    // matters where the temporary folder is itself reached through a link.
    EXPECT_EQ(verdicts[0]["reason"],
              "not fixed: the page is a link to '" +
                  std::filesystem::canonical(tmp / "outside/ledger.md").string() +
                  "' outside the docs folder; nothing was written");
    EXPECT_EQ(report["record"]["calls"], Json::array());
    EXPECT_EQ(report["record"]["pages_written"], Json::array());
}

TEST_F(UpdateCommandTest, SetValuesOfTheWrongTypeOrRangeAreRefused) {
    // Each refused before the run starts: status 2, the option named, nothing written.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"(k_hop="many")", "update option 'k_hop' takes a whole number of at least 0, got 'many'"},
        {"k_hop=-5", "update option 'k_hop' takes a whole number of at least 0, got -5"},
        {R"(tau_ren="x")", "update option 'tau_ren' takes a number from 0 to 1, got 'x'"},
        {R"(use_drift_probe={"a":[1]})",
         "update option 'use_drift_probe' takes true or false, got {'a': [1]}"},
    };
    // The part after the equals sign is JSON, which is why text values carry their own quotes. The
    // messages are those of check_override, with a pointer to the help added.
    for (const auto& [setting, message] : refused) {
        auto result = update("", {"--old-graph", "old-graph.json", "--set", setting});
        EXPECT_EQ(result.returncode, 2) << setting << result.stderr_text;
        EXPECT_EQ(result.stderr_text, "quillmere: error: " + message +
                                          "\nRun 'quillmere update --help' to see the options.\n")
            << setting;
        EXPECT_EQ(result.stdout_text, "") << setting;
    }
    // This has to come before the accepted run below, because a run that goes through creates
    // docs/temp.
    EXPECT_FALSE(std::filesystem::exists(tmp / "docs/temp"));

    // Values of the right type and range still set their option; null keeps the default.
    auto accepted = update("", {"--old-graph", "old-graph.json", "--set", "use_drift_probe=false",
                                "--set", "k_hop=0", "--set", "tau_ren=1", "--set", "tau_nb=0.25",
                                "--set", "max_diff_tokens=null", "--set", R"(extra={"a":[1]})"});
    ASSERT_EQ(accepted.returncode, 0) << accepted.stderr_text;
    const Json options = support::loads(accepted.stdout_text)["options"];
    // Zero is the lowest k_hop allowed and has to arrive as a real value, not be taken for
    // "unset".
    EXPECT_EQ(options["k_hop"], 0);
    EXPECT_EQ(options["tau_ren"], 1);
    EXPECT_EQ(options["tau_nb"], 0.25);
    // null leaves max_diff_tokens at its default of 8000, just as a null override does in
    // from_rung.
    EXPECT_EQ(options["max_diff_tokens"], 8000);
    EXPECT_EQ(options["extra"], support::loads(R"({"a":[1]})"));
}

}  // namespace
