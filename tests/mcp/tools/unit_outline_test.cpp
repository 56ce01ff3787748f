// The outline tool handlers with an in-test session store and workspace.
#include "mcp/tools/unit_outline.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/errors.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::mcp::tools::unit_outline {
namespace {

namespace fs = std::filesystem;
using session::Session;
using session::SessionStore;
using session::Workspace;
using support::loads;
using test::read_file;

// Calls the outline handlers and their helpers directly, without a server. A save checks the
// module names, the shape and the ids of a tree before it writes anything; then it stores the tree
// in the docs folder and the session, and the order and validation files in the workspace. The
// order tool takes the session's tree or, if that is empty, the one in the docs folder. Many tests
// start from this tree of five modules on three levels and alter a copy of it.
const Json EXAMPLE = loads(R"({
    "a": {"components": ["a.py::A"],
          "children": {"a1": {"components": ["a1.py::X"]},
                       "a2": {"components": ["a2.py::Y"],
                              "children": {"a2x": {"components": ["a2x.py::Z"]}}}}},
    "b": {"components": ["b.py::B"], "children": {}}
})");

// A store with one session "s1" over a docs folder and a workspace in a temporary folder.
struct Fixture {
    // Declared first and so destroyed last, after the store and the session whose paths lie inside
    // it.
    test::TempDir folder{"qm-outline"};
    SessionStore store;
    std::shared_ptr<Session> session = std::make_shared<Session>();

    // Does not create the docs folder. Tests rely on this when they take its absence as proof that
    // a refused call wrote nothing.
    Fixture() {
        session->session_id = "s1";
        session->output_dir = folder.file("docs");
        // The index of known components. c.py::C is the odd one out: it is neither in EXAMPLE nor
        // among the candidates below.
        session->components = loads(R"({"a.py::A": {}, "a1.py::X": {}, "a2.py::Y": {},
                                         "a2x.py::Z": {}, "b.py::B": {}, "c.py::C": {}})");
        // The clustering candidates: any of these that a saved tree does not list is reported as
        // leftover. EXAMPLE lists all three.
        session->leaf_nodes = loads(R"(["a1.py::X", "a2x.py::Z", "b.py::B"])");
        session->workspace = std::make_shared<Workspace>(folder.file("ws"));
        // The store and the fixture share this session, so a test can change fixture.session and
        // the handlers see it.
        store.add(session);
    }
    std::string docs(const std::string& name) const { return folder.file("docs/" + name); }
    std::string workspace(const std::string& name) const { return folder.file("ws/" + name); }
    // Goes through the real handler and parses its text. Exceptions pass through to the caller,
    // while a refused module name comes back as an object with "error".
    Json save(const Json& tree) {
        return loads(
            handle_save_unit_outline({{"session_id", "s1"}, {"unit_outline", tree}}, store));
    }
};

TEST(ProcessingOrder, LeafFirstInBothLayouts) {
    const Json order = _get_processing_order(EXAMPLE);
    std::vector<std::string> modules;
    for (const Json& record : order) {
        modules.push_back(record["module"]);
    }
    // Children come before their parent and siblings keep their stored order. a2 waits for a2x,
    // and a for both a1 and a2. b is last although it is a leaf, because the walk finishes one
    // top-level module before it starts the next.
    EXPECT_EQ(modules, (std::vector<std::string>{"a1", "a2x", "a2", "a", "b"}));
    // Comparing the dumped text fixes the key order too. "children" lists the names of direct
    // children only, so a2x is absent here.
    EXPECT_EQ(support::dumps(order[3]),
              R"({"module": "a", "path": ["a"], "is_leaf": false, "doc_path": "a.md", )"
              R"("children": ["a1", "a2"], "components": ["a.py::A"]})");
    // A leaf has no "children" key. In this layout the path gives the page: a, a2 and a2x become
    // a/a2/a2x.md.
    EXPECT_EQ(support::dumps(order[1]),
              R"({"module": "a2x", "path": ["a", "a2", "a2x"], "is_leaf": true, )"
              R"("doc_path": "a/a2/a2x.md", "components": ["a2x.py::Z"]})");
    EXPECT_FALSE(order[4].contains("children"));  // an empty children mapping makes a leaf

    // nullopt stands for no parent path. The flat layout drops the folders, so only the module's
    // own name is left in the page path.
    const Json flat = _get_processing_order(EXAMPLE, std::nullopt, "flat");
    EXPECT_EQ(flat[1]["doc_path"], "a2x.md");
    // A parent path prefixes every path.
    const Json below = _get_processing_order(EXAMPLE, ModulePath{"root"});
    EXPECT_EQ(below[1]["path"], Json({"root", "a", "a2", "a2x"}));
    EXPECT_EQ(below[1]["doc_path"], "root/a/a2/a2x.md");
}

