/*
 * Checks how the links, component ids and names in documentation pages are gathered into an index,
 * stored and inverted. The scans are compared with the regular expressions that define their
 * results, on chosen examples and then on random texts, and extract_references is held to
 * references_by_patterns in the same way. The remaining tests follow the data onward:
 * build_citation_ledger reads a folder of pages, saving and loading pass the index through a JSON
 * file, and inverse turns it into a map from each reference to the pages that hold it. Small
 * component graphs supply the known ids and names.
 */
#include "src/be/updater/citation_ledger.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "src/be/updater/drift_probe.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "tests/temp_dir.hpp"

namespace {

namespace cl = quillmere::be::updater::citation_ledger;
namespace core = quillmere::be::dependency_analyzer::models::core;
using quillmere::support::Json;
using quillmere::support::loads;
using quillmere::support::Regex;
using quillmere::test::TempDir;
using Texts = std::vector<std::string>;
using namespace std::string_literals;
using Scan = std::vector<std::string_view> (*)(std::string_view);

// Collects one group of each match in text order, duplicates included. Both this list and the one
// from scanned stay unsorted, so a comparison also catches a scan that finds the right items in
// the wrong order or number.
Texts pattern_matches(const Regex& pattern, std::size_t group, const std::string& text) {
    Texts found;
    for (const auto& match : pattern.finditer(text)) {
        found.emplace_back(match.group(group));
    }
    return found;
}

// A string_view doesn't own its characters, so each item is copied into a string before the lists
// are compared.
Texts scanned(Scan scan, const std::string& text) {
    Texts found;
    for (const std::string_view item : scan(text)) {
        found.emplace_back(item);
    }
    return found;
}

// Pairs one scan with the pattern it must agree with. Group 0 stands for the whole match and group
// 1 for the first capture, so the number must name the part of the match that the scan returns.
struct ScanCase {
    const char* name;
    // Held by reference, so the pattern has to outlive the case. The rows below bind it to
    // patterns declared at namespace level.
    const Regex& pattern;
    std::size_t group;
    Scan scan;
    Texts examples;
    Texts pieces;  // random texts are made of these
};

TEST(CitationLedger, ScansFindThePatternsMatches) {
    // The examples sit on the edges of the patterns: near-misses such as .mdx, nested brackets,
    // and spaces that aren't ASCII. Among the code spans, one has 120 characters and one 121, and
    // another has 120 characters but 121 bytes because of its é, which tells a limit in characters
    // from one in bytes.
    const std::vector<ScanCase> cases = {
        {"links",
         cl::detail::LINK_RE,
         1,
         cl::detail::link_targets,
         {"[a](b.md)", "![pic](pic.md)", "[a]( <b.md> )", "[a](b.md \"t\")", "[a](b.md#x \"t\")",
          "[a](https://e.com/y.md)", "[a\n b](../guide/setup.md#install)", "[[a](b.md)",
          "[a] (b.md)", "[a](<.md>)", "[a](.md)", "[a](a.md.md)", "[a](b.md#x", "[](](](x.md)",
          "[a](\u00a0b.md\u3000)", "[a](b.mdx)", "[a](<<b.md>)", "[x](a#b.md)", "[a](b.md>)"},
         {"[", "]", "(", ")", "<", ">", "#", ".md", "a", "/", " ", "\n", "\u00a0", "\"t\"", "x.md",
          "]("}},
        {"links after \"](\" (the stale-link pattern)",
         quillmere::be::updater::drift_probe::detail::LINK_RE,
         1,
         cl::detail::paren_link_targets,
         {"](b.md)", "x](b.md)", "](](](x.md)", "](<.md>)", "](.md)", "]( <b.md> )",
          "](b.md#x \"t\")", "](b.md \"t\")", "](../x/removed.md#part)", "](<<b.md>)", "]](b.md)",
          "](b.md>)", "](\u00a0b.md\u3000)", "](b.md#x"},
         {"[", "]", "(", ")", "<", ">", "#", ".md", "a", "/", " ", "\n", "\u00a0", "x.md", "]("}},
        {"bare names",
         cl::detail::BARE_MD_RE,
         1,
         cl::detail::bare_page_names,
         {"setup.md", "(setup.md)", "docs/setup.md", "docs/my-setup.md", "setup.mdx", "a.md.md",
          "\u00e9a.md", "a-b-c.md", "x.md-y.md", "a.mdb.md", "-.md", "_x.md_", "setup.md\u0663"},
         {"a", "-", "/", ".md", "\u00e9", "_", "1", ".", " ", "x.mdx", "\u0663", "(", "md"}},
        {"ids",
         cl::detail::ID_RE,
         0,
         cl::detail::component_ids,
         {"a.py::f", "a.py::f.member", "a.py::C::m", "my repo/a.py::f", "::x", "a::", "a:::b",
          "\u00e9/x.py::\u00e9t\u00e9", "a::b/c::d", "src/a-b.py::$init<T>", "a::b c::d"},
         {"a", "::", ":", ".", "/", "-", "$", "<", ">", " ", "\u00e9", "x", "\u0663"}},
        {"code spans",
         cl::detail::CODE_RE,
         1,
         cl::detail::code_spans,
         {"`a`", "`ab`", "`foo bar`", "``x `bar` y``", "`a\nb`", "```\ncode\n```",
          "`" + std::string(120, 'x') + "`", "`" + std::string(121, 'x') + "`", "`\u00e9\u00e9`",
          "`" + std::string(60, 'a') + "\u00e9" + std::string(59, 'a') + "`"},
         {"`", "a", "\n", " ", "\u00e9", std::string(60, 'a'), "``"}},
        {"identifiers",
         cl::detail::WORD_RE,
         0,
         cl::detail::identifiers,
         {"foo bar", "1abc", "\u00e9a", "a\u00e9b", "_x1 y2", "a-b", "x.y"},
         {"a", "1", "\u00e9", "_", " ", "B", ".", "\u0663"}},
    };
    // The fixed seed repeats the same texts on each run, so a failure can be reproduced. The
    // standard fixes this engine's output, and the plain remainders below avoid library
    // distributions, whose results differ between implementations. The cases share the generator,
    // so a new case shifts the random texts of those after it.
    std::mt19937 random(20);
    for (const ScanCase& scan_case : cases) {
        for (const std::string& text : scan_case.examples) {
            EXPECT_EQ(scanned(scan_case.scan, text),
                      pattern_matches(scan_case.pattern, scan_case.group, text))
                << scan_case.name << ": " << text;
        }
        // Texts join 0 to 15 pieces, so the empty text is covered too. The pieces are fragments of
        // matches, which makes whole, broken and overlapping matches far more frequent than random
        // characters would.
        for (int round = 0; round < 3000; ++round) {
            std::string text;
            const int length = static_cast<int>(random() % 16);
            for (int i = 0; i < length; ++i) {
                text += scan_case.pieces[random() % scan_case.pieces.size()];
            }
            // This stops at the first difference, unlike the examples above, which report each
            // failing text. One scan error could otherwise fail thousands of rounds.
            ASSERT_EQ(scanned(scan_case.scan, text),
                      pattern_matches(scan_case.pattern, scan_case.group, text))
                << scan_case.name << ": " << text;
        }
    }
}

struct Known {
    cl::KnownSet ids;
    cl::KnownSet names;
    cl::KnownSet pages;
};

// All three sets have the same type, so swapping two of them would compile and only change the
// results. The order is ids, names, pages.
Json references(const std::string& text, const Known& known) {
    return cl::extract_references(text, known.ids, known.names, known.pages);
}

TEST(CitationLedger, WhatAPageReferences) {
    const Known known{
        .ids = {"a.py::f", "a.py::C::m", "repo/a.py::g", "b.py::h"},
        .names = {"parse_all", "Reader"},
        .pages = {"setup", "guide"},
    };
    // Links are kept whether or not the page is known, as with other and pic, while a bare mention
    // needs a known page, so unknown.md is dropped. A path and an anchor are removed:
    // ../guide/setup.md#install becomes setup. An id must match as a whole: a.py::f.member doesn't
    // count as a.py::f, and a.py::C::m isn't found although it is known. Fenced code is searched
    // for links and ids like the rest.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"See [the guide](../guide/setup.md#install) and ![p](pic.md) and [x](<other.md>).",
         R"({"links": ["other", "pic", "setup"], "ids": [], "names": []})"},
        {"[t](b.md \"title\") but [t](c.md#a \"title\") and [o](https://e.com/y.md)",
         R"({"links": ["c", "y"], "ids": [], "names": []})"},
        {"setup.md (guide.md) docs/setup.md docs/my-setup.md setup.mdx unknown.md",
         R"({"links": ["guide", "setup"], "ids": [], "names": []})"},
        {"Call a.py::f, not a.py::f.member; a.py::C::m; my repo/a.py::g and b.py::h!",
         R"({"links": [], "ids": ["a.py::f", "b.py::h", "repo/a.py::g"], "names": []})"},
        {"`parse_all Reader x` `R` `" + std::string(121, 'a') + "` `Reader\nx` ``y `Reader` z``",
         R"({"links": [], "ids": [], "names": ["Reader", "parse_all"]})"},
        {"```\n[g](guide.md) b.py::h\n```\n",
         R"({"links": ["guide"], "ids": ["b.py::h"], "names": []})"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(references(text, known), loads(expected)) << text;
    }
}

