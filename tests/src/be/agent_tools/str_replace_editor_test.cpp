/*
 * Drives the text editor tool with whole requests on a page in a temporary directory, and checks
 * both the answer it logs and the bytes left on disk. The fixture builds a new tool for each
 * request, so a later call can undo an earlier one only through the registry that the tools share.
 * Refusals are expected as logged text, mostly beginning with "Error:", and the page is read back
 * where a refusal must leave it unchanged. The undo history and the allow-list check are also
 * called directly, without a tool, to pin down byte counts and path resolution.
 */
#include "src/be/agent_tools/str_replace_editor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "tests/temp_dir.hpp"

namespace {

using namespace quillmere::be::agent_tools::str_replace_editor;
using quillmere::support::Json;
using quillmere::support::loads;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::string_literals;

// Holds what outlives a single request: the directory, the registry and the page's path. Each test
// gets its own instance, so no history or file carries over from one test to the next.
class EditorTest : public testing::Test {
protected:
    void SetUp() override { tmp.write("docs/p.md", "one\ntwo\nthree\n"); }

    // The tool reports through its `logs` and not through a return value, so the joined logs are
    // the answer the tests compare. The tool is rooted at docs, one level below the temporary
    // directory, which leaves room for files outside its root.
    std::string run(EditRequest request) {
        EditTool tool(registry, tmp / "docs");
        tool(request);
        return quillmere::support::join(tool.logs, "\n");
    }
    // Binary mode keeps line breaks as they are on disk, so comparisons are exact to the byte.
    std::string page() const {
        std::ifstream in(tmp / "docs/p.md", std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    // `path` is initialized from `tmp`, and members are initialized in the order they are
    // declared, so `tmp` has to stay above it.
    quillmere::test::TempDir tmp{"qm-editor"};
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    std::string path = tmp / "docs/p.md";
};

TEST_F(EditorTest, ViewRanges) {
    // Ranges count from 1 and include both ends; null shows the whole page, and -1 as the second
    // element means the last line, so [2, -1] equals [2, 3] on this page of three lines.
    const std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, "     1\tone\n     2\ttwo\n     3\tthree\n"},
        {loads("[2, 3]"), "     2\ttwo\n     3\tthree\n"},
        {loads("[2, -1]"), "     2\ttwo\n     3\tthree\n"},
        {loads("[3, 3]"), "     3\tthree\n"},
    };
    for (const auto& [range, lines] : cases) {
        EXPECT_EQ(run({.command = "view", .path = path, .view_range = range}),
                  "Here's the result of running `cat -n` on " + path + ":\n" + lines)
            << range.dump();
    }
    // The refusals cover both values and shape: a first element outside 1 to 3, an end past the
    // page, an end before the start, a list of one, a string instead of a list, and 1e400, which
    // is beyond the range of a double and cannot pass as an integer.
    const std::vector<std::pair<Json, std::string>> refused = {
        {loads("[0, 2]"),
         "Its first element `0` should be within the range of lines of the file: [1, 3]"},
        {loads("[4, 4]"), "Its first element `4`"},
        {loads("[1, 9]"),
         "Its second element `9` should be smaller than the number of lines in the file: `3`"},
        {loads("[3, 2]"), "should be larger or equal than its first `3`"},
        {loads("[1]"), "It should be a list of two integers."},
        {"1, 2", "It should be a list of two integers."},
        {loads("[1, 1e400]"), "It should be a list of two integers."},
    };
    for (const auto& [range, text] : refused) {
        const std::string answer = run({.command = "view", .path = path, .view_range = range});
        EXPECT_THAT(answer, AllOf(StartsWith("Error: Invalid `view_range`"), HasSubstr(text)))
            << range.dump();
    }
    EXPECT_THAT(run({.command = "view", .path = tmp / "docs/none.md"}),
                StartsWith("Error: The path"));
}

TEST_F(EditorTest, StrReplaceNeedsExactlyOneHit) {
    EXPECT_THAT(run({.command = "str_replace", .path = path, .old_str = "four", .new_str = "4"}),
                StartsWith("Error: No replacement was performed, old_str `four` did not appear"));
    tmp.write("docs/p.md", "x\nx\n");
    EXPECT_THAT(run({.command = "str_replace", .path = path, .old_str = "x", .new_str = "y"}),
                HasSubstr("Multiple occurrences of old_str `x` in lines 1, 2."));
    EXPECT_EQ(page(), "x\nx\n");
    // The old text may span a line break: "x\nx" occurs once in "x\nx\n" although "x" alone occurs
    // twice, so this edit goes through and only the final break remains after the "y".
    EXPECT_THAT(run({.command = "str_replace", .path = path, .old_str = "x\nx", .new_str = "y"}),
                AllOf(StartsWith("The file " + path + " has been edited."),
                      HasSubstr("     1\ty\n"), EndsWith("Edit the file again if necessary.")));
    EXPECT_EQ(page(), "y\n");
    // A missing new_str deletes; a missing old_str is refused.
    EXPECT_THAT(run({.command = "str_replace", .path = path, .old_str = "y"}),
                HasSubstr("has been edited"));
    EXPECT_EQ(page(), "\n");
    EXPECT_THAT(run({.command = "str_replace", .path = path}),
                StartsWith("Error: Parameter `old_str` is required"));
}

// Candidates that overlap count as they always have: each search starts after the end of the
// previous hit, so "aa" in "aaa" is one occurrence and in "aaaa" two.
TEST_F(EditorTest, StrReplaceCountsOverlappingCandidatesFromEachHitsEnd) {
    // One page and search text with the expected outcome; `after` is checked for refusals too,
    // where it must equal the page as written.
    struct Case {
        std::string page;
        std::string old_str;
        std::string answer;  // the refusal's text, or "" when the page is edited
        std::string after;
    };
    const std::vector<Case> cases = {
        {"aaa\n", "aa", "", "Xa\n"},
        {"aaaa\n", "aa", "Multiple occurrences of old_str `aa` in lines 1, 1.", "aaaa\n"},
        {"ababab\n", "abab", "", "Xab\n"},
        {"aaaaa\naaaaa", "aaa", "Multiple occurrences of old_str `aaa` in lines 1, 2.",
         "aaaaa\naaaaa"},
        {"x\naba\nbab\n", "ab", "Multiple occurrences of old_str `ab` in lines 2, 3.",
         "x\naba\nbab\n"},
    };
    for (const Case& c : cases) {
        tmp.write("docs/p.md", c.page);
        const std::string answer =
            run({.command = "str_replace", .path = path, .old_str = c.old_str, .new_str = "X"});
        if (c.answer.empty()) {
            EXPECT_THAT(answer, HasSubstr("has been edited")) << c.page;
        } else {
            EXPECT_THAT(answer, HasSubstr(c.answer)) << c.page;
        }
        EXPECT_EQ(page(), c.after) << c.page;
    }
}

// A long old_str on a large page, absent or present once near the end (the search must not
// slow down to page size times old_str size; the timing is in the benchmark).
TEST_F(EditorTest, StrReplaceOfALongTextOnALargePage) {
    // A page of 1 MiB of "a" is the costly case for a plain search: at nearly every offset it
    // would compare 16 KiB of equal letters before failing on the closing "b".
    std::string big(1 << 20, 'a');
    const std::string absent = std::string(16 << 10, 'a') + "b";
    tmp.write("docs/p.md", big);
    EXPECT_THAT(run({.command = "str_replace", .path = path, .old_str = absent, .new_str = "X"}),
                StartsWith("Error: No replacement was performed, old_str `aaaa"));
    EXPECT_EQ(page(), big);
    // The appended "b" creates the only hit, which starts 16 KiB before the old end of the page.
    // The expected result therefore keeps 1048576 - 16384 = 1032192 letters in front of the "X".
    big += "b\ntail\n";
    tmp.write("docs/p.md", big);
    EXPECT_THAT(run({.command = "str_replace", .path = path, .old_str = absent, .new_str = "X"}),
                HasSubstr("has been edited"));
    EXPECT_EQ(page(), std::string((1 << 20) - (16 << 10), 'a') + "X\ntail\n");
}

// Long old_str texts are looked for by their end first, with a full search taking over when
// the ends match often; the hits must be those of a plain search that starts each look after
// the previous hit, as before.
TEST_F(EditorTest, StrReplaceOfLongTextsFindsWhatAPlainSearchFinds) {
    const std::string line = std::string(150, 'x') + "\n";
    std::string periodic;
    for (int index = 0; index < 1000; ++index) {
        periodic += "The component keeps its state in one place and hands out copies.\n";
    }
    const std::string periodic_line = periodic.substr(0, periodic.find('\n') + 1);
    struct Case {
        std::string page;
        std::string old_str;
    };
    // The last periodic case has no hit: its ending occurs on every line, but never directly after
    // a line break as the search text demands. It checks that matching ends alone are not taken
    // for an occurrence.
    const std::vector<Case> cases = {
        // Every end matches and no beginning does: the full search decides.
        {std::string(300000, 'a'), "b" + std::string(200, 'a')},
        {std::string(300000, 'a') + "b" + std::string(200, 'a') + "\n",
         "b" + std::string(200, 'a')},
        {std::string(300000, 'a') + "\n", std::string(200, 'a') + "b"},
        // Overlapping candidates: the second starts inside the first.
        {line + line + line, line + line.substr(0, 150)},
        {line + line + line + line, line + line.substr(0, 150)},
        // A periodic page: hits three lines apart, the list stops at 50.
        {periodic, periodic_line + periodic_line + periodic_line},
        {periodic, periodic_line + periodic_line + "and hands out copies."},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> lines;
        // This plain search is the reference. It resumes after the end of the previous hit, stops
        // at 50 hits like the tool's list, and gets a line number as one plus the breaks before
        // the hit.
        for (std::size_t at = c.page.find(c.old_str); at != std::string::npos && lines.size() < 50;
             at = c.page.find(c.old_str, at + c.old_str.size())) {
            lines.push_back(1 + static_cast<std::size_t>(std::count(
                                    c.page.begin(), c.page.begin() + static_cast<long>(at), '\n')));
        }
        tmp.write("docs/p.md", c.page);
        const std::string answer =
            run({.command = "str_replace", .path = path, .old_str = c.old_str, .new_str = "X"});
        // Pages here run to hundreds of thousands of bytes, so a failure is labelled with the page
        // size and the start of the search text instead of the whole page.
        const std::string label = std::to_string(c.page.size()) + " " + c.old_str.substr(0, 20);
        if (lines.empty()) {
            EXPECT_THAT(answer, StartsWith("Error: No replacement was performed, old_str"))
                << label;
        } else if (lines.size() == 1) {
            EXPECT_THAT(answer, HasSubstr("has been edited")) << label;
            std::string after = c.page;
            after.replace(c.page.find(c.old_str), c.old_str.size(), "X");
            EXPECT_EQ(page(), after) << label;
        } else {
            std::string listed;
            for (std::size_t number : lines) {
                listed += (listed.empty() ? "" : ", ") + std::to_string(number);
            }
            EXPECT_THAT(answer, HasSubstr("` in lines " + listed + ". Please ensure it is unique."))
                << label;
        }
    }
}

// The number names the line after which the text goes, so 0 puts it before the first line and 3
// puts it at the end of a page of three lines.
TEST_F(EditorTest, InsertAfterLine) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {0, "new\none\ntwo\nthree\n"},
        {3, "one\ntwo\nthree\nnew\n"},
        {"1", "one\nnew\ntwo\nthree\n"},  // text that is not a number is refused below
    };
    for (const auto& [line, expected] : cases) {
        tmp.write("docs/p.md", "one\ntwo\nthree\n");
        const std::string answer =
            run({.command = "insert", .path = path, .new_str = "new", .insert_line = line});
        if (line.is_string()) {
            EXPECT_THAT(answer, StartsWith("Error: Invalid `insert_line` parameter: '1'."));
            continue;
        }
        EXPECT_THAT(answer, HasSubstr("has been edited"));
        EXPECT_EQ(page(), expected) << line.dump();
    }
    // A page without a final break gets one before the inserted line, or the two texts would run
    // together, and the new line ends with a break as well. The page now has two lines, which is
    // why 3 is refused below with the range [0, 2].
    tmp.write("docs/p.md", "no final break");
    run({.command = "insert", .path = path, .new_str = "end", .insert_line = 1});
    EXPECT_EQ(page(), "no final break\nend\n");
    EXPECT_THAT(run({.command = "insert", .path = path, .new_str = "x", .insert_line = 3}),
                StartsWith("Error: Invalid `insert_line` parameter: 3. It should be a whole "
                           "number within the range of lines of the file: [0, 2]"));
    EXPECT_THAT(run({.command = "insert", .path = path, .new_str = "x", .insert_line = -1}),
                StartsWith("Error: Invalid `insert_line`"));
}