TEST(ProcessingOrder, LeavesAndComponentsAsStored) {
    // None of these "children" values is a mapping with entries, so each module is treated as a
    // leaf and not refused.
    const Json order = _get_processing_order(loads(R"({
        "n": {"children": null}, "e": {"children": []}, "m": {"children": {}},
        "t": {"children": "text", "components": "as stored"}, "z": {"components": null}
    })"));
    ASSERT_EQ(order.size(), 5u);
    for (const Json& record : order) {
        EXPECT_TRUE(record["is_leaf"].get<bool>()) << record["module"];
    }
    // Module n has no "components" key and gets an empty list. A value that is present passes
    // through unchanged, even text or null, as the next two checks show.
    EXPECT_EQ(order[0]["components"], Json::array());
    EXPECT_EQ(order[3]["components"], "as stored");
    EXPECT_TRUE(order[4]["components"].is_null());

    EXPECT_TRUE(_get_processing_order(Json::object()).empty());
    // The tree and each module in it must be mappings. The error type is the one Python raises
    // when a missing attribute is used on another kind of value.
    EXPECT_THROW(_get_processing_order(loads("[]")), support::AttributeError);
    EXPECT_THROW(_get_processing_order(loads(R"({"a": "x"})")), support::AttributeError);
    // The rule holds below the top level too: b is a child whose value is a number.
    EXPECT_THROW(_get_processing_order(loads(R"({"a": {"children": {"b": 1}}})")),
                 support::AttributeError);
}

TEST(ComponentIds, CollectedAsAPythonSet) {
    // Text is walked character by character and a mapping gives its keys. 1, 1.0 and true are
    // equal in Python, so only the first is kept, while "1" is a different id. The values 0 and ""
    // are skipped like a missing key.
    const IdSet ids = _collect_component_ids(loads(R"({
        "a": {"components": "xé", "children": {"b": {"components": {"k1": 1, "k2": 2}}}},
        "c": {"components": [1, 1.0, true, "1", null]},
        "d": {"components": 0}, "e": {"components": ""}, "f": {}
    })"));
    // Ids keep the order in which they were first met, with a module's own ids before those of its
    // children.
    EXPECT_EQ(support::dumps(Json(ids.ids())), R"(["x", "\u00e9", "k1", "k2", 1, "1", null])");
    // Unlike 0, the number 5 is not taken as empty, and it cannot be iterated.
    EXPECT_THROW(_collect_component_ids(loads(R"({"a": {"components": 5}})")), support::TypeError);
    // A list cannot be a member of a Python set, so it is refused as an id.
    EXPECT_THROW(_collect_component_ids(loads(R"({"a": {"components": [["x"]]}})")),
                 support::TypeError);
    EXPECT_THROW(_collect_component_ids(loads(R"({"a": [1]})")), support::AttributeError);
}