// Sets just the id and the name and leaves the other fields at their defaults. A component without
// a name is passed as nullopt, which is not the same as an empty name.
core::Node node(const std::string& id, std::optional<std::string> name) {
    return core::Node{.id = id, .name = std::move(name)};
}

// Each entry serves a rule about names: update belongs to two components, load and io are short,
// one component has no name, and guide is also the name of a page in the index test.
core::ComponentGraph sample_graph() {
    core::ComponentGraph graph;
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"a.py::update", "update"},
             {"b.py::update", "update"},
             {"c.py::update_all", "update_all"},
             {"d.py::load", "load"},
             {"e.py::io", "io"},
             {"f.py::anon", std::nullopt},
             {"g.py::guide", "guide"}}) {
        graph.insert_or_assign(id, node(id, name));
    }
    return graph;
}

TEST(CitationLedger, BuildingTheIndex) {
    TempDir docs;
    docs.write("overview.md",
               "[Guide](guide.md) names `io` and `load` and c.py::update_all here.\r\n");
    docs.write("guide.md", "Back to [overview](overview.md), [self](guide.md); `update`.");
    docs.write("notes.txt", "[x](y.md)");
    docs.write("temp/hidden.md", "[x](y.md)");
    const core::ComponentGraph graph = sample_graph();

    const Json index = cl::build_citation_ledger(docs.path(), graph);
    EXPECT_EQ(index, loads(R"({
        "guide": {"links": ["guide", "overview"], "ids": [], "names": ["update"]},
        "overview": {"links": ["guide"], "ids": ["c.py::update_all"], "names": ["load"]}
    })"));
    // overview.md was written to the folder first, so this shows that pages are ordered by name
    // and not by creation.
    EXPECT_EQ(index.begin().key(), "guide");

    // With a tree, a module whose page does not exist yet is a known page for bare mentions.
    docs.write("overview.md", "Planned: parser.md and api.md");
    // parser is nested under core, so the search for modules has to go down into children. api
    // appears nowhere in the tree and has no page, so its mention stays out in both calls.
    const Json tree = loads(R"({"core": {"children": {"parser": {}}}})");
    EXPECT_EQ(cl::build_citation_ledger(docs.path(), graph)["overview"]["links"], Json::array());
    EXPECT_EQ(cl::build_citation_ledger(docs.path(), graph, &tree)["overview"]["links"],
              loads(R"(["parser"])"));

    // The byte 0xFF can't occur in UTF-8. One undecodable page makes the whole build throw, so no
    // index is returned with that page silently left out.
    docs.write("bad.md", "\xff");
    EXPECT_THROW(cl::build_citation_ledger(docs.path(), graph),
                 quillmere::support::UnicodeDecodeError);
}

