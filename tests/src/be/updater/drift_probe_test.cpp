/*
 * Tests finding stale ids, names and page links in pages, and having an agent fix the pages that
 * hold them. The scan tests call find_stale_items on a fixed table and on random texts, where
 * naive_items gives the expected answer. The prober tests write three pages to a temporary
 * directory and pass in a ScriptedBackend, whose script plays the agent and may edit those pages
 * on disk. After the run they compare the summary, the shared record and what the backend kept.
 * Pages and record carry over between runs, so a test with several runs must renew both.
 */
#include "src/be/updater/drift_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <random>

#include "src/be/updater/citation_ledger.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "tests/temp_dir.hpp"

namespace {

namespace dp = quillmere::be::updater::drift_probe;
namespace core = quillmere::be::dependency_analyzer::models::core;
namespace support = quillmere::support;
using quillmere::be::backend::AgentReply;
using quillmere::be::updater::graph_diff::GraphDiff;
using quillmere::be::updater::record::UpdateRecord;
using support::Json;
using support::loads;
using testing::ElementsAre;
using testing::HasSubstr;
using Deps = quillmere::be::agent_tools::deps::QuillmereDeps;

// The id serves as both map key and node id, so a repeated id would replace the earlier node.
// Repeated names are fine, and OLD_GRAPH needs one: Shared1 sits under two ids.
core::ComponentGraph graph_of(const std::vector<std::pair<std::string, std::string>>& nodes) {
    core::ComponentGraph graph;
    for (const auto& [id, name] : nodes) {
        graph.insert_or_assign(id, core::Node{.id = id, .name = name});
    }
    return graph;
}

// The previous graph of the table below.
const core::ComponentGraph OLD_GRAPH = graph_of({
    {"m.py::Foo", "Foo"},
    {"w.py::Widget", "Widget"},
    {"k.py::Keeper", "Keeper"},
    {"s.py::Shared1", "Shared1"},
    {"t.py::Shared1", "Shared1"},
    {"t.py::Tiny", "Tiny"},
    {"r.py::a+b(c)", "a+b(c)"},
    {"d.py::Dropped", "Dropped"},
});

// Pairs run from old id to new id, and each rename sets up a different rule: Foo changes file and
// name, Widget only its name, Keeper only its file. t.py::Shared1 is in neither list, so the name
// Shared1 still has a holder that did not move and cannot tell which component a page means.
const GraphDiff DIFF{
    .renamed = {{"m.py::Foo", "n.py::Foo2"},
                {"w.py::Widget", "w.py::Gadget"},
                {"k.py::Keeper", "k2.py::Keeper"},
                {"s.py::Shared1", "s.py::Shared2"},
                {"t.py::Tiny", "t.py::Small"}},
    .deleted = {"r.py::a+b(c)", "d.py::Dropped"},
};

// Links are judged against two known pages, here and other_here, and one removed page with a
// successor. A link to gone.md is in none of these sets, which is why its item carries a null
// replacement.
Json items_of(const std::string& text, const dp::PageSet& removed = {"removed"}) {
    return dp::find_stale_items(text, DIFF, OLD_GRAPH, {"here", "other_here"}, removed,
                                {{"removed", "successor"}});
}

// An id counts wherever its characters occur, while a short name counts only with a backtick
// touching it on both sides. So `Widget` gives an item, but the bare word, `Widget()` and a name
// followed by a space before the closing backtick give none.
TEST(FindStaleItems, TableOfPages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // An id inside a longer id is still a plain substring; the name form is then not tried.
        {"See `m.py::FooBar` and `Foo`.", R"([{"kind": "renamed", "old": "m.py::Foo",
                                              "new": "n.py::Foo2"}])"},
        {"`Widget` draws.", R"([{"kind": "renamed", "old": "Widget", "new": "Gadget"}])"},
        {"Widget draws; `Widget()` too; `Widget `.", "[]"},
        // A rename that keeps its short name, a shared name, a name too short: never by name.
        {"`Keeper` `Shared1` `Tiny`", "[]"},
        {"The id k.py::Keeper moved.",
         R"([{"kind": "renamed", "old": "k.py::Keeper", "new": "k2.py::Keeper"}])"},
        // A name with regular-expression characters matches literally.
        {"`a+b(c)` and `aab(c)`", R"j([{"kind": "deleted", "old": "a+b(c)"}])j"},
        {"`Dropped`, d.py::Dropped", R"([{"kind": "deleted", "old": "d.py::Dropped"}])"},
        // Links: a removed stem anywhere, in angle brackets too; a missing page only without a
        // folder; one item per stem.
        {"[a](../x/removed.md#part) [b](<removed.md>)",
         R"([{"kind": "deleted_page", "old": "removed", "replacement": "successor"}])"},
        {"[a](gone.md) [b](gone.md#x) ![c](gone.md) [d](sub/other.md) [e](here.md)",
         R"([{"kind": "deleted_page", "old": "gone", "replacement": null}])"},
        // Item order: renamed, deleted, links; whatever the order in the text.
        {"[x](gone.md) d.py::Dropped `Widget` m.py::Foo",
         R"([{"kind": "renamed", "old": "m.py::Foo", "new": "n.py::Foo2"},
             {"kind": "renamed", "old": "Widget", "new": "Gadget"},
             {"kind": "deleted", "old": "d.py::Dropped"},
             {"kind": "deleted_page", "old": "gone", "replacement": null}])"},
        {"", "[]"},
    };
    // Expected items are parsed before the comparison, so the line breaks and indentation in the
    // table do not matter, but the order of the items in the array does.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(items_of(text), loads(expected)) << text;
    }
}