TEST(ComponentIds, MixedKindsCannotBeSorted) {
    Fixture fixture;
    // Both ids are missing from the index and so land in the unmatched list, whose sorting fails
    // because text and numbers have no common order.
    EXPECT_THROW(fixture.save(loads(R"({"a": {"components": ["x", 2]}})")), support::TypeError);
    // Passed as both index and candidates: with an empty index every id of the tree is unmatched
    // and has to be sorted.
    IdSet none;
    EXPECT_THROW(_validate_unit_outline(loads(R"({"a": {"components": [null, 1]}})"), none, none),
                 support::TypeError);
    // Numbers of different kinds sort together.
    const auto [unmatched, leftover] =
        _validate_unit_outline(loads(R"({"a": {"components": [3, 1.5, false]}})"), none, none);
    // false counts as 0, which puts it before 1.5 and 3.
    EXPECT_EQ(support::dumps(Json(unmatched)), "[false, 1.5, 3]");
}

TEST(SaveUnitOutline, WritesTreeFilesWorkspaceAndAnswer) {
    Fixture fixture;
    // Has to exist before the handler is called, or its messages would be missed.
    support::LogCapture log;
    // Uses only ids from the index and covers all three candidates, so both validation lists stay
    // empty.
    const Json tree = loads(R"({"b": {"components": ["b.py::B"]}, "ä": {"components": ["a.py::A",
        "a1.py::X", "a2.py::Y", "a2x.py::Z"]}})");
    const std::string answer =
        handle_save_unit_outline({{"session_id", "s1"}, {"unit_outline", tree}}, fixture.store);
    // Compares the whole text, which fixes key order, indentation and the wording of the hint for
    // clients.
    EXPECT_EQ(answer,
              "{\n"
              "  \"status\": \"saved\",\n"
              "  \"module_count\": 2,\n"
              "  \"tree_path\": \"" +
                  fixture.docs("unit_outline.json") +
                  "\",\n"
                  "  \"first_tree_path\": \"" +
                  fixture.docs("first_unit_outline.json") +
                  "\",\n"
                  "  \"processing_order_file\": \"" +
                  fixture.workspace("processing_order.json") +
                  "\",\n"
                  "  \"validation\": {\n"
                  "    \"unmatched_ids\": [],\n"
                  "    \"unmatched_count\": 0,\n"
                  "    \"unmatched_truncated\": false,\n"
                  "    \"leftover_component_ids\": [],\n"
                  "    \"leftover_component_count\": 0,\n"
                  "    \"leftover_truncated\": false\n"
                  "  },\n"
                  "  \"hint\": \"Read the processing_order.json file for the leaf-first "
                  "generation order. Process leaf modules first (is_leaf=true), then "
                  "parent modules. For each leaf module: get_prompt('system_leaf') + "
                  "read_code_components + write_doc_file. For each parent module: "
                  "get_prompt('overview_module') + write_doc_file. Save each module's "
                  "page at its doc_path (sub-folders are created automatically) and link "
                  "pages with paths relative to the linking page.\"\n"
                  "}");
    EXPECT_TRUE(log.messages().empty());  // no warning and no note

    // Both tree files: the tree as received, indent 2, non-ASCII kept, no final newline.
    const std::string expected = support::dumps(tree, {.indent = 2, .ensure_ascii = false});
    // Guards the expected text itself: were dumps to lose its indentation, both sides of the
    // comparisons below could change together and still agree.
    EXPECT_EQ(expected.substr(0, 8), "{\n  \"b\":");
    EXPECT_EQ(read_file(fixture.docs("unit_outline.json")), expected);
    EXPECT_EQ(read_file(fixture.docs("first_unit_outline.json")), expected);
    EXPECT_EQ(fixture.session->unit_outline, tree);
    EXPECT_EQ(loads(read_file(fixture.workspace("processing_order.json"))).size(), 2u);
    // The workspace file has no "truncated" flags, because it holds the full lists where the
    // answer holds capped ones.
    EXPECT_EQ(read_file(fixture.workspace("unit_outline_validation.json")),
              "{\n  \"unmatched_ids\": [],\n  \"unmatched_count\": 0,\n"
              "  \"leftover_component_ids\": [],\n  \"leftover_component_count\": 0\n}");

    // A second save rewrites both files.
    fixture.save(EXAMPLE);
    const std::string second = support::dumps(EXAMPLE, {.indent = 2, .ensure_ascii = false});
    EXPECT_EQ(read_file(fixture.docs("unit_outline.json")), second);
    EXPECT_EQ(read_file(fixture.docs("first_unit_outline.json")), second);
}

