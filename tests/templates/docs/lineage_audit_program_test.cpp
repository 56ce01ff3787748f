// The lineage_audit program run as users run it: copied into a docs folder beside a
// unit_outline.json, started from another working directory (with stray arguments, which it
// ignores), checked by exit status, standard output, standard error and the report.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "support/json.hpp"
#include "support/process.hpp"
#include "tests/temp_dir.hpp"

namespace lineage_audit {
namespace {

namespace fs = std::filesystem;
using quillmere::test::read_file;
using quillmere::test::TempDir;

const std::string CASES = QM_SOURCE_DIR "/tests/templates/docs/lineage_audit_cases";
const std::string REPORT = "validation_results/unit_outline_ownership.md";

// A docs folder holding a copy of the program.
class Docs {
public:
    Docs() {
        fs::create_directory(dir());
        fs::copy_file(QM_BINARY_DIR "/lineage_audit", program());
        fs::create_directory(elsewhere());
    }
    std::string dir() const { return folder_.path() + "/docs"; }
    std::string path(const std::string& relative) const { return dir() + "/" + relative; }
    std::string program() const { return path("lineage_audit"); }
    std::string tree() const { return path("unit_outline.json"); }
    void write(const std::string& relative, const std::string& bytes) const {
        folder_.write("docs/" + relative, bytes);
    }
    // A working directory that is not the docs folder, with a module tree of its own as a decoy.
    std::string elsewhere() const { return folder_.path() + "/elsewhere"; }