// The scan written plainly, with one search per id and name: the reference for the
// one-pass filter.
Json naive_items(const std::string& text, const GraphDiff& diff, const core::ComponentGraph& old) {
    // Only components that left their old id can be stale, so the old ids of renames and the
    // deleted ids together form the list whose names are looked up. The unique names come from
    // citation_ledger, so this reference checks the searching and not the rule for uniqueness.
    std::vector<std::string> gone;
    for (const auto& [old_id, new_id] : diff.renamed) {
        gone.push_back(old_id);
    }
    gone.insert(gone.end(), diff.deleted.begin(), diff.deleted.end());
    const auto unique = quillmere::be::updater::citation_ledger::unique_names_of(old, gone);
    // An id missing from the old graph and a node without a name both end up as an empty string,
    // which quoted() then turns down.
    const auto name_of = [&](const std::string& id) {
        const auto* node = old.find(id);
        return node != nullptr && node->name ? *node->name : std::string();
    };
    // The empty name has to be refused first: the random texts can hold two backticks in a row,
    // which would otherwise read as a quoted empty name.
    const auto quoted = [&](const std::string& name) {
        return !name.empty() && unique.count(name) != 0 &&
               text.find("`" + name + "`") != std::string::npos;
    };
    Json items = Json::array();
    for (const auto& [old_id, new_id] : diff.renamed) {
        // The short name is what follows the first "::", so n.py::Foo2 gives Foo2. The first one
        // matters in the random rounds, where colons may come before and after the separator:
        // ab:::::x gives :::x. An id with no separator is its own short name.
        const std::size_t separator = new_id.find("::");
        const std::string new_name =
            separator == std::string::npos ? new_id : new_id.substr(separator + 2);
        // The full id takes precedence, and a hit on it keeps the name from being tried. By name,
        // the item is dropped when old and new short names agree, since the text would still be
        // right after the move.
        if (text.find(old_id) != std::string::npos) {
            items.push_back({{"kind", "renamed"}, {"old", old_id}, {"new", new_id}});
        } else if (quoted(name_of(old_id)) && name_of(old_id) != new_name) {
            items.push_back({{"kind", "renamed"}, {"old", name_of(old_id)}, {"new", new_name}});
        }
    }
    for (const std::string& id : diff.deleted) {
        if (text.find(id) != std::string::npos) {
            items.push_back({{"kind", "deleted"}, {"old", id}});
        } else if (quoted(name_of(id))) {
            items.push_back({{"kind", "deleted"}, {"old", name_of(id)}});
        }
    }
    Json unique_items = Json::array();
    // Random ids can repeat within one diff, so the same finding may come up twice. The first item
    // for a kind and old text wins, even if a later one has another new id; the same text under
    // both renamed and deleted stays as two items.
    std::set<std::pair<std::string, std::string>> seen;
    for (const Json& item : items) {
        if (seen.emplace(item["kind"], item["old"]).second) {
            unique_items.push_back(item);
        }
    }
    return unique_items;
}