// A tree listing `count` ids unknown to the index, plus one id with a quote.
Json tree_with_unknown_ids(int count) {
    Json ids = Json::array();
    // Counts down so that the ids are stored in reverse; finding x01 first in the answer then
    // proves that the handler sorts them.
    for (int i = count; i >= 1; --i) {
        // The padding makes text order agree with number order up to 99. Without it x10 would sort
        // before x2.
        ids.push_back("x" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    }
    return Json{{"m", {{"components", ids}}}};
}

TEST(SaveUnitOutline, CapsWarningsAndNotes) {
    struct Case {
        int unknown;
        bool truncated;
    };
    // The two counts lie on either side of the cap: 20 ids still fit, while 21 is the first count
    // to be cut.
    for (const Case c : {Case{20, false}, Case{21, true}}) {
        SCOPED_TRACE(c.unknown);
        Fixture fixture;
        support::LogCapture log;
        const Json answer = fixture.save(tree_with_unknown_ids(c.unknown));
        const Json& validation = answer["validation"];
        EXPECT_EQ(validation["unmatched_count"], c.unknown);
        EXPECT_EQ(validation["unmatched_truncated"], c.truncated);
        // Both cases list 20 ids. With 21 unknown ids x21 is the one dropped, though
        // unmatched_count still says 21.
        ASSERT_EQ(validation["unmatched_ids"].size(), 20u);
        EXPECT_EQ(validation["unmatched_ids"][0], "x01");
        EXPECT_EQ(validation["unmatched_ids"][19], "x20");
        const std::string warning = answer["warning"];
        EXPECT_TRUE(warning.starts_with(
            std::to_string(c.unknown) +
            " component id(s) in the module tree do not exist in the analysis index and will be "
            "omitted from docs: ['x01', 'x02', "));
        // The pointer to the file is added only when ids were cut; with exactly 20 the text ends
        // at the closing bracket.
        EXPECT_EQ(warning.ends_with("'x20'] ... (see unit_outline_validation.json for the full "
                                    "list)"),
                  c.truncated);
        EXPECT_EQ(warning.ends_with("'x20']"), !c.truncated);
        // All candidates are leftover: a note.
        EXPECT_EQ(answer["note"],
                  "3 clustering candidate component(s) are not assigned to any module and will "
                  "receive no documentation: ['a1.py::X', 'a2x.py::Z', 'b.py::B']");
        EXPECT_EQ(answer["validation"]["leftover_component_ids"],
                  Json({"a1.py::X", "a2x.py::Z", "b.py::B"}));
        // The cap does not apply to the file: in the second case it holds all 21 ids.
        const Json full = loads(read_file(fixture.workspace("unit_outline_validation.json")));
        EXPECT_EQ(full["unmatched_ids"].size(), static_cast<std::size_t>(c.unknown));
        // The log repeats the answer's text with the session id in front. Comparing whole vectors
        // also proves that there is exactly one message per level, a warning for unmatched ids and
        // an info for leftover ones.
        EXPECT_EQ(log.messages(support::LogLevel::warning),
                  std::vector<std::string>{"save_unit_outline for session s1: " + warning});
        EXPECT_EQ(log.messages(support::LogLevel::info),
                  std::vector<std::string>{"save_unit_outline for session s1: " +
                                           answer["note"].get<std::string>()});
    }

    // An id with a quote is shown in Python's list form; an index id that is neither in the
    // tree nor a candidate (c.py::C) is reported nowhere.
    Fixture fixture;
    // Only "it's" is unknown. Python quotes text that contains an apostrophe with double quotes,
    // hence the escaped quotes below. The three candidates are all assigned, so no note is due.
    const Json answer = fixture.save(loads(R"({"m": {"components": ["it's", "a1.py::X",
        "a2x.py::Z", "b.py::B"]}})"));
    EXPECT_EQ(answer["warning"],
              "1 component id(s) in the module tree do not exist in the analysis index and will "
              "be omitted from docs: [\"it's\"]");
    EXPECT_FALSE(answer.contains("note"));
}

