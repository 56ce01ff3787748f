// The `quillmere organize` subcommand, run as the program.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "tests/src/be/layout_fixture.hpp"

namespace quillmere::be::page_atlas {
namespace {

using testing::TempDocs;

// Runs the built binary in a child process, so a test sees just the exit code and the captured
// output. QM_BINARY_DIR must be a string literal, since it is joined to the next one at compile
// time.
support::RunResult organize(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{QM_BINARY_DIR "/quillmere", "organize"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return support::run({.argv = argv});
}

// Only login has a parent, so one page moves and auth.md stays at the root. Links are still
// rewritten in both pages, because the path between them changed.
TEST(OrganizeCommand, MovesPagesAndPrintsTheMoves) {
    TempDocs docs;
    docs.write("unit_outline.json", R"({"auth": {"children": {"login": {}}}})");
    docs.write("auth.md", "[l](login.md)\n");
    docs.write("login.md", "[up](auth.md)\n");

    const auto result = organize({docs.dir(), "--layout", "hierarchical"});
    ASSERT_EQ(result.returncode, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "Moved login.md to auth/login.md\nOrganized " + docs.dir() +
                                      " in the hierarchical layout: 1 page moved.\n");
    EXPECT_EQ(docs.read("auth.md"), "[l](auth/login.md)\n");
    EXPECT_EQ(docs.read("auth/login.md"), "[up](../auth.md)\n");

    // Without --layout the recorded layout (flat when unrecorded in existing docs) is used.
    docs.write("metadata.json", R"({"generation_info": {"layout": "flat"}})");
    // The recorded layout now says flat, so this run takes login.md back to the root.
    const auto back = organize({docs.dir()});
    ASSERT_EQ(back.returncode, 0) << back.stderr_text;
    EXPECT_TRUE(docs.is_file("login.md"));
}

TEST(OrganizeCommand, RefusesAnUnknownLayoutAndAMissingFolder) {
    TempDocs docs;
    // Layout names are case-sensitive, so "Flat" is not "flat".
    EXPECT_NE(organize({docs.dir(), "--layout", "Flat"}).returncode, 0);
    EXPECT_NE(organize({docs.path("missing")}).returncode, 0);
}

}  // namespace
}  // namespace quillmere::be::page_atlas