    quillmere::support::RunResult run(const std::string& program_path = "") const {
        folder_.write("elsewhere/unit_outline.json", "[]");
        return quillmere::support::run(
            {.argv = {program_path.empty() ? program() : program_path, "stray", "--help"},
             .cwd = elsewhere()});
    }

private:
    TempDir folder_{"qm-lineage-audit"};
};

// The report with its time stamp masked, after checking the stamp's form.
std::string masked_report(const std::string& path) {
    const std::string report = read_file(path);
    static const std::regex stamp(
        R"(\n- \*\*Generated:\*\* (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)\n)");
    std::smatch found;
    EXPECT_TRUE(std::regex_search(report, found, stamp)) << report.substr(0, 200);
    return std::regex_replace(report, stamp, "\n- **Generated:** <masked>\n",
                              std::regex_constants::format_first_only);
}

TEST(LineageAuditProgram, ReportsMatchTheGoldens) {
    struct Case {
        std::string name;
        int status;
    };
    const Case cases[] = {
        {"empty_object", 0},      // no blocks, both "_No ..." lines
        {"generation_order", 1},  // the a/b example: parent repeats, mixed bundle, later blocks
        {"repeated_id", 1},       // one node listing an id twice: a global duplicate only
        {"siblings", 1},          // siblings analysed in name order
        {"caps", 1},              // 8/9, 20/21 and 5/6 ids
        {"display_forms", 1},     // backslashes, "::x", a second "::", Markdown characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Docs docs;
        docs.write("unit_outline.json", read_file(CASES + "/" + c.name + "/unit_outline.json"));
        const auto result = docs.run();
        EXPECT_EQ(result.returncode, c.status);
        EXPECT_EQ(result.stdout_text, "Wrote " + docs.path(REPORT) + "\n");
        EXPECT_EQ(result.stderr_text, "");
        EXPECT_EQ(masked_report(docs.path(REPORT)),
                  read_file(CASES + "/" + c.name + "/expected.md"));
    }
}

TEST(LineageAuditProgram, RefusesADocumentItCannotUse) {
    const std::string copy_hint =
        "Copy lineage_audit into your docs folder (next to unit_outline.json) and run again.\n";
    const std::string not_object = "unit_outline.json root must be a JSON object\n";
    struct Case {
        std::string name;
        std::function<void(const Docs&)> setup;
        // "{tree}" stands for the document's path.
        std::string stderr_text;
    };
    const auto document = [](std::string bytes) {
        return [bytes](const Docs& docs) { docs.write("unit_outline.json", bytes); };
    };
    const Case cases[] = {
        {"missing", [](const Docs&) {}, "Missing {tree}\n" + copy_hint},
        {"folder", [](const Docs& docs) { fs::create_directory(docs.tree()); },
         "Missing {tree}\n" + copy_hint},
        {"dangling link",
         [](const Docs& docs) { fs::create_symlink(docs.path("gone.json"), docs.tree()); },
         "Missing {tree}\n" + copy_hint},
        // Not a regular file: said so, and never opened (a FIFO without a writer would block).
        {"fifo", [](const Docs& docs) { ASSERT_EQ(::mkfifo(docs.tree().c_str(), 0600), 0); },
         "Cannot read {tree}: not a regular file\n"},
        {"link to a fifo",
         [](const Docs& docs) {
             ASSERT_EQ(::mkfifo(docs.path("pipe").c_str(), 0600), 0);
             fs::create_symlink(docs.path("pipe"), docs.tree());
         },
         "Cannot read {tree}: not a regular file\n"},
        {"link to a device", [](const Docs& docs) { fs::create_symlink("/dev/null", docs.tree()); },
         "Cannot read {tree}: not a regular file\n"},
        {"empty", document(""),
         "Invalid JSON in {tree}: Expecting value: line 1 column 1 (char 0)\n"},
        {"syntax", document("{\"a\": {\"components\": [1,]}}"),
         "Invalid JSON in {tree}: Illegal trailing comma before end of array: line 1 column 24 "
         "(char 23)\n"},
        {"byte-order mark", document("\xEF\xBB\xBF{}"),
         "Invalid JSON in {tree}: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 "
         "(char 0)\n"},
        {"not UTF-8", document("{\"a\": {\"components\": [\"\xff\"]}}"),
         "Invalid JSON in {tree}: 'utf-8' codec can't decode byte 0xff in position 23: invalid "
         "start byte\n"},
        // Such ids have no UTF-8 form: read as U+FFFD they would be merged into one id.
        {"lone surrogate", document(R"({"a": {"components": ["\ud800", "\udfff"]}})"),
         "Invalid JSON in {tree}: Lone surrogate \\ud800 has no UTF-8 form: line 1 column 24 "
         "(char 23)\n"},
        {"array", document("[{\"a\": {}}]"), not_object},
        {"string", document("\"a\""), not_object},
        {"number", document("12"), not_object},
        {"true", document("true"), not_object},
        {"false", document("false"), not_object},
        {"null", document("null"), not_object},
        {"too deep", document([] {
             std::string text = "{\"m0\": {}}";
             for (int level = 1; level <= 1000; ++level) {
                 text = "{\"m" + std::to_string(level) + "\": {\"children\": " + text + "}}";
             }
             return text;
         }()),
         // Two levels of JSON a module: the reader's own limit comes first.
         "Invalid JSON in {tree}: maximum recursion depth exceeded while decoding a JSON object "
         "from a unicode string\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Docs docs;
        c.setup(docs);
        const auto result = docs.run();
        EXPECT_EQ(result.returncode, 2);
        EXPECT_EQ(result.stdout_text, "");
        std::string expected = c.stderr_text;
        if (const auto at = expected.find("{tree}"); at != std::string::npos) {
            expected.replace(at, 6, docs.tree());
        }
        EXPECT_EQ(result.stderr_text, expected);
        // A refused run creates nothing.
        EXPECT_FALSE(fs::exists(docs.path("validation_results")));
    }
}

TEST(LineageAuditProgram, UnreadableDocument) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads any file";
    }
    Docs docs;
    docs.write("unit_outline.json", "{}");
    fs::permissions(docs.tree(), fs::perms::none);
    const auto result = docs.run();
    EXPECT_EQ(result.returncode, 2);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "Cannot read " + docs.tree() +
                                      ": [Errno 13] Permission denied: '" + docs.tree() + "'\n");
    EXPECT_FALSE(fs::exists(docs.path("validation_results")));
}

TEST(LineageAuditProgram, AcceptsTheDeepestTreeItCanRead) {
    // Each module adds two levels of JSON; the innermost has three.
    const int deepest = static_cast<int>(quillmere::support::MAX_JSON_DEPTH - 1) / 2;
    std::string text = "{\"m" + std::to_string(deepest) + "\": {\"components\": [\"x\"]}}";
    for (int level = deepest - 1; level >= 1; --level) {
        text = "{\"m" + std::to_string(level) + "\": {\"children\": " + text + "}}";
    }
    Docs docs;
    docs.write("unit_outline.json", text);
    const auto result = docs.run();
    EXPECT_EQ(result.returncode, 0) << result.stderr_text;
    EXPECT_NE(read_file(docs.path(REPORT))
                  .find("\\\\m" + std::to_string(deepest) + "`** — OK (1 component(s)"),
              std::string::npos);
}