// Undo steps are taken newest first, one for each call, and once both edits are taken back the
// next call is refused instead of repeating the last step.
TEST_F(EditorTest, UndoWalksBackThroughEdits) {
    run({.command = "str_replace", .path = path, .old_str = "one", .new_str = "1"});
    run({.command = "str_replace", .path = path, .old_str = "two", .new_str = "2"});
    EXPECT_EQ(page(), "1\n2\nthree\n");
    EXPECT_EQ(run({.command = "undo_edit", .path = path}),
              "Last edit to " + path + " undone successfully.");
    EXPECT_EQ(page(), "1\ntwo\nthree\n");
    run({.command = "undo_edit", .path = path});
    EXPECT_EQ(page(), "one\ntwo\nthree\n");
    EXPECT_EQ(run({.command = "undo_edit", .path = path}),
              "Error: No edit history found for " + path + ".");
    // Undoing a create removes the page again.
    const std::string created = tmp / "docs/new.md";
    run({.command = "create", .path = created, .file_text = "n"});
    // The refused create must not count as a step of its own: had it saved the existing "n" as
    // earlier content, the single undo below would restore the page and not remove it.
    EXPECT_THAT(run({.command = "create", .path = created, .file_text = "again"}),
                StartsWith("Error: File already exists at: " + created));
    run({.command = "undo_edit", .path = created});
    EXPECT_FALSE(std::filesystem::exists(created));
}