TEST(SaveUnitOutline, EmptyTreeAndNoWorkspace) {
    Fixture fixture;
    // Without a workspace the order and validation files have nowhere to go. The save still
    // succeeds and reports a null path.
    fixture.session->workspace = nullptr;
    // An empty tree is valid: it is written as {} and leaves all three candidates unassigned.
    const Json answer = fixture.save(Json::object());
    EXPECT_EQ(answer["module_count"], 0);
    EXPECT_TRUE(answer["processing_order_file"].is_null());
    EXPECT_EQ(answer["validation"]["leftover_component_count"], 3);
    EXPECT_EQ(read_file(fixture.docs("unit_outline.json")), "{}");
    EXPECT_FALSE(fs::exists(fixture.workspace("unit_outline_validation.json")));
}

TEST(GetProcessingOrder, FromTheSessionOrTheTreeFile) {
    Fixture fixture;
    const Json request = {{"session_id", "s1"}};
    // Neither the session nor the docs folder has a tree yet.
    EXPECT_EQ(handle_get_processing_order(request, fixture.store),
              R"({"error": "Module tree not found. Call save_unit_outline first."})");

    // The tree file is read while the session's tree is empty, and kept in the session.
    fs::create_directories(fixture.docs(""));
    // The unnamed stream is closed at the end of this statement, so the handler reads a complete
    // file.
    std::ofstream(fixture.docs("unit_outline.json")) << support::dumps(EXAMPLE);
    // An empty mapping counts as having no tree, which sends the handler to the file.
    fixture.session->unit_outline = Json::object();
    const std::string answer = handle_get_processing_order(request, fixture.store);
    // module_count is 2 although the order has five records: it counts the top-level modules a and
    // b only.
    EXPECT_EQ(answer,
              "{\n  \"session_id\": \"s1\",\n  \"module_count\": 2,\n"
              "  \"processing_order_file\": \"" +
                  fixture.workspace("processing_order.json") +
                  "\",\n  \"hint\": \"Read the processing_order.json file for the full "
                  "leaf-first order.\"\n}");
    EXPECT_EQ(fixture.session->unit_outline, EXAMPLE);
    const Json order = loads(read_file(fixture.workspace("processing_order.json")));
    EXPECT_EQ(order[1]["doc_path"], "a/a2/a2x.md");

    // The recorded layout decides the page paths.
    std::ofstream(fixture.docs("metadata.json")) << R"({"generation_info": {"layout": "flat"}})";
    // Called for its effect on the file. The tree now comes from the session, yet the layout is
    // still taken from the metadata, so the change shows without a new save.
    handle_get_processing_order(request, fixture.store);
    EXPECT_EQ(loads(read_file(fixture.workspace("processing_order.json")))[1]["doc_path"],
              "a2x.md");
}

TEST(Handlers, UnknownSessionsAndMissingArguments) {
    Fixture fixture;
    struct Case {
        // A Json value and not a string, because a client may send any type as the id.
        Json session_id;
        std::string answer;
    };
    const Case cases[] = {
        {"nope", R"({"error": "Session nope not found or expired."})"},
        {5, R"({"error": "Session 5 not found or expired."})"},
        {nullptr, R"({"error": "Session None not found or expired."})"},
        {true, R"({"error": "Session True not found or expired."})"},
        {"sé😀", R"({"error": "Session s\u00e9\ud83d\ude00 not found or expired."})"},
    };
    for (const Case& c : cases) {
        // No unit_outline argument is needed to be told so.
        EXPECT_EQ(handle_save_unit_outline({{"session_id", c.session_id}}, fixture.store),
                  c.answer);
        EXPECT_EQ(handle_get_processing_order({{"session_id", c.session_id}}, fixture.store),
                  c.answer);
    }
    // A missing session_id raises an error, unlike an unknown one, which gets an answer. The same
    // holds for a missing unit_outline once the session is found.
    EXPECT_THROW(handle_save_unit_outline(Json::object(), fixture.store), support::KeyError);
    EXPECT_THROW(handle_get_processing_order(Json::object(), fixture.store), support::KeyError);
    EXPECT_THROW(handle_save_unit_outline({{"session_id", "s1"}}, fixture.store),
                 support::KeyError);
    // None of the calls above may have created the docs folder.
    EXPECT_FALSE(fs::exists(fixture.docs("")));
}

