// Module names, sub-module plans and reports, tree de-duplication, page resolution and titles.
#include "src/be/title_smith.hpp"

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "tests/src/be/layout_fixture.hpp"

namespace quillmere::be::title_smith {
namespace {

using testing::TempDocs;
using Names = std::vector<std::string>;

// Every replaced character yields its own underscore and runs are not collapsed, so " & " inside
// "Auth & Users" becomes three. Dots, underscores and whitespace are then stripped from both ends,
// and a name with nothing left falls back to "module". An inner tab stays, while a NUL is
// replaced; that row passes an explicit length because a plain literal would end at the NUL.
TEST(SanitizeModuleName, Table) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"  a/b c  ", "a_b_c"},
        {"Auth & Users", "Auth___Users"},
        {".hidden.", "hidden"},
        {"__init__", "init"},
        {"...", "module"},
        {"", "module"},
        {"API", "API"},
        {"a\tb", "a\tb"},
        {std::string("a\0b", 3), "a_b"},
        {"\xe2\x80\x83name\xe3\x80\x80", "name"},  // Unicode whitespace at the ends
        {"\x1c\x1fname\x1d", "name"},              // Python counts U+001C..U+001F as whitespace
        {" _. x ._ ", "x"},
        {"na\xc3\xafve-mod.v2", "na\xc3\xafve-mod.v2"},
        {"a:b*c?d\"e<f>g|h\\i", "a_b_c_d_e_f_g_h_i"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_module_name(c.input), c.expected) << c.input;
    }
    // A value that is not a string is turned into text first, so a numeric name does not throw.
    EXPECT_EQ(sanitize_module_name(42), "42");
    EXPECT_EQ(detail::UNSAFE_FILENAME_CHARS.size(), 11u);
    EXPECT_EQ(logger().name(), "quillmere.src.be.title_smith");
}

// A free name is returned as it is. A taken one gets the sanitised parent in front ("Core API"
// becomes "Core_API_"), and if that is taken too, a counter starting at 2 is appended to the
// prefixed form. Without a parent, or with an empty one, the counter goes on the plain name:
// "auth" and "auth_2" taken gives "auth_3".
TEST(ResolveUniqueName, PlainThenPrefixedThenNumbered) {
    EXPECT_EQ(resolve_unique_name("auth", "Core API", {"auth"}), "Core_API_auth");
    EXPECT_EQ(resolve_unique_name("auth", "Core API", {"auth", "Core_API_auth"}),
              "Core_API_auth_2");
    EXPECT_EQ(resolve_unique_name("auth", std::nullopt, {"auth", "auth_2"}), "auth_3");
    EXPECT_EQ(resolve_unique_name("auth", "", {"auth"}), "auth_2");
    // The name itself is not sanitised here, unlike the parent prefix, so callers must clean it
    // beforehand.
    EXPECT_EQ(resolve_unique_name("a/b", "p", {}), "a/b");
}