TEST_F(EditorTest, LongOutputIsClipped) {
    std::string big;
    for (int line = 0; line < 5000; ++line) {
        big += "line " + std::to_string(line) + " \xff\n";  // invalid UTF-8 shows as U+FFFD
    }
    big += std::string(100000, 'z');  // one long line without a break
    tmp.write("docs/p.md", big);
    const std::string answer = run({.command = "view", .path = path});
    EXPECT_THAT(answer, EndsWith(CLIPPED_NOTICE));
    // The extra 400 bytes leave room for the heading and the notice, which come on top of the
    // clipped text.
    EXPECT_LT(answer.size(), MAX_RESPONSE_LEN + 400);
    EXPECT_THAT(answer, HasSubstr("line 0 \xef\xbf\xbd"));
    const std::string tail =
        run({.command = "view", .path = path, .view_range = loads("[5001, -1]")});
    EXPECT_THAT(tail, AllOf(HasSubstr("  5001\tzzz"), EndsWith(CLIPPED_NOTICE)));
}

// An edit replaces text in a page that both threads work on, so two edits that overlapped could
// write back stale content and lose a change. The threads take the even and the odd items, and all
// 40 changes must survive.
TEST_F(EditorTest, ParallelCallsShareOneRegistry) {
    std::string lines;
    for (int index = 0; index < 40; ++index) {
        // The semicolon keeps the search texts unique: without it "item 1" would also be found in
        // "item 10", and the edit would be refused for multiple occurrences.
        lines += "item " + std::to_string(index) + ";\n";
    }
    tmp.write("docs/p.md", lines);
    auto worker = [&](int first) {
        for (int index = first; index < 40; index += 2) {
            const std::string item = "item " + std::to_string(index) + ";";
            run({.command = "str_replace",
                 .path = path,
                 .old_str = item,
                 .new_str = item + " done"});
        }
    };
    std::thread even(worker, 0);
    std::thread odd(worker, 1);
    even.join();
    odd.join();
    const std::string result = page();
    for (int index = 0; index < 40; ++index) {
        EXPECT_THAT(result, HasSubstr("item " + std::to_string(index) + "; done\n")) << index;
    }
}