TEST(Handlers, RefuseModuleNamesThatAreNoPlainFileNames) {
    // The explicit length 5 keeps the NUL and the x after it; built from the literal alone, the
    // string would end at "nul".
    const std::string names[] = {"", ".", "..", "a/b", "..\\up", std::string("nul\0x", 5)};
    for (const std::string& name : names) {
        SCOPED_TRACE(support::py_repr(name));
        Fixture fixture;
        // Puts a good tree into the session without saving it, so the docs folder does not exist
        // yet and the session's value can be compared later.
        const Json previous = fixture.session->unit_outline = EXAMPLE;
        Json tree = EXAMPLE;
        // Places the bad name on the third level, so a check of the top level alone would miss it.
        tree["a"]["children"]["a2"]["children"][name] = Json::object();
        const std::string expected =
            support::dumps(Json{{"error", "Invalid module name " + support::py_repr(name) +
                                              ": a module name must be a plain file name (not "
                                              "empty, not . or .., no slash, backslash or NUL "
                                              "character)."}});
        EXPECT_EQ(
            handle_save_unit_outline({{"session_id", "s1"}, {"unit_outline", tree}}, fixture.store),
            expected);
        // The names are checked before the first write, so not even the folder is made.
        EXPECT_FALSE(fs::exists(fixture.docs("")));
        EXPECT_EQ(fixture.session->unit_outline, previous);

        // Sets the bad tree directly, going around the save. The order tool has to run the same
        // check itself, since the names become page paths.
        fixture.session->unit_outline = tree;
        EXPECT_EQ(handle_get_processing_order({{"session_id", "s1"}}, fixture.store), expected);
        EXPECT_FALSE(fs::exists(fixture.workspace("processing_order.json")));
    }
}

TEST(SaveUnitOutline, RefusedTreeChangesNothing) {
    // Each tree fails a check of its shape or ids; the good tree saved before stays in both files,
    // in the session and in the workspace.
    struct Case {
        const char* tree;
        bool type_error;  // else AttributeError
    };
    // AttributeError marks a place that needs a mapping and holds something else. TypeError marks
    // ids that cannot be iterated, put in a set or sorted together. In the case with "ok" a valid
    // module comes first, so the whole tree has to be checked before anything is written.
    const Case cases[] = {
        {R"({"m1": 5})", false},
        {R"({"m1": {"components": 5}})", true},
        {R"({"m1": {"components": ["new.py::N", 2]}})", true},
        {R"({"m1": {"components": [null, 1]}})", true},
        {R"({"m1": {"components": [["a.py::A"]]}})", true},
        {R"({"m1": {"components": [{"id": 1}]}})", true},
        {R"({"m1": {"children": {"m2": "x"}}})", false},
        {R"({"m1": {"children": {"m2": {"components": 1.5}}}})", true},
        {R"({"ok": {}, "m1": [1]})", false},
        {"[]", false},
        {R"("tree")", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tree);
        Fixture fixture;
        fixture.save(EXAMPLE);
        // Reads all four files that a save writes, so that one comparison shows whether any of
        // them changed.
        const auto snapshot = [&] {
            return std::vector<std::string>{
                read_file(fixture.docs("unit_outline.json")),
                read_file(fixture.docs("first_unit_outline.json")),
                read_file(fixture.workspace("processing_order.json")),
                read_file(fixture.workspace("unit_outline_validation.json"))};
        };
        const auto before = snapshot();
        // Starts after the good save, so only messages of the refused one would count.
        support::LogCapture log;
        if (c.type_error) {
            EXPECT_THROW(fixture.save(loads(c.tree)), support::TypeError);
        } else {
            EXPECT_THROW(fixture.save(loads(c.tree)), support::AttributeError);
        }
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(fixture.session->unit_outline, EXAMPLE);
        EXPECT_TRUE(log.messages().empty());
        // The docs folder holds just the two tree files; a third entry would be the remains of an
        // interrupted write.
        EXPECT_EQ(std::distance(fs::directory_iterator(fixture.docs("")), fs::directory_iterator()),
                  2)
            << "a temporary file was left behind";
    }
}

