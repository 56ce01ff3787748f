// The ownership checker's report written as it is produced: the same bytes as the report made
// whole, and never more than one chunk held, however large the report grows.
#include <gtest/gtest.h>

#include <string>

#include "support/json.hpp"
#include "templates/docs/lineage_audit.hpp"
#include "tests/temp_dir.hpp"

namespace lineage_audit {
namespace {

using quillmere::support::loads;
using quillmere::test::read_file;

const std::string CASES = QM_SOURCE_DIR "/tests/templates/docs/lineage_audit_cases";

// Both forms of the report of a tree (the analysis as the program runs it), time stamps masked.
struct Reports {
    std::string whole;
    std::string streamed;
    std::size_t largest_buffer = 0;
    std::size_t largest_piece = 0;  // the most bytes the sink got at once
};

std::string masked(std::string report) {
    const std::string label = "- **Generated:** ";
    const std::size_t start = report.find(label);
    EXPECT_NE(start, std::string::npos);
    if (start != std::string::npos) {
        const std::size_t stamp = start + label.size();
        report.replace(stamp, report.find('\n', stamp) - stamp, "<masked>");
    }
    return report;
}

Reports reports_of(const Json& tree, std::size_t chunk) {
    const std::vector<NodeEntry> nodes = walk_tree(tree);
    const GlobalDuplicates dupes = find_global_duplicates(nodes);
    const std::vector<TopLevelBlock> blocks = incremental_by_top_level(tree);
    const std::vector<ViolationRecord> violations = collect_cross_module_violations(blocks);
    Reports reports;
    reports.whole = masked(render_markdown("docs/unit_outline.json", dupes, blocks, violations));
    std::string streamed;
    ChunkedWriter out(
        [&](std::string_view bytes) {
            streamed += bytes;
            reports.largest_piece = std::max(reports.largest_piece, bytes.size());
        },
        chunk);
    write_markdown(out, "docs/unit_outline.json", dupes, blocks, violations);
    out.flush();
    reports.streamed = masked(streamed);
    reports.largest_buffer = out.largest_buffer();
    return reports;
}

TEST(StreamedReport, SameBytesAsTheWholeReport) {
    // Chunks smaller than many pieces, about one line, and larger than the whole report.
    for (const std::string name : {"generation_order", "caps", "display_forms", "empty_object"}) {
        const Json tree = loads(read_file(CASES + "/" + name + "/unit_outline.json"));
        for (const std::size_t chunk :
             {std::size_t{1}, std::size_t{7}, std::size_t{80}, REPORT_CHUNK_BYTES}) {
            SCOPED_TRACE(name + " chunk " + std::to_string(chunk));
            const Reports reports = reports_of(tree, chunk);
            EXPECT_EQ(reports.streamed, reports.whole);
            EXPECT_EQ(reports.streamed, read_file(CASES + "/" + name + "/expected.md"));
            EXPECT_LE(reports.largest_buffer, chunk);
        }
    }
}

TEST(StreamedReport, HoldsOneChunkOfAReportManyTimesLarger) {
    // 1,500 top-level modules: each block lists every earlier one, so the report (about 19 MB)
    // grows with the square of their number.
    Json tree = Json::object();
    for (int i = 0; i < 1500; ++i) {
        tree["module_" + std::to_string(100000 + i)] = {{"components", {"id" + std::to_string(i)}}};
    }
    const Reports reports = reports_of(tree, REPORT_CHUNK_BYTES);
    ASSERT_EQ(reports.streamed, reports.whole);
    EXPECT_GT(reports.streamed.size(), 250 * REPORT_CHUNK_BYTES);
    EXPECT_LE(reports.largest_buffer, REPORT_CHUNK_BYTES);
    EXPECT_LE(reports.largest_piece, REPORT_CHUNK_BYTES);
    EXPECT_NE(reports.streamed.find("- **Compared against:** `module_100000`, `module_100001`, "),
              std::string::npos);
}

TEST(ChunkedWriter, PassesLargePiecesOnWithoutCopyingThem) {
    std::vector<std::string> pieces;
    ChunkedWriter out([&](std::string_view bytes) { pieces.emplace_back(bytes); }, 4);
    out += "ab";
    out += 'c';
    out += "de";          // does not fit: "abc" goes first
    out += "0123456789";  // larger than a chunk: "de", then the piece itself
    out += "";
    out += "x";
    EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "de", "0123456789"}));
    out.flush();
    out.flush();
    EXPECT_EQ(pieces.back(), "x");
    EXPECT_EQ(pieces.size(), 4u);
    EXPECT_EQ(out.largest_buffer(), 3u);
}

}  // namespace
}  // namespace lineage_audit