// Pages whose items share long prefixes (past eight bytes), items that are prefixes of others or
// sort before shorter ones, a NUL in a link target, non-ASCII names and a name shared by two
// components.
const std::vector<std::pair<std::string, std::string>> LEDGER_PAGES = {
    {"overview.md",
     "# Overview\r\n\r\nSee [the guide](guide.md), [more](guide_extended_reference.md#x) and "
     "[most](guide_extended_reference_2.md). Setup is in setup.md; api.md is planned.\r\n"
     "The parser lives in src/pkg/module_alpha.py::Parser and src/pkg/module_alpha.py::Parser.parse"
     " (also src/pkg/module_alpha.py::Parser.parse_all, src/pkg/module_alpha.py::ParserX and "
     "src/pkg/module_beta.py::Reader).\r\n"
     "`Parser.parse_all_of_them(x)` and `r\xc3\xa9sum\xc3\xa9 r\xc3\xa9 io` and `update`; "
     "src/pkg/module_\xc3\xa9.py::r\xc3\xa9sum\xc3\xa9 too.\n"},
    {"guide.md",
     "[z](nul\0.md) [y](nul.md) [back](overview.md) [self](./guide.md#top) guide_extended_reference"
     ".md\n```python\nvalue = Parser()\n```\nsrc/pkg/module_alpha.py::Parser.parse_all_of_them, "
     "src/pkg/module_alpha.py::ParserX and src/pkg/module_alpha.py::Parser.\n"s},
    {"guide_extended_reference.md", "Nothing but `Reader` and `Readers`.\n"},
    {"setup.md", ""},
};