TEST(FindStaleItems, OnePassFindsWhatASearchPerIdFinds) {
    // Ids of many lengths over a small alphabet, so that texts hold them, their prefixes and
    // overlapping copies; names with and without backticks.
    std::mt19937 random(7);
    // Colons and backticks are in the alphabet so that separators and quoting also arise by
    // chance. It has no brackets, so no Markdown link can form, which matters because naive_items
    // does not look for links.
    const std::string alphabet = "ab:`.";
    const auto random_text = [&](std::size_t length) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text += alphabet[random() % alphabet.size()];
        }
        return text;
    };
    for (int round = 0; round < 300; ++round) {
        core::ComponentGraph old;
        GraphDiff diff;
        std::vector<std::string> pieces;
        const int count = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) {
            // Lengths start at 0 on purpose: an id has 0 to 11 characters and a name 0 to 7. An
            // empty id is found in every text, even an empty one, and the one-pass scan has to
            // agree with that.
            const std::string id = random_text(random() % 12);
            const std::string name = random_text(random() % 8);
            old.insert_or_assign(id, core::Node{.id = id, .name = name});
            pieces.push_back(id);
            pieces.push_back("`" + name + "`");
            if (random() % 2 == 0) {
                diff.renamed.emplace_back(id, random_text(4) + "::" + random_text(6));
            } else {
                diff.deleted.push_back(id);
            }
        }
        for (int page = 0; page < 10; ++page) {
            std::string text;
            const int parts = static_cast<int>(random() % 8);
            for (int i = 0; i < parts; ++i) {
                // Known pieces and noise are joined without a gap, so matches can overlap or form
                // across a seam. There is at least one component per round, so pieces is not empty
                // and the modulo is valid; zero parts give an empty page.
                text += random() % 2 == 0 ? pieces[random() % pieces.size()] : random_text(3);
            }
            ASSERT_EQ(dp::find_stale_items(text, diff, old, {}, {}, {}),
                      naive_items(text, diff, old))
                << text;
        }
    }
}

// A backend whose update agent is a function of the test: it keeps what it was given.
class ScriptedBackend : public quillmere::be::backend::LLMBackend {
public:
    using Script = std::function<AgentReply(const std::shared_ptr<Deps>& deps)>;
    explicit ScriptedBackend(Script script) : script_(std::move(script)) {}

    // The prober is expected to use run_update_agent alone. This call and run_module_agent throw
    // at once, so a test that reached them would fail instead of going on with a made-up answer.
    std::string complete(const std::string&, const std::optional<std::string>&,
                         const std::optional<std::string>&) override {
        throw support::RuntimeError("not used");
    }
    std::future<quillmere::be::backend::ModuleTree> run_module_agent(
        const std::string&, std::shared_ptr<const core::ComponentGraph>,
        const std::vector<std::string>&, const std::vector<std::string>&,
        const std::string&) override {
        throw support::RuntimeError("not used");
    }
    std::future<AgentReply> run_update_agent(const std::string& system_prompt,
                                             const std::string& user_prompt,
                                             std::shared_ptr<Deps> deps) override {
        {
            // One lock covers all three vectors, so index i means the same call in each of them.
            // The entry is made before the script starts, so a call whose script throws is still
            // counted.
            std::lock_guard guard(lock_);
            system_prompts.push_back(system_prompt);
            user_prompts.push_back(user_prompt);
            deps_seen.push_back(deps);
        }
        // The script runs on its own thread, and whatever it throws is kept in the future until
        // get(). deps is captured by value to stay alive for that thread, while this is a bare
        // pointer, so the backend must outlive the task.
        return std::async(std::launch::async, [this, deps] { return script_(deps); });
    }

    std::vector<std::string> system_prompts;
    std::vector<std::string> user_prompts;
    std::vector<std::shared_ptr<Deps>> deps_seen;

private:
    Script script_;
    std::mutex lock_;
};

// The outline puts ledger below pay, and its page lies at pay/ledger.md though its page name is
// just ledger. clean.md is not in the outline and has nothing stale, yet it is scanned too. The
// pay page is stale by quoted name, the ledger page by full id.
class DriftProberTest : public testing::Test {
protected:
    void SetUp() override {
        docs.write("unit_outline.json", R"({"pay": {"children": {"ledger": {}}}})");
        docs.write("pay.md", "# Pay\n\nUses `Widget`.\n");
        docs.write("pay/ledger.md", "# Ledger\n\nBooks via d.py::Dropped.\n");
        docs.write("clean.md", "# Clean\n\nNothing stale.\n");
    }