TEST(Handlers, RefuseTopLevelModulesNamedAfterQuillmeresFolders) {
    // Sub-module pages of a top-level module "temp" would lie in temp/, where no page may be
    // written; the same names deeper down lie in their parent's folder and are fine.
    for (const std::string layout : {"hierarchical", "flat"}) {
        for (const std::string name : {"temp", "validation_results"}) {
            SCOPED_TRACE(layout + " " + name);
            Fixture fixture;
            fixture.save(EXAMPLE);
            // Records the layout in the docs folder, so the refusal is checked under both.
            std::ofstream(fixture.docs("metadata.json"))
                << R"({"generation_info": {"layout": ")" + layout + R"("}})";
            const std::string before = read_file(fixture.docs("unit_outline.json"));
            Json tree = EXAMPLE;
            // The reserved name gets a child, the case the message speaks of: that child's page
            // would need the reserved folder.
            tree[name] = {{"children", {{"child", Json::object()}}}};
            const std::string expected = support::dumps(
                Json{{"error", "Invalid module name '" + name + "': " + name +
                                   "/ belongs to quillmere, so no top-level module may take its "
                                   "name (the pages of its sub-modules could not be written "
                                   "there)."}});
            EXPECT_EQ(handle_save_unit_outline({{"session_id", "s1"}, {"unit_outline", tree}},
                                               fixture.store),
                      expected);
            EXPECT_EQ(read_file(fixture.docs("unit_outline.json")), before);
            EXPECT_EQ(fixture.session->unit_outline, EXAMPLE);

            // A tree read from the docs folder is refused by the order tool too.
            fixture.session->unit_outline = tree;
            EXPECT_EQ(handle_get_processing_order({{"session_id", "s1"}}, fixture.store), expected);

            // The same name one level down has a as its parent, so its pages lie under a/ and the
            // save is accepted.
            Json nested = EXAMPLE;
            nested["a"]["children"][name] = {{"children", {{"child", Json::object()}}}};
            EXPECT_EQ(fixture.save(nested)["status"], "saved");
            // The accepted tree replaces the refused one that was put into the session above.
            EXPECT_EQ(fixture.session->unit_outline, nested);
        }
    }
}

TEST(Workspace, WritesIndentedJsonAndReturnsThePath) {
    test::TempDir folder("qm-workspace");
    const Workspace workspace(folder.file("new/ws"));
    // Neither new nor new/ws exists beforehand, so the folders on the way to the file have to be
    // created as well.
    const std::string path = workspace.write_json("x.json", loads(R"({"é": [1, {}]})"));
    EXPECT_EQ(path, folder.file("new/ws/x.json"));
    // Non-ASCII text is kept, an empty mapping stays on one line, and there is no final newline.
    EXPECT_EQ(read_file(path), "{\n  \"é\": [\n    1,\n    {}\n  ]\n}");

    SessionStore store;
    // An unknown id gives a null pointer and no exception, and so does an id that is not text. The
    // handlers can thus answer "Session 5 not found or expired." for a number.
    EXPECT_EQ(store.get("x"), nullptr);
    EXPECT_EQ(store.get(5), nullptr);
}

}  // namespace
}  // namespace quillmere::mcp::tools::unit_outline