// The ids extend one another, from Parser through Parser.parse to Parser.parse_all_of_them, so a
// look-up that compared only a prefix would report the wrong component. The accented names are
// spelled as UTF-8 bytes.
core::ComponentGraph ledger_fixture_graph() {
    core::ComponentGraph graph;
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"src/pkg/module_alpha.py::Parser", "Parser"},
             {"src/pkg/module_alpha.py::Parser.parse", "parse"},
             {"src/pkg/module_alpha.py::Parser.parse_all", "parse_all"},
             {"src/pkg/module_alpha.py::Parser.parse_all_of_them", "parse_all_of_them"},
             {"src/pkg/module_alpha.py::ParserX", "ParserX"},
             {"src/pkg/module_beta.py::Reader", "Reader"},
             {"src/pkg/module_gamma.py::update", "update"},
             {"src/pkg/module_delta.py::update", "update"},
             {"src/pkg/module_delta.py::io", "io"},
             {"src/pkg/module_\xc3\xa9.py::r\xc3\xa9sum\xc3\xa9", "r\xc3\xa9sum\xc3\xa9"},
             {"src/pkg/module_\xc3\xa9.py::r\xc3\xa9", "r\xc3\xa9"}}) {
        graph.insert_or_assign(id, core::Node{.id = id, .name = name});
    }
    return graph;
}