    // A new backend is made for each run, so deps_seen and the prompts start empty, while docs and
    // record are the fixture's own and keep their contents. The get() blocks until the prober is
    // done and rethrows its exception, which the cancellation test relies on.
    Json run(ScriptedBackend::Script script, const dp::PageSet& skip = {}) {
        backend = std::make_shared<ScriptedBackend>(std::move(script));
        quillmere::config::Config config;
        config.repo_path = "repo";
        config.max_depth = 4;
        config.custom_instructions = "Be brief.";
        dp::DriftProber prober(
            config, backend, docs.path(),
            std::make_shared<core::ComponentGraph>(graph_of({{"w.py::Gadget", "Gadget"}})),
            std::make_shared<Json>(Json::object()), record);
        return prober.run(DIFF, OLD_GRAPH, skip, {}, {}).get();
    }
    std::string page(const std::string& relpath) const {
        return support::read_bytes(docs / relpath);
    }
    // An agent that replaces text in the page it may write (or in another) and answers `text`.
    static ScriptedBackend::Script editing(std::string relpath, std::string old_text,
                                           std::string new_text, std::string text) {
        // Captures are copies because the script runs after editing() has returned. If old_text is
        // absent the file is not written at all, which is how the cases that search pay.md for
        // "nothing" leave it unchanged.
        return [=](const std::shared_ptr<Deps>& deps) {
            const std::string path = support::join(deps->absolute_docs_path, relpath);
            const std::string content = support::read_bytes(path);
            if (content.find(old_text) != std::string::npos) {
                support::write_bytes(path, support::replace_all(content, old_text, new_text));
            }
            return AgentReply{.text = text, .usage = Json{{"cost_usd", 0.5}}};
        };
    }

    quillmere::test::TempDir docs{"qm-drift"};
    std::shared_ptr<UpdateRecord> record = std::make_shared<UpdateRecord>();
    std::shared_ptr<ScriptedBackend> backend;
};

// The script edits nothing, yet both pages are listed under fixed: that list names the pages
// handed to an agent, not those that changed. Ledger comes before pay, so index 0 below is the
// ledger call.
TEST_F(DriftProberTest, EachFixGetsItsOwnRecordAllowedOnItsPageOnly) {
    const Json summary = run([](const std::shared_ptr<Deps>&) { return AgentReply{}; });
    EXPECT_EQ(summary, loads(R"({"scanned": 3,
        "pages_with_hits": {"ledger": [{"kind": "deleted", "old": "d.py::Dropped"}],
                            "pay": [{"kind": "renamed", "old": "Widget", "new": "Gadget"}]},
        "fixed": ["ledger", "pay"]})"));
    ASSERT_EQ(backend->deps_seen.size(), 2u);
    const Deps& ledger = *backend->deps_seen[0];
    EXPECT_EQ(ledger.absolute_docs_path, docs.path());
    EXPECT_EQ(ledger.absolute_repo_path, support::abspath("repo"));
    EXPECT_THAT(*ledger.allowed_write_paths, ElementsAre(docs / "pay/ledger.md"));
    EXPECT_EQ(ledger.current_module_name, "ledger");
    EXPECT_TRUE(ledger.path_to_current_module.empty());
    EXPECT_EQ(ledger.current_depth, 1);
    EXPECT_EQ(ledger.max_depth, 4);
    EXPECT_EQ(ledger.custom_instructions, "Be brief.");
    EXPECT_TRUE(ledger.registry->history.empty());
    // Each page gets a registry of its own, so edits noted for one page cannot turn up in the
    // history of the next.
    EXPECT_NE(ledger.registry, backend->deps_seen[1]->registry);
    EXPECT_THAT(backend->user_prompts[0], HasSubstr("Page to fix: `pay/ledger.md`\n"));
    EXPECT_THAT(backend->user_prompts[0], HasSubstr("d.py::Dropped"));
    EXPECT_THAT(backend->system_prompts[0], HasSubstr("Be brief."));
    EXPECT_THAT(backend->system_prompts[0], HasSubstr("str_replace_editor"));
}

