/*
 * Checks how a component graph is built from JSON and searched, along with component id
 * normalisation, the token and complexity helpers and the JSON file writer. Most graph tests pass
 * a parsed literal to graph_from_json and read nodes back through find, which gives a null pointer
 * for an absent id. The last test fills a graph by hand and holds the batch look-up find_all to
 * the answers of find. The tests share no state, and the one that writes a file does so in its own
 * temporary folder.
 */
#include "src/be/dependency_analyzer/models/core.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/be/dependency_analyzer/utils/paths.hpp"
#include "src/be/utils.hpp"
#include "src/utils.hpp"
#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "tests/temp_dir.hpp"

namespace core = quillmere::be::dependency_analyzer::models::core;
namespace paths = quillmere::be::dependency_analyzer::utils::paths;
using quillmere::support::Json;
using quillmere::support::loads;

// The graph keeps document order rather than sorting by id, and skips entries whose value is not
// an object, so five entries give four nodes. A depends_on of null or 0 reads as an empty set, a
// bare string as one dependency, and a list loses its duplicates.
TEST(ComponentGraph, ReadingRules) {
    const core::ComponentGraph graph = core::graph_from_json(loads(R"({
        "b.py::B": {"source_code": "class B: pass", "depends_on": ["z", "a", "z"]},
        "n": 3,
        "a.py::A": {"id": "other", "depends_on": null, "lang": "py", "extra": {"k": [1]}},
        "c.py::C": {"depends_on": 0},
        "d.py::D": {"depends_on": "a.py::A"}
    })"));
    ASSERT_EQ(graph.size(), 4u);
    std::vector<std::string> keys;
    for (const auto& [id, node] : graph)
        keys.push_back(id);
    EXPECT_EQ(keys, (std::vector<std::string>{"b.py::B", "a.py::A", "c.py::C", "d.py::D"}));
    // With no "id" field the key fills it in.
    EXPECT_EQ(graph.find("b.py::B")->id, "b.py::B");
    EXPECT_EQ(graph.find("b.py::B")->depends_on, (std::set<std::string>{"a", "z"}));
    // An explicit "id" is kept in the node, yet the node is still found under its key, so id and
    // key may differ.
    EXPECT_EQ(graph.find("a.py::A")->id, "other");
    EXPECT_TRUE(graph.find("a.py::A")->depends_on.empty());
    EXPECT_TRUE(graph.find("c.py::C")->depends_on.empty());
    EXPECT_EQ(graph.find("d.py::D")->depends_on, (std::set<std::string>{"a.py::A"}));
    EXPECT_EQ(graph.find("n"), nullptr);

    // Unknown fields survive a round trip, after the known ones.
    const Json dump = graph.find("a.py::A")->model_dump();
    EXPECT_EQ(dump["lang"], "py");
    EXPECT_EQ(dump["extra"], loads(R"({"k": [1]})"));
    EXPECT_EQ(dump.begin().key(), "id");
    EXPECT_EQ(core::Node::from_fields(dump), *graph.find("a.py::A"));
    // The set is dumped as a sorted array: z, a, z comes back as a, z.
    EXPECT_EQ(graph.find("b.py::B")->model_dump()["depends_on"], loads(R"(["a", "z"])"));
}

TEST(ComponentGraph, RefusedInput) {
    // The error type depends on what is wrong: a top level that is no object, an unusable
    // dependency entry, and a bad field value are told apart.
    EXPECT_THROW(core::graph_from_json(loads("[1]")), quillmere::support::AttributeError);
    EXPECT_THROW(core::graph_from_json(loads(R"({"x": {"depends_on": [["a"]]}})")),
                 quillmere::support::TypeError);
    EXPECT_THROW(core::graph_from_json(loads(R"({"x": {"source_code": 5}})")),
                 quillmere::support::ValueError);
    // 1e400 is beyond the range of a double, so it has no usable line number.
    EXPECT_THROW(core::graph_from_json(loads(R"({"x": {"start_line": 1e400}})")),
                 quillmere::support::ValueError);
    // This is 2^64 - 1, which would turn into -1 if it were forced into a signed 64-bit integer.
    EXPECT_THROW(core::graph_from_json(loads(R"({"x": {"end_line": 18446744073709551615}})")),
                 quillmere::support::ValueError);
}

// Only the path before the first "::" is cleaned: a leading "./" or "/" goes, doubled slashes and
// "." parts collapse, and backslashes become slashes. What follows is left alone, which is why
// "::./x" survives.
TEST(ComponentIds, Normalisation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b.py::X", "a/b.py::X"},        {"./a/b.py::X", "a/b.py::X"},
        {"a//./b.py::X.y", "a/b.py::X.y"}, {"a\\b.py::X", "a/b.py::X"},
        {"/a.py::X::Y", "a.py::X::Y"},     {"pkg/mod.py", "pkg/mod.py"},
        {"a/b.py::./x", "a/b.py::./x"},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(paths::normalize_component_id(given), expected) << given;
    }
    // The list form gives one result per input, so duplicates stay.
    EXPECT_EQ(paths::normalize_component_ids({"./a::A", "./a::A"}),
              (std::vector<std::string>{"a::A", "a::A"}));
}

