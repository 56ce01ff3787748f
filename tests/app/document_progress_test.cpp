// `quillmere document` as it runs: a line as each agent run starts, its time, tokens and cost as
// it ends, each line on the pipe as soon as it is printed, and an interrupted run that says what
// it kept and ends by its signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/app/quillmere_fixture.hpp"

namespace {

using namespace quillmere;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

TEST(DocumentProgress, EachRunIsAnnouncedAndAccountedWithSubModulesUnderTheirParent) {
    test::QuillmereRun run("qm-progress");
    // payments hands two sub-modules on; every other agent writes its page.
    const support::RunResult result =
        run.run(run.document_argv({"--max-token-per-leaf-module", "10"}),
                "@for payments\n@init\n@mcp-init\n@mcp-call generate_sub_module_documentation "
                "{\"sub_module_specs\": {\"gateway\": [\"shop/payments/gateway.py::CardGateway\"]}}"
                "\n@document\n@result ok\n@next\n@init\n@mcp-init\n@document\n@result ok\n");
    ASSERT_EQ(result.returncode, 0) << result.stdout_text << result.stderr_text;
    const std::vector<std::string> starts = {
        "[1/5] storefront/catalog\n", "[2/5] storefront/cart\n", "[3/5] storefront\n",
        "[4/5] payments\n      ↳ payments/gateway (sub-module)\n        done in ",
        "[5/5] overview (the whole repository)\n      done in "};
    std::size_t at = 0;
    for (const std::string& start : starts) {
        const std::size_t found = result.stdout_text.find(start, at);
        ASSERT_NE(found, std::string::npos) << start << "\n" << result.stdout_text;
        at = found;
    }
    // The fake reports 200 in / 40 out tokens and $0.0016 a run: six runs in all.
    EXPECT_THAT(result.stdout_text,
                HasSubstr(" s: 1 turn, 2 tool calls, 200 in / 40 out tokens, $0.0016 (run so far "
                          "$0.0016)\n"));
    EXPECT_THAT(result.stdout_text, HasSubstr("(run so far $0.0096)\n"));
    // The pages are not linked yet; the run says how, and links nothing itself.
    EXPECT_THAT(result.stdout_text,
                HasSubstr("All pages are present.\nTo link the pages to one "
                          "another, run: quillmere crosslink " +
                          std::filesystem::canonical(run.tmp / "docs").string() + "\n"));
    EXPECT_THAT(test::read_file(run.tmp / "docs/overview.md"), Not(HasSubstr("quillmere:related")));
    // Only warnings and errors of the log by default.
    EXPECT_THAT(result.stderr_text, Not(HasSubstr("INFO:")));

    // -v shows the info records; nothing is left to run, so the plan is empty.
    const support::RunResult verbose = run.run(run.document_argv({"-v"}), "");
    EXPECT_EQ(verbose.returncode, 0);
    EXPECT_THAT(verbose.stdout_text, Not(HasSubstr("[1/")));
}

TEST(DocumentProgress, LinesReachAPipeAsPrintedAndASignalSaysWhatIsKept) {
    test::QuillmereRun run("qm-progress");
    // catalog writes its page, then cart's agent hangs.
    run.tmp.write("scenario",
                  "@for cart\n@sleep 60\n@next\n@init\n@mcp-init\n@document\n"
                  "@result ok\n");
    support::ChildProcess child({.argv = run.document_argv(), .env = run.env()});
    std::string line;
    std::vector<std::string> lines;
    while (child.read_line(line)) {
        lines.push_back(line);
        if (line == "[2/5] storefront/cart") {
            break;  // printed while the program still runs: the pipe is not block-buffered
        }
    }
    ASSERT_EQ(lines.back(), "[2/5] storefront/cart");
    EXPECT_THAT(lines[2], StartsWith("      done in "));
    EXPECT_TRUE(std::filesystem::exists(run.tmp / "docs/storefront/catalog.md"));

    child.kill(SIGTERM);
    const std::string rest = child.read_all_stdout();
    EXPECT_EQ(child.wait(), -SIGTERM);
    EXPECT_THAT(rest, HasSubstr("Interrupted by SIGTERM after writing 1 page in this run; the "
                                "pages written are kept. Run the same command again to resume."));
    EXPECT_TRUE(std::filesystem::exists(run.tmp / "docs/storefront/catalog.md"));
}

}  // namespace