// What happened to the page's bytes outranks what the agent says: a changed page is recorded as
// patch even if the reply says no-op or the agent then throws. For an unchanged page the reply
// decides, with the word trimmed and lowercased (" SKIP " becomes skip) and the key taken with or
// without .md. Without an entry for the page the verdict is no-op, and after an exception it is
// error.
TEST_F(DriftProberTest, VerdictCostAndPagesWrittenPerAgentBehaviour) {
    const std::string block_for_pay =
        "Done.\n```json\n{\"verdicts\": {\"pay.md\": {\"verdict\": \" SKIP \", \"reason\": "
        "\"history\"}}}\n```";
    struct Case {
        const char* name;
        ScriptedBackend::Script script;
        std::string verdict, reason;
        bool changed;
        // Text expected in the record of the call, empty when the agent returns normally. It also
        // settles the usage, which is recorded only for a call that did not throw.
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"patched, says no-op",
         editing("pay.md", "`Widget`", "`Gadget`", R"({"verdicts": {"pay": "no-op"}})"), "patch",
         "", true, std::nullopt},
        {"unchanged, says skip", editing("pay.md", "nothing", "", block_for_pay), "skip", "history",
         false, std::nullopt},
        {"entry without a word",
         editing("pay.md", "nothing", "", R"({"verdicts": {"pay": {"reason": "why"}}})"), "", "why",
         false, std::nullopt},
        {"no entry for the page, one for another",
         editing("pay.md", "nothing", "", R"({"verdicts": {"clean": "patch"}})"), "no-op",
         "stale-name scan", false, std::nullopt},
        {"edits another page only", editing("clean.md", "Nothing", "All", ""), "no-op",
         "stale-name scan", false, std::nullopt},
        {"raises",
         [](const std::shared_ptr<Deps>&) -> AgentReply {
             throw support::RuntimeError("claude exited with 1");
         },
         "error", "RuntimeError: claude exited with 1", false,
         "RuntimeError: claude exited with 1"},
        {"patches, then raises",
         [](const std::shared_ptr<Deps>& deps) -> AgentReply {
             support::write_bytes(support::join(deps->absolute_docs_path, "pay.md"), "# Pay\n");
             throw support::OSError(5, "disk");
         },
         "patch", "stale-name scan", true, "OSError: disk"},
    };
    for (const Case& one : cases) {
        // The framework has called SetUp once already; calling it again restores the pages an
        // earlier case edited. Otherwise the first case would leave `Gadget` in pay.md, and later
        // cases would find nothing stale to fix. Skipping ledger leaves one agent call per case,
        // so the record must hold one call and one verdict.
        SetUp();
        record = std::make_shared<UpdateRecord>();
        support::LogCapture logs;
        const Json summary = run(one.script, {"ledger"});
        EXPECT_EQ(summary["fixed"], Json::array({"pay"})) << one.name;
        ASSERT_EQ(record->calls.size(), 1u) << one.name;
        EXPECT_EQ(record->calls[0].kind, "stale_fix");
        EXPECT_EQ(record->calls[0].page, "pay");
        EXPECT_GE(record->calls[0].seconds, 0.0);
        EXPECT_EQ(record->calls[0].error, one.error) << one.name;
        EXPECT_EQ(record->calls[0].usage.has_value(), !one.error.has_value()) << one.name;
        ASSERT_EQ(record->verdicts.size(), 1u);
        const auto& verdict = record->verdicts[0];
        EXPECT_EQ(verdict.page, "pay");
        EXPECT_EQ(verdict.verdict, one.verdict) << one.name;
        EXPECT_EQ(verdict.reason, one.reason) << one.name;
        EXPECT_EQ(verdict.source, "drift_probe");
        EXPECT_EQ(verdict.changed, one.changed) << one.name;
        EXPECT_EQ(record->pages_written,
                  one.changed ? std::vector<std::string>{"pay"} : std::vector<std::string>{})
            << one.name;
        if (one.error) {
            EXPECT_THAT(logs.messages(support::LogLevel::error),
                        testing::Contains(HasSubstr("Stale fix for pay failed: ")));
        }
    }
}

// A RuntimeError from the agent becomes an error verdict and the run goes on, but Cancelled must
// pass through to the caller. The one entry in deps_seen is the ledger call, noted before its
// script threw.
TEST_F(DriftProberTest, CancellationEndsTheScanUnrecorded) {
    EXPECT_THROW(
        run([](const std::shared_ptr<Deps>&) -> AgentReply { throw support::Cancelled(); }),
        support::Cancelled);
    EXPECT_EQ(backend->deps_seen.size(), 1u);  // the second page is never fixed
    EXPECT_TRUE(record->calls.empty());
    EXPECT_TRUE(record->verdicts.empty());
}

// Skipped pages are left out of the scanned count as well, so the summary shows 0 rather than 3,
// and the stale text in pay.md and ledger.md is not reported.
TEST_F(DriftProberTest, SkippingEveryPageScansNothingAndStillLogs) {
    support::LogCapture logs;
    const Json summary = run(editing("pay.md", "x", "y", ""), {"pay", "ledger", "clean"});
    EXPECT_EQ(summary, loads(R"({"scanned": 0, "pages_with_hits": {}, "fixed": []})"));
    EXPECT_TRUE(backend->deps_seen.empty());
    EXPECT_THAT(logs.messages(support::LogLevel::info),
                testing::Contains("Drift probe: 0 pages scanned, 0 with hits"));
}

}  // namespace