// A NUL would cut the path in the system calls after the checks passed on the whole text; the
// editor refuses it, in the path or in its root, before anything is resolved.
TEST_F(EditorTest, PathsWithANulByteAreRefused) {
    tmp.write("victim.txt", "kept");
    const std::string docs = tmp / "docs";
    // The `s` suffix is essential, because a plain literal would end at its first NUL and the
    // paths would hold none. Cut at the NUL, the second path would name the real page, and the
    // other two the directory above docs.
    const std::vector<std::string> paths = {
        docs + "/..\0/victim.txt\0.md"s,
        docs + "/p.md\0"s,
        docs + "/..\0"s,
    };
    for (const std::string command : {"view", "create", "str_replace", "insert", "undo_edit"}) {
        for (const std::string& nul_path : paths) {
            // The request fills in the parameters of the different commands together, so that a
            // missing one cannot be the reason for a refusal.
            EXPECT_THAT(run({.command = command,
                             .path = nul_path,
                             .file_text = "pwned",
                             .old_str = "one",
                             .new_str = "pwned",
                             .insert_line = 0}),
                        AllOf(StartsWith("Error: the path "), HasSubstr("holds a NUL byte")))
                << command << " " << quillmere::support::py_repr(nul_path);
        }
        // Here the page's path is a valid one and only the root holds the NUL. ElementsAre demands
        // exactly one log entry, so nothing else may be reported after the refusal.
        EditTool nul_root(registry, docs + "\0/.."s);
        nul_root({.command = command, .path = path, .file_text = "pwned", .old_str = "one"});
        EXPECT_THAT(nul_root.logs, testing::ElementsAre(HasSubstr("holds a NUL byte"))) << command;
    }
    EXPECT_EQ(page(), "one\ntwo\nthree\n");
    EXPECT_EQ(quillmere::test::read_file(tmp / "victim.txt"), "kept");
    std::vector<std::string> top_level;
    // Listing the top level shows that no command, create above all, left a new file beside docs.
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
        top_level.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(top_level, testing::UnorderedElementsAre("docs", "victim.txt"));
    // Called directly, the resolver refuses by throwing, not by logging an answer.
    EXPECT_THROW(resolve_path(docs + "/..\0/victim.txt"s), quillmere::support::ValueError);
}