TEST(CitationLedger, SavedIndexOfAFolderAsBefore) {
    // The bytes an earlier build of the index wrote for this folder: sorting, look-ups and the
    // file's form must not change them.
    TempDir docs;
    for (const auto& [name, text] : LEDGER_PAGES) {
        docs.write(name, text);
    }
    const std::string path = cl::save_citation_ledger(
        cl::build_citation_ledger(docs.path(), ledger_fixture_graph()), docs.path());
    // Sorting goes by bytes: a shorter item precedes its extensions, so nul comes before the same
    // name with a NUL, and Parser.parse comes before ParserX because a full stop sorts below X. A
    // quoted Parser.parse_all_of_them(x) yields two names, while io and ré are quoted but absent.
    // The Parser id that ends guide.md runs into a full stop and isn't listed. The empty setup.md
    // still gets an entry.
    EXPECT_EQ(quillmere::support::read_bytes(path), R"({
  "guide": {
    "ids": [
      "src/pkg/module_alpha.py::Parser.parse_all_of_them",
      "src/pkg/module_alpha.py::ParserX"
    ],
    "links": [
      "guide",
      "guide_extended_reference",
      "nul",
      "nul\u0000",
      "overview"
    ],
    "names": []
  },
  "guide_extended_reference": {
    "ids": [],
    "links": [],
    "names": [
      "Reader"
    ]
  },
  "overview": {
    "ids": [
      "src/pkg/module_alpha.py::Parser",
      "src/pkg/module_alpha.py::Parser.parse",
      "src/pkg/module_alpha.py::Parser.parse_all",
      "src/pkg/module_alpha.py::ParserX",
      "src/pkg/module_beta.py::Reader",
      "src/pkg/module_é.py::résumé"
    ],
    "links": [
      "guide",
      "guide_extended_reference",
      "guide_extended_reference_2",
      "setup"
    ],
    "names": [
      "Parser",
      "parse_all_of_them",
      "résumé",
      "update"
    ]
  },
  "setup": {
    "ids": [],
    "links": [],
    "names": []
  }
})");
}

TEST(CitationLedger, SavingAndLoading) {
    TempDir docs;
    EXPECT_EQ(cl::index_path("d"), "d/temp/citation_ledger.json");
    // A missing file is an ordinary state and gives no value, whereas the damaged file at the end
    // of this test throws. Callers can tell "never built" from "unreadable".
    EXPECT_EQ(cl::load_citation_ledger(docs.path()), std::nullopt);
    const Json empty = cl::build_citation_ledger(docs.path(), core::ComponentGraph{});
    EXPECT_EQ(cl::save_citation_ledger(empty, docs.path()), docs / "temp/citation_ledger.json");
    EXPECT_EQ(quillmere::support::read_bytes(docs / "temp/citation_ledger.json"), "{}");

    // Both levels are given out of order, z before b and links before ids, so the bytes below show
    // that saving sorts the pages and the keys inside each page. The escaped é is written out as
    // UTF-8, and the file ends without a newline.
    const Json index = loads(R"({"z\u00e9": {"links": ["a"], "ids": [], "names": ["n"]},
                                 "b": {"links": [], "ids": ["x::y"], "names": []}})");
    cl::save_citation_ledger(index, docs.path());
    EXPECT_EQ(quillmere::support::read_bytes(docs / "temp/citation_ledger.json"),
              "{\n  \"b\": {\n    \"ids\": [\n      \"x::y\"\n    ],\n    \"links\": [],\n"
              "    \"names\": []\n  },\n  \"z\u00e9\": {\n    \"ids\": [],\n    \"links\": [\n"
              "      \"a\"\n    ],\n    \"names\": [\n      \"n\"\n    ]\n  }\n}");
    // Equal as mappings: the file holds the keys sorted.
    const auto loaded = cl::load_citation_ledger(docs.path());
    ASSERT_TRUE(loaded);
    // A plain nlohmann::json object keeps its keys sorted, so parsing both sides into it takes key
    // order out of the comparison and leaves only the content.
    EXPECT_EQ(nlohmann::json::parse(loaded->dump()), nlohmann::json::parse(index.dump()));

    docs.write("temp/citation_ledger.json", "{");
    EXPECT_THROW(cl::load_citation_ledger(docs.path()), quillmere::support::JSONDecodeError);
}