TEST(LineageAuditProgram, DeeplyNestedValuesAreSkipped) {
    // Nesting that is not modules (lists in `components`) is no limit of its own.
    const std::size_t depth = quillmere::support::MAX_JSON_DEPTH - 10;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    Docs docs;
    docs.write("unit_outline.json", "{\"a\": {\"components\": [\"x\", " + deep +
                                        "], \"children\": {\"b\": {\"components\": " + deep +
                                        "}}}}");
    const auto result = docs.run();
    EXPECT_EQ(result.returncode, 0) << result.stderr_text;
    EXPECT_NE(read_file(docs.path(REPORT)).find("- **`a`** — OK (1 component(s)"),
              std::string::npos);
}

TEST(LineageAuditProgram, AFailedWriteIsReportedWithStatusOne) {
    Docs docs;
    docs.write("unit_outline.json", "{}");
    docs.write("validation_results", "a file in the way");
    auto result = docs.run();
    EXPECT_EQ(result.returncode, 1);
    EXPECT_EQ(result.stdout_text, "");
    const std::string folder = docs.path("validation_results");
    EXPECT_EQ(result.stderr_text,
              "Cannot write " + folder + ": [Errno 17] File exists: '" + folder + "'\n");

    fs::remove(folder);
    fs::create_directories(docs.path(REPORT));
    result = docs.run();
    EXPECT_EQ(result.returncode, 1);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "Cannot write " + docs.path(REPORT) +
                                      ": [Errno 21] Is a directory: '" + docs.path(REPORT) + "'\n");
    // Nothing half-written is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(LineageAuditProgram, NeverWritesThroughALinkedReportFolder) {
    Docs docs;
    docs.write("unit_outline.json", "{}");
    TempDir outside("qm-lineage-outside");
    const std::string folder = docs.path("validation_results");
    fs::create_directory_symlink(outside.path(), folder);
    const auto result = docs.run();
    EXPECT_EQ(result.returncode, 1);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "Cannot write " + folder +
                                      ": [Errno 40] Too many levels of symbolic links: '" + folder +
                                      "'\n");
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(LineageAuditProgram, MemoryStaysNearTheTreesSize) {
    // 3,000 top-level modules: a tree of about 150 KB whose report lists 4.5 million earlier
    // names (about 70 MB). The program's peak resident memory, less that of a run on a tiny tree,
    // stays far below the report's size: the report is written as it is produced, and the
    // blocks share one list of the earlier names.
    const auto peak_kib = [] {
        rusage usage{};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        return static_cast<long>(usage.ru_maxrss);
    };
    Docs docs;
    docs.write("unit_outline.json", R"({"a": {"components": ["x"]}})");
    ASSERT_EQ(docs.run().returncode, 0);
    const long baseline = peak_kib();

    std::string tree = "{";
    for (int i = 0; i < 3000; ++i) {
        tree += (i > 0 ? ", \"module_" : "\"module_") + std::to_string(100000 + i) +
                "\": {\"components\": [\"id" + std::to_string(i) + "\"]}";
    }
    docs.write("unit_outline.json", tree + "}");
    const auto result = docs.run();
    ASSERT_EQ(result.returncode, 0) << result.stderr_text;
    const auto report_size = fs::file_size(docs.path(REPORT));
    EXPECT_GT(report_size, 60u << 20);
    EXPECT_LT(peak_kib() - baseline, 24 << 10) << "KiB above a tiny tree's run";
}

TEST(LineageAuditProgram, ASecondRunReplacesTheReport) {
    Docs docs;
    docs.write("unit_outline.json", R"({"a": {"components": ["x", "x"]}})");
    ASSERT_EQ(docs.run().returncode, 1);
    const std::string first = masked_report(docs.path(REPORT));
    EXPECT_NE(first.find("ISSUES FOUND"), std::string::npos);
    ASSERT_EQ(docs.run().returncode, 1);
    EXPECT_EQ(masked_report(docs.path(REPORT)), first);

    docs.write("unit_outline.json", R"({"a": {"components": ["x"]}})");
    ASSERT_EQ(docs.run().returncode, 0);
    EXPECT_NE(masked_report(docs.path(REPORT)).find("**Status: OK**"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(docs.path("validation_results")),
                            fs::directory_iterator()),
              1);
}

TEST(LineageAuditProgram, ASymbolicLinkChecksItsTargetsFolder) {
    Docs docs;
    docs.write("unit_outline.json", "{}");
    TempDir other("qm-lineage-link");
    other.write("unit_outline.json", R"({"a": {"components": ["x", "x"]}})");
    const std::string link = other.file("lineage_audit");
    fs::create_symlink(docs.program(), link);
    const auto result = docs.run(link);
    EXPECT_EQ(result.returncode, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "Wrote " + docs.path(REPORT) + "\n");
    EXPECT_FALSE(fs::exists(other.file("validation_results")));
}

}  // namespace
}  // namespace lineage_audit