// The history keeps at most MAX_UNDO_BYTES of earlier contents in all, dropping the oldest
// entries (of any file) first, and at most MAX_UNDO_DEPTH entries per file.
TEST(UndoHistoryBudget, OldestEntriesGoFirst) {
    constexpr std::size_t MiB = 1 << 20;
    UndoHistory history;
    history.push("a", std::string(30 * MiB, 'a'));
    // An empty optional records that the file did not exist before the edit. It is an entry like
    // the others but adds no bytes, so the total below is 30 + 0 + 30 MiB.
    history.push("b", std::nullopt);
    history.push("b", std::string(30 * MiB, 'b'));
    EXPECT_EQ(history.kept_bytes(), 60 * MiB);
    history.push("a", std::string(10 * MiB, 'A'));  // 70 MiB: a's first entry goes
    EXPECT_EQ(history.kept_bytes(), 40 * MiB);
    EXPECT_EQ(history.pop("a"), std::optional<std::string>(std::string(10 * MiB, 'A')));
    // `pop` returns one optional inside another: an empty outer one, as here, means that no entry
    // is left, while an empty inner one means that there was no file before the edit.
    EXPECT_EQ(history.pop("a"), std::nullopt);
    EXPECT_EQ(history.kept_bytes(), 30 * MiB);
    EXPECT_EQ(history.pop("b"), std::optional<std::string>(std::string(30 * MiB, 'b')));
    EXPECT_EQ(history.pop("b"), std::make_optional(std::optional<std::string>()));  // no file
    EXPECT_EQ(history.pop("b"), std::nullopt);
    EXPECT_EQ(history.kept_bytes(), 0u);

    // One entry larger than the whole budget is not kept either.
    history.push("c", std::string(MAX_UNDO_BYTES + 1, 'c'));
    EXPECT_EQ(history.kept_bytes(), 0u);
    EXPECT_EQ(history.pop("c"), std::nullopt);

    // Per file, the newest MAX_UNDO_DEPTH stay; many rounds of pushes and pops keep the count
    // of bytes exact.
    for (std::size_t round = 0; round < 5000; ++round) {
        // Sizes run from 0 to 6 bytes, so a wrongly dropped entry is likely to change the total,
        // and empty contents still count as entries. The pushes and pops of "e" in between cancel
        // out and must not disturb the count for "d".
        history.push("d", std::string(round % 7, 'd'));
        if (round % 3 == 0) {
            history.push("e", std::string(5, 'e'));
            history.pop("e");
        }
    }
    std::size_t expected = 0;
    for (std::size_t round = 5000 - MAX_UNDO_DEPTH; round < 5000; ++round) {
        expected += round % 7;
    }
    EXPECT_EQ(history.kept_bytes(), expected);
    // The comparison uses the value before the decrement and the body the value after it, so the
    // rounds run from 4999 down to 5000 - MAX_UNDO_DEPTH, newest first, without an unsigned value
    // below zero being used.
    for (std::size_t round = 5000; round-- > 5000 - MAX_UNDO_DEPTH;) {
        EXPECT_EQ(history.pop("d"), std::optional<std::string>(std::string(round % 7, 'd')));
    }
    EXPECT_EQ(history.pop("d"), std::nullopt);
    EXPECT_EQ(history.kept_bytes(), 0u);
}