TEST(HostUtils, TokensAndComplexity) {
    using quillmere::be::utils::count_tokens;
    EXPECT_EQ(count_tokens(""), 0);
    EXPECT_EQ(count_tokens("abcd"), 1);
    // "abcde" counts 2 and "fg" counts 1, while the space adds nothing; four letters still fit in
    // one token.
    EXPECT_EQ(count_tokens("abcde fg"), 3);
    // A parenthesis is a token of its own and splits the letters around it: a, (, b, ).
    EXPECT_EQ(count_tokens("a(b)"), 4);
    EXPECT_EQ(count_tokens("\xc3\xa9t\xc3\xa9"), 3);  // "été": one token per non-ASCII letter

    const core::ComponentGraph graph = core::graph_from_json(loads(R"({
        "a.py::A": {"relative_path": "a.py"}, "a.py::B": {"relative_path": "a.py"},
        "b.py::C": {"relative_path": "b.py"}})"));
    // Both known components live in a.py, and the unknown id "x" adds no file, so the module spans
    // one file only. Two files make it complex.
    EXPECT_FALSE(quillmere::be::utils::is_complex_module(graph, {"a.py::A", "a.py::B", "x"}));
    EXPECT_TRUE(quillmere::be::utils::is_complex_module(graph, {"a.py::A", "b.py::C"}));
}

TEST(FileManager, SavesIndentedUtf8AtomicallyAndRefusesMissingFiles) {
    quillmere::test::TempDir tmp{"qm-file-manager"};
    const std::string path = tmp / "tree.json";
    quillmere::utils::file_manager::save_json(loads(R"({"b": {"components": ["x"]}, "é": []})"),
                                              path);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(
        bytes,
        "{\n  \"b\": {\n    \"components\": [\n      \"x\"\n    ]\n  },\n  \"\xc3\xa9\": []\n}");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()),
                            std::filesystem::directory_iterator()),
              1);  // no temporary file left behind
    EXPECT_THROW(quillmere::utils::file_manager::load_json(tmp / "missing.json"),
                 quillmere::support::FileNotFoundError);
}

TEST(ComponentGraph, ManyLookUpsAtOnce) {
    // Enough components for the table to grow several times; sources with ASCII and wider white
    // space at both ends.
    core::ComponentGraph graph;
    const std::vector<std::string> pads = {"", " \n\t", "\u3000\x1c", "\r\n  \u00a0"};
    for (int i = 0; i < 1000; ++i) {
        const std::string pad = pads[static_cast<std::size_t>(i) % pads.size()];
        graph.insert_or_assign(
            "m" + std::to_string(i % 7) + ".py::C" + std::to_string(i),
            core::Node{.source_code = pad + "def f" + std::to_string(i) + "():\n    pass" + pad});
    }
    // 3 % 7 is 3, so this id is already in the graph and its node is replaced, not added.
    graph.insert_or_assign("m3.py::C3", core::Node{.source_code = "  replaced  "});
    // The empty string is a valid id. Its source strips to nothing, so only the node pointer tells
    // it from an absent id.
    graph.insert_or_assign("", core::Node{.source_code = "\n"});
    // A source changed through the mutable look-up is stripped as it now reads.
    graph.find("m5.py::C5")->source_code = "  changed\n";

    // Covers a replaced node, a changed one, the empty id, a repeated id and two absent ones: C7
    // was stored under m0.py because 7 % 7 is 0.
    std::vector<std::string> names = {"m3.py::C3", "m5.py::C5", "",         "missing",
                                      "m0.py::C0", "m0.py::C0", "m1.py::C7"};
    for (int i = 0; i < 1000; i += 37) {
        names.push_back("m" + std::to_string(i % 7) + ".py::C" + std::to_string(i));
    }
    // The views point into names, so they are taken only after the last push_back, which could
    // move the strings.
    const std::vector<std::string_view> ids(names.begin(), names.end());
    std::vector<core::ComponentGraph::Found> found;
    graph.find_all(ids, found);
    ASSERT_EQ(found.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const core::Node* node = graph.find(names[i]);
        EXPECT_EQ(found[i].node, node) << names[i];
        EXPECT_EQ(found[i].stripped_source,
                  node == nullptr ? "" : quillmere::support::strip_view(node->source_code))
            << names[i];
    }
    EXPECT_EQ(found[0].stripped_source, "replaced");
    EXPECT_EQ(found[1].stripped_source, "changed");
    EXPECT_EQ(found[3].node, nullptr);
    EXPECT_EQ(found[6].node, nullptr);

    core::ComponentGraph empty;
    // found still holds the earlier results, so find_all must overwrite them even when the graph
    // is empty.
    empty.find_all(ids, found);
    EXPECT_EQ(found.size(), ids.size());
    EXPECT_EQ(found[0].node, nullptr);
}