TEST(CitationLedger, InverseSharesOneKeySpace) {
    // Pages may lack some of the three lists, which then count as empty. B gives its names before
    // its ids, to show that the result doesn't follow that order.
    const cl::Inverse inverse = cl::inverse(loads(R"({
        "A": {"links": ["B"], "ids": [], "names": []},
        "B": {"names": ["A"], "ids": ["x::A"]},
        "C": {"links": ["B"]}
    })"));
    std::vector<std::string> keys;
    for (const auto& [key, pages] : inverse.entries) {
        keys.push_back(key);
    }
    // Keys stand in the order they were first met, not sorted. Within B the ids come before the
    // names, so x::A precedes A. C refers to B again and joins the existing entry.
    EXPECT_EQ(keys, (Texts{"B", "x::A", "A"}));
    EXPECT_EQ(*inverse.find("B"), (std::set<std::string>{"A", "C"}));
    // This entry comes from a component name and the one for B from links, yet both are found by
    // the same look-up. A page and a component with the same name would therefore share one entry.
    EXPECT_EQ(*inverse.find("A"), (std::set<std::string>{"B"}));
    // C is a page, but nothing refers to it, so there is no entry and the result is a null
    // pointer. A caller must test for that before reading the set.
    EXPECT_EQ(inverse.find("C"), nullptr);

    // Each text has the wrong shape one level deeper: the index, a page, a list, and an item of a
    // list. All of them must be refused, not skipped.
    for (const char* bad :
         {R"([])", R"({"A": []})", R"({"A": {"links": "B"}})", R"({"A": {"ids": [1]}})"}) {
        EXPECT_THROW(cl::inverse(loads(bad)), quillmere::support::TypeError) << bad;
    }
}

TEST(CitationLedger, NamesOfComponents) {
    const core::ComponentGraph graph = sample_graph();
    // The list includes an id that isn't in the graph and a component without a name. Both are
    // passed over without an error.
    const Texts ids = {"a.py::update", "c.py::update_all", "d.py::load", "e.py::io",
                       "f.py::anon",   "missing::x",       "g.py::guide"};
    // "update" is shared, "load" too short, "io" shorter still.
    EXPECT_EQ(cl::unique_names_of(graph, ids), (std::set<std::string>{"guide", "update_all"}));
    // This wider form keeps the shared update and the short load, which unique_names_of drops.
    // Only io is too short for both.
    EXPECT_EQ(cl::names_of(graph, ids),
              (std::set<std::string>{"guide", "load", "update", "update_all"}));
}

// The references as the five patterns define them, gathered one match at a time into ordered
// sets: the form the batched look-ups must give byte for byte.
Json references_by_patterns(const std::string& text, const std::set<std::string>& ids,
                            const std::set<std::string>& names,
                            const std::set<std::string>& pages) {
    std::set<std::string> links;
    std::set<std::string> found_ids;
    std::set<std::string> found_names;
    // Links enter without a look at the known pages, so a link to a page that doesn't exist is
    // still recorded. The bare mentions below are filtered, since any text ending in .md could
    // look like one.
    for (const std::string& target : pattern_matches(cl::detail::LINK_RE, 1, text)) {
        links.emplace(cl::detail::link_stem(target));
    }
    for (const std::string& stem : pattern_matches(cl::detail::BARE_MD_RE, 1, text)) {
        if (pages.count(stem) != 0) {
            links.insert(stem);
        }
    }
    for (const std::string& id : pattern_matches(cl::detail::ID_RE, 0, text)) {
        if (ids.count(id) != 0) {
            found_ids.insert(id);
        }
    }
    // Names count only inside code spans, so an ordinary word that happens to equal a component's
    // name isn't taken for a reference. Each span is then split into identifiers, which are looked
    // up one by one.
    for (const std::string& span : pattern_matches(cl::detail::CODE_RE, 1, text)) {
        for (const std::string& word : pattern_matches(cl::detail::WORD_RE, 0, span)) {
            if (names.count(word) != 0) {
                found_names.insert(word);
            }
        }
    }
    // The caller compares printed text, so the keys are added in the order links, ids, names, and
    // the ordered sets supply sorted lists without duplicates.
    Json references = Json::object();
    references["links"] = Json(Texts(links.begin(), links.end()));
    references["ids"] = Json(Texts(found_ids.begin(), found_ids.end()));
    references["names"] = Json(Texts(found_names.begin(), found_names.end()));
    return references;
}