// A key counts as a module name even when its value is not an object, as with "d" and "c". Names
// from all depths land in one flat set, because pages of different depths compete for the same
// names.
TEST(CollectUnitOutlineNames, EveryDepth) {
    const Json tree = {{"a", {{"children", {{"b", {{"children", {{"d", 1}}}}}}}}}, {"c", 5}};
    EXPECT_EQ(collect_unit_outline_names(tree), (std::set<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(collect_unit_outline_names(Json::object()).empty());
    EXPECT_TRUE(collect_unit_outline_names(Json()).empty());
    // Null and arrays give an empty set here, whereas dedupe_unit_outline_names throws for the
    // same input.
    EXPECT_TRUE(collect_unit_outline_names(Json::array({"a"})).empty());
}

// Builds a request with one component per name. Order matters, since an earlier name claims its
// page first. Identical names would merge into one key, so tests for repeats use spellings that
// differ but sanitise alike, such as "a b" and "a b ".
Json request(const Names& names) {
    Json specs = Json::object();
    for (const std::string& name : names) {
        specs[name] = Json::array({name + ".py::x"});
    }
    return specs;
}

// Must match the planner's wording exactly. The name passed in is the sanitised one, not the raw
// request or the prefixed form.
std::string skip_reason(const std::string& name) {
    return "already documented as " + name + ".md; do not request it again";
}

// "auth" is taken by the tree and becomes "core_auth". "Auth" differs in case, counts as another
// name and is left alone.
TEST(PlanSubModuleSpecs, CollisionsTakeTheParentPrefixOnce) {
    TempDocs docs;
    const Json tree = {{"auth", Json::object()}};
    support::LogCapture capture;
    const SubModulePlan plan =
        plan_sub_module_specs(request({"auth", "Auth"}), "core", tree, docs.dir());
    EXPECT_EQ(plan.name_map, (Json{{"auth", "core_auth"}, {"Auth", "Auth"}}));
    EXPECT_TRUE(plan.skipped.empty());
    EXPECT_EQ(capture.messages(support::LogLevel::info),
              (Names{"Sub-module name 'auth' collides with an existing module or file; renamed to "
                     "'core_auth'."}));
}

// "a b" cleans to the free name "a_b". The request "a_b" then finds it taken and moves to "p_a_b".
// "a b " also cleans to "a_b", finds both forms taken and is skipped instead of becoming
// "p_a_b_2", since a third page would probably document the same thing again.
TEST(PlanSubModuleSpecs, RepeatsAreSkippedNeverNumbered) {
    TempDocs docs;
    support::LogCapture capture;
    const SubModulePlan plan =
        plan_sub_module_specs(request({"a b", "a_b", "a b "}), "p", Json::object(), docs.dir());
    EXPECT_EQ(plan.name_map, (Json{{"a b", "a_b"}, {"a_b", "p_a_b"}}));
    EXPECT_EQ(plan.skipped, (Json{{"a b ", skip_reason("a_b")}}));
    // Turning "a b" into "a_b" is not logged, because the plan reports collisions and skips, not
    // mere sanitising.
    EXPECT_EQ(
        capture.messages(support::LogLevel::info),
        (Names{"Sub-module name 'a_b' collides with an existing module or file; renamed to "
               "'p_a_b'.",
               "Sub-module 'a b ' already documented as 'a_b'; skipping duplicate request."}));
}

// With no parent, or an empty one, there is no prefix to try, so a taken name is skipped at once.
// With parent "api" the same "index" request survives as "api_index".
TEST(PlanSubModuleSpecs, ReservedStemsTreeNamesAndRootPagesAreTaken) {
    TempDocs docs;
    // The tree does not mention this page, so the name can be found taken only by looking at the
    // docs folder.
    docs.write("notes.md");
    const Json tree = {{"top", {{"children", {{"deep", Json::object()}}}}}};
    struct Case {
        std::string requested;
        std::optional<std::string> parent;
        Json name_map, skipped;
    };
    const Case cases[] = {
        {"index", "api", {{"index", "api_index"}}, Json::object()},
        {"index", std::nullopt, Json::object(), {{"index", skip_reason("index")}}},
        {"overview", "", Json::object(), {{"overview", skip_reason("overview")}}},
        {"deep", std::nullopt, Json::object(), {{"deep", skip_reason("deep")}}},
        {"notes", std::nullopt, Json::object(), {{"notes", skip_reason("notes")}}},
        {"fresh/name", std::nullopt, {{"fresh/name", "fresh_name"}}, Json::object()},
    };
    for (const Case& c : cases) {
        const SubModulePlan plan =
            plan_sub_module_specs(request({c.requested}), c.parent, tree, docs.dir());
        EXPECT_EQ(plan.name_map, c.name_map) << c.requested;
        EXPECT_EQ(plan.skipped, c.skipped) << c.requested;
    }
    const SubModulePlan empty = plan_sub_module_specs(Json::object(), "p", tree, docs.dir());
    EXPECT_TRUE(empty.name_map.empty());
    EXPECT_TRUE(empty.skipped.empty());
}

// Unlike the planner, this keeps an entry for each request and falls back to numbering: "x" and
// "p_x" are both in the tree, so "x" ends up as "p_x_2".
TEST(NormalizeSubModuleSpecs, AlwaysRenamesNeverRefuses) {
    TempDocs docs;
    const Json tree = {{"x", Json::object()}, {"p_x", Json::object()}};
    support::LogCapture capture;
    EXPECT_EQ(normalize_sub_module_specs(request({"x", "my mod", "ok"}), "p", tree, docs.dir()),
              (Json{{"x", "p_x_2"}, {"my mod", "my_mod"}, {"ok", "ok"}}));
    // A message appears whenever the final name differs from the requested one. "my mod" is
    // therefore logged with the collision wording although it was just sanitised, and "ok" stays
    // silent.
    EXPECT_EQ(capture.messages(support::LogLevel::info),
              (Names{"Sub-module name 'x' collides with an existing module or file; renamed to "
                     "'p_x_2'.",
                     "Sub-module name 'my mod' collides with an existing module or file; renamed "
                     "to 'my_mod'."}));
}

// The saved unit_outline.json decides which nested files count. "a/b.md" is where the tree places
// module "b", so "b" is listed; "guides/other.md" belongs to no module and is ignored. "a" is
// absent because it has no page yet.
TEST(ExistingDocStems, ListsRootPagesAndNestedModulePages) {
    TempDocs docs;
    docs.write("unit_outline.json", R"({"a": {"children": {"b": {}}}})");
    docs.write("a/b.md");
    docs.write("readme.md");
    docs.write("guides/other.md");
    EXPECT_EQ(_existing_doc_stems(docs.dir()), (std::set<std::string>{"b", "readme"}));
}

// Shared by tests whose parent is the top-level module "core". Its page is at the docs root in
// both layouts, so the prefix does not depend on the layout.
const std::string SAVED_CORE = "Saved documentations (link them from `core.md` as): ";

// The name map goes from requested to final name. Where the two differ the report adds the
// requested name, so that the reader can match the page to its own request.
TEST(SubModuleReport, SavedEntriesAreLinksFromTheParentPage) {
    TempDocs docs;
    const Json tree = {{"core", {{"children", {{"auth", 1}, {"core_store", 1}}}}}};
    const Json name_map = {{"auth", "auth"}, {"store", "core_store"}};
    docs.write("core/auth.md");
    docs.write("core/core_store.md");
    EXPECT_EQ(sub_module_report(name_map, Json::object(), docs.dir(), &tree, "core", {"core"},
                                "hierarchical"),
              SAVED_CORE +
                  "core/auth.md, core/core_store.md (requested 'store', renamed to avoid a "
                  "collision).");
    // The flat layout links the root places (find_doc finds a page in either layout).
    EXPECT_EQ(
        sub_module_report(name_map, Json::object(), docs.dir(), &tree, "core", {"core"}, "flat"),
        SAVED_CORE + "auth.md, core_store.md (requested 'store', renamed to avoid a collision).");
}

// Links are relative to the folder of the parent page, not to the docs root. From core/api.md the
// page core/api/auth.md is therefore "api/auth.md".
TEST(SubModuleReport, ParentPlaces) {
    TempDocs docs;
    docs.write("core/api/auth.md");
    // Serves the second report, where "auth" is top level. It also exists during the first one,
    // which must still link the nested page.
    docs.write("auth.md");
    const Json tree = {{"core", {{"children", {{"api", {{"children", {{"auth", 1}}}}}}}}}};
    EXPECT_EQ(sub_module_report({{"auth", "auth"}}, Json::object(), docs.dir(), &tree, "api",
                                {"core", "api"}, "hierarchical"),
              "Saved documentations (link them from `core/api.md` as): api/auth.md.");
    const Json flat_tree = {{"auth", 1}};
    // An empty module path means the parent is the whole repository: its page is named after it at
    // the root, and "myrepo" need not be in the tree.
    EXPECT_EQ(sub_module_report({{"auth", "auth"}}, Json::object(), docs.dir(), &flat_tree,
                                "myrepo", {}, "hierarchical"),
              "Saved documentations (link them from `myrepo.md` as): auth.md.");
}

// The saved, missing and skipped parts are built independently, so "auth" can show up as missing
// and as skipped in one report. With no saved page the first part reads "none" instead of being
// dropped.
TEST(SubModuleReport, NoneMissingAndSkippedParts) {
    TempDocs docs;
    const Json tree = {{"core", {{"children", {{"auth", 1}}}}}};
    EXPECT_EQ(sub_module_report(Json::object(), Json::object(), docs.dir(), &tree, "core", {"core"},
                                "hierarchical"),
              SAVED_CORE + "none.");

    support::LogCapture capture;
    const Json skipped = {{"auth", skip_reason("auth")}};
    EXPECT_EQ(sub_module_report({{"auth", "auth"}}, skipped, docs.dir(), &tree, "core", {"core"},
                                "hierarchical"),
              SAVED_CORE +
                  "none. MISSING (generation did not produce these files): core/auth.md. "
                  "Skipped sub-modules: 'auth' (already documented as auth.md; do not request "
                  "it again). Do NOT call generate_sub_module_documentation again for these; "
                  "link the existing pages from `core.md` instead.");
    // A missing page does not raise an error; it is named in the report and logged as a warning.
    EXPECT_EQ(capture.messages(support::LogLevel::warning),
              (Names{"Sub-module documentation missing after generation: core/auth.md"}));
}

// With nothing skipped there is no page to link, so the page argument does not appear in the text.
TEST(SkippedReport, EmptyAndValueTypes) {
    EXPECT_EQ(skipped_report(Json::object(), "anything.md"), "No sub-modules were generated.");
    // A null reason is written the way Python prints it, as None. Other values that are not
    // strings are refused with a TypeError.
    EXPECT_EQ(skipped_report({{"a", nullptr}}, "p.md"),
              "Skipped sub-modules: 'a' (None). Do NOT call generate_sub_module_documentation "
              "again for these; link the existing pages from `p.md` instead.");
    EXPECT_THROW(skipped_report({{"a", 3}}, "p.md"), support::TypeError);
}

// Names are settled in pre-order: a module, then everything below it, then its next sibling.
// Whoever comes first keeps the name, wherever it is in the tree. A later clash gets its parent's
// name in front, or a number at top level.
TEST(DedupeUnitOutlineNames, PreOrderTable) {
    struct Case {
        std::string name;
        std::string input, expected;
    };
    // In the deep branch row, "a", "b" and the "c" below "b" are settled first. The "c" directly
    // below "a" then becomes "a_c", and the top-level "c", having no parent, becomes "c_2". A
    // prefix uses the parent's new name, hence "overview_2_overview". Entries that are not
    // objects, and keys other than "children", pass through unchanged.
    const Case cases[] = {
        {"reserved", R"({"overview": {}, "index": {}})", R"({"overview_2": {}, "index_2": {}})"},
        {"unsafe", R"({"Auth API": {}})", R"({"Auth_API": {}})"},
        {"child like parent", R"({"a": {"children": {"a": {}}}})",
         R"({"a": {"children": {"a_a": {}}}})"},
        {"siblings' children",
         R"({"x": {"children": {"util": {}}}, "y": {"children": {"util": {}}}})",
         R"({"x": {"children": {"util": {}}}, "y": {"children": {"y_util": {}}}})"},
        {"child before later top level", R"({"a": {"children": {"b": {}}}, "b": {}})",
         R"({"a": {"children": {"b": {}}}, "b_2": {}})"},
        {"sanitised clash", R"({"a b": {}, "a_b": {}})", R"({"a_b": {}, "a_b_2": {}})"},
        {"reserved child", R"({"p": {"children": {"index": {}}}})",
         R"({"p": {"children": {"p_index": {}}}})"},
        {"overview under overview", R"({"overview": {"children": {"overview": {}}}})",
         R"({"overview_2": {"children": {"overview_2_overview": {}}}})"},
        {"case", R"({"Auth": {}, "auth": {}})", R"({"Auth": {}, "auth": {}})"},
        {"empty", R"({})", R"({})"},
        {"back up from a deep branch",
         R"({"a": {"children": {"b": {"children": {"c": {}}}, "c": {}}}, "c": {}})",
         R"({"a": {"children": {"b": {"children": {"c": {}}}, "a_c": {}}}, "c_2": {}})"},
        {"other keys and odd entries",
         R"({"m": {"components": ["c"], "children": {"k": 5}, "z": 1}, "n": [1]})",
         R"({"m": {"components": ["c"], "children": {"k": 5}, "z": 1}, "n": [1]})"},
    };
    for (const Case& c : cases) {
        const Json input = Json::parse(c.input);
        // The copy shows that the function returns a new tree and leaves its argument untouched.
        const Json before = input;
        const Json result = dedupe_unit_outline_names(input);
        // Comparing the dumped text makes key order part of the check, so a renamed module must
        // keep its position among its siblings.
        EXPECT_EQ(result.dump(), Json::parse(c.expected).dump()) << c.name;
        EXPECT_EQ(input, before) << c.name;
    }
}

TEST(DedupeUnitOutlineNames, LogsRenamesOnly) {
    support::LogCapture capture;
    dedupe_unit_outline_names(Json::parse(R"({"Auth API": {}, "ok": {"children": {"fine": {}}}})"));
    EXPECT_EQ(capture.messages(),
              (Names{"Module name 'Auth API' collides; renamed to 'Auth_API'."}));
}

// The names m0 to m49999 are unique and already clean, so the result must equal the input. A
// function that recursed once per level could overflow the stack here.
TEST(DedupeUnitOutlineNames, ATreeDeeperThanTheCallStackIsSettled) {
    // Built in memory, where no reader's depth limit applies.
    const std::size_t depth = 50000;
    Json tree = Json::object();
    // Builds from the innermost level outwards. The test-then-decrement form visits 49999 down to
    // 0 and stops without an unsigned index wrapping around.
    for (std::size_t i = depth; i-- > 0;) {
        // "children" last: growing an entry copies the keys already in it.
        Json entry = Json::object();
        entry["z"] = i;
        // Moving keeps each step cheap. A copy would walk the whole tree built so far on every
        // pass, and would do so recursively.
        entry["children"] = std::move(tree);
        Json level = Json::object();
        level["m" + std::to_string(i)] = std::move(entry);
        tree = std::move(level);
    }
    const Json result = dedupe_unit_outline_names(tree);
    // Compared as text: the writer walks without recursion, comparison would not.
    EXPECT_EQ(support::dumps(result), support::dumps(tree));
    // Walks down with a pointer, again without recursion. The innermost "children" is the empty
    // object the build started from, which ends the loop, and at() throws if a level has lost its
    // "children".
    const Json* level = &result;
    std::size_t seen = 0;
    while (!level->empty()) {
        level = &level->begin().value().at("children");
        ++seen;
    }
    EXPECT_EQ(seen, depth);
}

// The error carries its Python type name as data, so the test catches it and compares that name.
// ADD_FAILURE covers the case where nothing is thrown.
TEST(DedupeUnitOutlineNames, RefusesATreeThatIsNotAnObject) {
    for (const Json& tree : {Json(), Json::array()}) {
        try {
            dedupe_unit_outline_names(tree);
            ADD_FAILURE() << "no error for " << tree.dump();
        } catch (const support::PyError& error) {
            EXPECT_EQ(error.type_name(), "AttributeError");
        }
    }
}

// The exact name is tried first, then its lower-case form, then underscores, hyphens and no
// separator; for underscores the original case beats lower case. Case is only ever lowered, so
// "auth" does not match Auth.md. The rows need a file system where names differing just in case
// are separate files.
TEST(ResolveModuleDocPath, VariantsInOrder) {
    struct Case {
        std::string module;
        Names files;  // docs-root files present
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Data Store", {"data_store.md"}, "data_store.md"},
        {"Data Store", {"data_store.md", "Data_Store.md"}, "Data_Store.md"},
        {"Data Store", {"Data_Store.md", "data store.md"}, "data store.md"},
        {"API Gateway", {"api-gateway.md", "apigateway.md"}, "api-gateway.md"},
        {"API Gateway", {"apigateway.md"}, "apigateway.md"},
        {"API Gateway", {"ApiGateway.md"}, std::nullopt},
        {"Auth", {"auth.md"}, "auth.md"},
        {"auth", {"Auth.md"}, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh folder per row keeps files of an earlier row from satisfying a later one.
        TempDocs docs;
        for (const std::string& file : c.files) {
            docs.write(file);
        }
        // An empty tree gives the module no place in the layout, which leaves the spelling
        // variants at the docs root.
        const Json empty = Json::object();
        const auto found = resolve_module_doc_path(docs.dir(), c.module, &empty);
        EXPECT_EQ(found, c.expected ? std::optional(docs.path(*c.expected)) : std::nullopt)
            << c.module << " with " << c.files.front();
    }
}

TEST(ResolveModuleDocPath, LayoutPlacesFirstSubFolderVariantsNeverAndFoldersAreNoPages) {
    TempDocs docs;
    const Json tree = {{"core", {{"children", {{"Data Store", 1}}}}}};
    docs.write("core/data_store.md");
    // Below the root the file must carry the exact module name, so the lower-case variant in core/
    // is not accepted.
    EXPECT_EQ(resolve_module_doc_path(docs.dir(), "Data Store", &tree), std::nullopt);
    docs.write("core/Data Store.md");
    EXPECT_EQ(resolve_module_doc_path(docs.dir(), "Data Store", &tree),
              docs.path("core/Data Store.md"));

    TempDocs folders;
    // Folders named like pages must not end the search: it passes over both and still reaches the
    // hyphen variant written below.
    folders.mkdir("Data Store.md");
    folders.mkdir("data_store.md");
    EXPECT_EQ(resolve_module_doc_path(folders.dir(), "Data Store", &tree), std::nullopt);
    folders.write("Data-Store.md");
    EXPECT_EQ(resolve_module_doc_path(folders.dir(), "Data Store", &tree),
              folders.path("Data-Store.md"));
}

// Pages are looked up with the same spelling and layout rules as resolve_module_doc_path, so "a/c
// d.md" satisfies the nested module "c d". Modules from all depths are sorted together, and
// "overview" is appended last unless the third argument is false.
TEST(FindMissingModuleDocs, SortedNamesThenOverview) {
    TempDocs docs;
    const Json tree = {{"b", Json::object()}, {"a", {{"children", {{"c d", 1}}}}}};
    EXPECT_EQ(find_missing_module_docs(tree, docs.dir()), (Names{"a", "b", "c d", "overview"}));
    EXPECT_EQ(find_missing_module_docs(tree, docs.dir(), false), (Names{"a", "b", "c d"}));
    docs.write("overview.md");
    docs.write("a/c d.md");
    docs.write("B.md");  // no variant lower-cases upward
    EXPECT_EQ(find_missing_module_docs(tree, docs.dir()), (Names{"a", "b"}));
    docs.write("a.md");
    docs.write("b.md");
    EXPECT_TRUE(find_missing_module_docs(tree, docs.dir()).empty());

    // The overview is expected even when the tree has no modules.
    TempDocs bare;
    EXPECT_EQ(find_missing_module_docs(Json::object(), bare.dir()), (Names{"overview"}));
    bare.write("overview.md");
    EXPECT_TRUE(find_missing_module_docs(Json::object(), bare.dir()).empty());
}

// Lines end at LF, CR or CRLF and at no other separator. A line of "# " without text is passed
// over, but "# #" counts as a heading whose title is empty once the closing hashes are gone; the
// search stops there and "# Later" is not used. A fence opened with ~~~ can be closed by ```, so
// "# After" is outside it. Invalid UTF-8 gives no title instead of a repaired one.
TEST(FirstH1, Table) {
    struct Case {
        std::string name, bytes;
        std::optional<std::string> title;
    };
    const Case cases[] = {
        {"trailing hashes", "intro\n# Authentication ##\n", "Authentication"},
        {"fenced heading", "```md\n# Fake\n```\n# Real title\n", "Real title"},
        {"fence markers mix", "~~~\n# Fake\n```\n# After\n", "After"},
        {"not headings", "#Word\n## Second\n# \n#\n  # Indented  \n", "Indented"},
        {"hash only title", "# #\n# Later\n", std::nullopt},
        {"no heading", "text\n", std::nullopt},
        {"empty file", "", std::nullopt},
        {"CR splits", "intro\r# Title\r", "Title"},
        {"CRLF", "intro\r\n# Title\r\n", "Title"},
        {"VT does not split", "intro\x0b# Fake\n# Real\n", "Real"},
        {"U+2028 does not split", "intro\xe2\x80\xa8# Fake\n# Real\n", "Real"},
        {"whitespace stripped", "\x1c# Sep \xe2\x80\x83\n", "Sep"},
        {"invalid UTF-8", "# Title \xff\n", std::nullopt},
    };
    TempDocs docs;
    for (const Case& c : cases) {
        docs.write("page.md", c.bytes);
        EXPECT_EQ(_first_h1(docs.path("page.md")), c.title) << c.name;
    }
    // A missing file and a folder both mean no title, so callers need not check the path first.
    EXPECT_EQ(_first_h1(docs.path("missing.md")), std::nullopt);
    EXPECT_EQ(_first_h1(docs.dir()), std::nullopt);
}

// Keys are module names, not file names: the title found in data_store.md is stored under "Data
// Store". Sorting is by byte value, which puts the capital D before "a".
TEST(ExtractPageTitles, OverviewThenSortedModules) {
    TempDocs docs;
    const Json tree = {{"b", Json::object()},
                       {"a", {{"children", {{"Data Store", 1}}}}},
                       {"c", Json::object()},
                       {"d", Json::object()}};
    docs.write("overview.md", "# Übersicht\n");
    docs.write("b.md", "# Bee\n");
    docs.write("a.md", "# Ay\n");
    docs.write("data_store.md", "# Store\n");
    // A page without a heading and one that is not valid UTF-8 are left out, and neither keeps the
    // other titles from being collected.
    docs.write("c.md", "no title\n");
    docs.write("d.md", "# D \xff\n");
    const Json titles = extract_page_titles(docs.dir(), tree);
    // Compared as text so that the order, overview first, is checked too.
    EXPECT_EQ(titles.dump(),
              Json({{"overview", "Übersicht"}, {"Data Store", "Store"}, {"a", "Ay"}, {"b", "Bee"}})
                  .dump());

    // The tree decides which pages are read, so a.md is ignored when no module is named "a", and a
    // missing overview adds no entry.
    TempDocs bare;
    bare.write("a.md", "# Ay\n");
    EXPECT_TRUE(extract_page_titles(bare.dir(), Json::object()).empty());
}

}  // namespace
}  // namespace quillmere::be::title_smith