// Through the editor: once large pages pass the budget, undo_edit reaches back only as far as
// what was kept, then answers as for a page without history.
TEST_F(EditorTest, UndoPastTheByteBudgetFindsNoHistory) {
    // Two pages of this size fit the budget, while three exceed it by one to three bytes,
    // depending on the remainder of the division.
    const std::size_t page_bytes = MAX_UNDO_BYTES / 3 + 1;
    std::string text = "v0\n";
    while (text.size() < page_bytes) {
        text += "A line of a large page.\n";
    }
    // The loop stops somewhere past the wanted size, and the cut makes it exact. The edits swap
    // "v0" for "v1" and so on at equal length, so each saved version counts exactly `page_bytes`.
    text.resize(page_bytes);
    tmp.write("docs/p.md", text);
    for (int version = 1; version <= 3; ++version) {
        run({.command = "str_replace",
             .path = path,
             .old_str = "v" + std::to_string(version - 1),
             .new_str = "v" + std::to_string(version)});
    }
    // Three pages of a third of the budget and a byte: the first one was dropped.
    EXPECT_EQ(registry->history.kept_bytes(), 2 * page_bytes);
    EXPECT_EQ(run({.command = "undo_edit", .path = path}),
              "Last edit to " + path + " undone successfully.");
    EXPECT_EQ(run({.command = "undo_edit", .path = path}),
              "Last edit to " + path + " undone successfully.");
    // The page went from v0 to v3, saving v0, v1 and v2. With v0 dropped, two undos lead from v3
    // through v2 to v1, and the refused third one must leave v1 in place.
    EXPECT_EQ(page().substr(0, 2), "v1");
    EXPECT_EQ(run({.command = "undo_edit", .path = path}),
              "Error: No edit history found for " + path + ".");
    EXPECT_EQ(page().substr(0, 2), "v1");
}

// A true result means that the write is refused. No list at all leaves the page writable, while an
// empty list refuses it.
TEST(WriteCheck, ResolvedPathsAgainstTheAllowList) {
    quillmere::test::TempDir tmp{"qm-write-check"};
    tmp.write("docs/p.md", "");
    const std::string page = tmp / "docs/p.md";
    EXPECT_FALSE(check_write_allowed(page, std::nullopt));
    EXPECT_TRUE(check_write_allowed(page, std::vector<std::string>{}));
    // Both sides must be compared in resolved form, since the spelling with ".." differs from the
    // listed one but names the same page. Nothing here creates docs/sub, so resolving must also
    // work through a directory that is missing.
    EXPECT_FALSE(check_write_allowed(tmp / "docs/sub/../p.md", std::vector<std::string>{page}));
    EXPECT_FALSE(check_write_allowed(tmp / "docs/./p.md", std::vector<std::string>{page}));
    EXPECT_TRUE(check_write_allowed(tmp / "docs/q.md", std::vector<std::string>{page}));
}

}  // namespace