TEST(CitationLedger, ReferencesEqualThePatternsOnRandomPages) {
    // Pages that repeat items, share prefixes, mix scripts and hold items both as links and as
    // bare names; the known sets are large enough that their tables grow.
    const std::set<std::string> ids = {"a.py::f", "a.py::f2", "b/\u00e9.py::g", "a.py::C::m",
                                       "z.py::$x"};
    const std::set<std::string> names = {"parse", "parse_all", "Reader", "\u00e9t\u00e9",
                                         "__init__"};
    std::set<std::string> pages = {"guide", "setup", "a-b", "\u00e9t\u00e9"};
    for (int i = 0; i < 300; ++i) {
        pages.insert("page" + std::to_string(i));
    }
    cl::KnownSet known_ids;
    cl::KnownSet known_names;
    cl::KnownSet known_pages;
    for (const std::string& id : ids) {
        known_ids.insert(id);
    }
    for (const std::string& name : names) {
        known_names.insert(name);
    }
    for (const std::string& page : pages) {
        known_pages.insert(page);
    }
    // The pieces are meant to join up: page1 followed by .md makes a bare mention of a known page,
    // and a.py::f followed by :: makes a longer candidate that must not be reported as a.py::f.
    // Brackets and backticks come separately, so links and spans are often left open.
    const Texts pieces = {"[x](",
                          "guide.md",
                          "setup.md#a",
                          ")",
                          " ",
                          "\n",
                          "`",
                          "parse",
                          "parse_all",
                          "Reader",
                          "(x)",
                          "a.py::f",
                          "a.py::f2",
                          "::",
                          "b/\u00e9.py::g",
                          "\u00e9t\u00e9",
                          "page1",
                          ".md",
                          "page12",
                          "/",
                          "a-b.md",
                          "__init__",
                          "z.py::$x",
                          "<",
                          ">",
                          "]",
                          "[",
                          "a.py::C::m"};
    std::mt19937 random(5);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) {
            text += pieces[random() % pieces.size()];
        }
        // Comparing the printed form also checks the order of keys and items, which a comparison
        // of sets would miss.
        ASSERT_EQ(quillmere::support::dumps(
                      cl::extract_references(text, known_ids, known_names, known_pages)),
                  quillmere::support::dumps(references_by_patterns(text, ids, names, pages)))
            << text;
    }
}

TEST(CitationLedger, UniqueNamesOfRepeatedIds) {
    // An id asked twice still names one component; a name shared with a component that was not
    // asked about is still shared.
    const core::ComponentGraph graph = sample_graph();
    // Uniqueness is judged over the whole graph, not over the ids asked for. b.py::update isn't in
    // the list, yet it still makes update ambiguous, while asking for update_all twice doesn't
    // make it shared with itself.
    EXPECT_EQ(cl::unique_names_of(
                  graph, {"c.py::update_all", "c.py::update_all", "a.py::update", "a.py::update"}),
              (std::set<std::string>{"update_all"}));
    EXPECT_EQ(cl::unique_names_of(graph, {}), std::set<std::string>{});
    EXPECT_EQ(cl::unique_names_of(core::ComponentGraph{}, {"a.py::update"}),
              std::set<std::string>{});
}

}  // namespace

namespace {

TEST(CitationLedger, HostilePages) {
    // Runs that make the patterns backtrack quadratically, and a NUL byte: the scans stay linear
    // and find what the patterns would.
    std::string page = std::string(200000, 'w') + "::" + std::string(1, '\0') + "x.md ";
    // None of these runs is ever completed: the brackets and the repeated link openings have no
    // end, and the backtick has no partner. A search that restarted at each position and read on
    // to the end would take time proportional to the square of the length.
    page += std::string(50000, '[') + " [a](b.md) `" + std::string(100000, 'c');
    for (int i = 0; i < 50000; ++i) {
        page += "](";
    }
    // b comes from the one complete link. x comes from the bare mention after the NUL, which must
    // end the name on its left without ending the text, or everything behind it would be lost.
    const cl::KnownSet pages{"b", "x"};
    EXPECT_EQ(cl::extract_references(page, {}, {}, pages),
              loads(R"({"links": ["b", "x"], "ids": [], "names": []})"));
}

}  // namespace
