// The Mermaid check of pages written by agents: what passes, what is flagged and how the report
// reads. tests/interop/mermaid_oracle.mjs compares the same check with the Mermaid parser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/be/utils.hpp"
#include "support/files.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::be::utils {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The report on a page with these bytes, saved as docs/page.md.
std::string check_page(const std::string& page) {
    // The page lives in a fresh folder, but the report names it by the second argument. That keeps
    // the expected texts free of the temporary path.
    test::TempDir folder("qm-mermaid");
    folder.write("docs/page.md", page);
    return validate_mermaid_diagrams(folder / "docs/page.md", "docs/page.md");
}

// A page holding one diagram: the fence is page line 3, the diagram's first line is line 4.
std::string one_diagram_page(const std::string& diagram) {
    return "# Title\n\n```mermaid\n" + diagram + "\n```\n\nText after.\n";
}

// Counts the problems a report lists, by the text that opens each entry. The heading line and the
// closing "- 2900 more problems" line do not start that way and are not counted.
std::size_t problem_lines(const std::string& report) {
    std::size_t count = 0;
    // The search needs a line break before the dash, which the first entry has because the heading
    // stands above it. Going on from at + 1 leaves the found entry behind, so the loop ends.
    for (std::size_t at = report.find("\n- Diagram "); at != std::string::npos;
         at = report.find("\n- Diagram ", at + 1)) {
        ++count;
    }
    return count;
}

TEST(MermaidCheckTest, ShortReportWithoutDiagramsOrWhenAllPass) {
    // The passing report has three wordings: no diagram, one diagram, and "All N diagrams".
    // Callers that match on the text must allow for each.
    EXPECT_EQ(check_page("# Title\n\nNo diagram here.\n"), "No Mermaid diagrams in docs/page.md.");
    // A Mermaid fence shown inside another fence is an example, not a diagram.
    EXPECT_EQ(check_page("````markdown\n```mermaid\ngraph TD\nA[foo(bar)]\n```\n````\n"),
              "No Mermaid diagrams in docs/page.md.");
    EXPECT_EQ(check_page(one_diagram_page("graph TD\n    A --> B")),
              "The Mermaid diagram in docs/page.md passed the check.");
    // A fence of tildes opens a diagram just as one of backticks does, so this page holds two.
    EXPECT_EQ(check_page("```mermaid\npie\n\"a\" : 1\n```\n~~~mermaid\ngraph LR\nA --> B\n~~~\n"),
              "All 2 diagrams in docs/page.md passed the Mermaid check.");
}

// Diagrams the Mermaid parser accepts: the check must flag none of them.
TEST(MermaidCheckTest, DiagramsThatRenderPass) {
    // Each pair is a name, printed when the case fails, and a diagram. Many cases sit close to a
    // mistake from the next test: "foo(bar)" passes in quotes, `endNode` and `End` are ordinary
    // ids, and `a@b` is accepted when it is not the first word of a label or follows a space.
    // Brackets left open in comments, accessibility text, sequence messages and notes must not
    // count as shapes. A stricter rule for flowchart labels can therefore break cases that look
    // unrelated.
    const std::vector<std::pair<std::string, std::string>> diagrams = {
        {"every shape",
         "flowchart TD\n    A[rect] --> B(round) --> C([stadium]) --> D[[sub]] --> E[(db)]\n"
         "    E --> F((circle)) --> G(((double))) --> H>flag] --> I{diamond} --> J{{hex}}\n"
         "    J --> K[/lean/] --> L[\\lean\\] --> M[/trap\\] --> N[\\trap/] --> O(-ellipse-)"},
        {"quoted labels with parens",
         "graph LR\n    A[\"foo(bar)\"] --> B(\"list[0] {x}\")\n    B --> C[\"say "
         "#quot;hi#quot;\"]\n"
         "    C --> D[\"/path/to/file\"] --> E[\"`**md** (x)`\"] --> F[\"x\" y]"},
        {"edge labels",
         "graph TD\n    A -->|plain| B -->|\"with (parens)\"| C\n    C -- text --> D -- f(x) --> "
         "E\n"
         "    E -. dotted .-> F == thick ==> G --> |spaced| H"},
        {"arrows",
         "flowchart LR\n    A --- B -.-> C -.- D ==> E === F --o G --x H <--> I ~~~ J\n"
         "    A o--o K\n    A ----> L\n    A e1@--> M"},
        {"subgraphs",
         "flowchart TB\n    subgraph one [First]\n        a1 --> a2\n    end\n"
         "    subgraph two[\"Second (group)\"]\n        direction LR\n        b1\n    end\n"
         "    subgraph \"Third (quoted)\"\n        subgraph inner\n            c1\n        end\n"
         "    end\n    one --> two"},
        {"classDef, style, click and accessibility lines",
         "graph TD\n    accTitle: Title (x)\n    accDescr {\n        Text (with [brackets]\n    }\n"
         "    A --> B\n    classDef green fill:#9f6,stroke:#333;\n    class A,B green\n"
         "    style A fill:#f9f\n    linkStyle 0 stroke:#ff3\n    click A callback \"Tip (x)\"\n"
         "    click B \"https://example.com/a(b)\" _blank"},
        {"groups, classes and shape data",
         "flowchart LR\n    A & B --> C & D\n    E:::hot --> F\n    G[\"q\"]:::hot\n"
         "    H@{ shape: rect, label: \"Data (new)\" } --> I\n    J@{\n      shape: circle\n    }"},
        {"ids and a target named endNode",
         "graph TD\n    my-node --> file.cpp --> 1 --> endNode --> End\n    A ---oB"},
        {"arrows continued on the next line",
         "graph TD; A-->B; B-->C;\n    C -->\n\n    %% comment\n    D -- text -->\n    E"},
        {"labels over lines and markup",
         "graph TD\n    A[first\n    second] --> B[a/b] --> C[x > y] --> D[a #amp; b<br/>c]\n"
         "    E[x a@b] --> F( a@b)"},
        {"front matter and comments",
         "%% before\n---\ntitle: A (title)\n---\n%% comment [\nflowchart LR\n    %% more (\n    A "
         "--> B"},
        {"directive", "%%{init: {\"theme\": \"dark\"}}%%\ngraph TD\n    A --> B"},
        {"directive over lines", "%%{\n  init: {\"theme\": \"dark\"}\n}%%\ngraph TD\n    A --> B"},
        {"sequence",
         "sequenceDiagram\n    participant A as Alice (client)\n    A->>B: hello (open [\n"
         "    A->>B: loop {\n    loop every minute\n        A->>B: ping()\n    end\n"
         "    alt ok\n        B->>A: ok\n    else failed\n        B->>A: error (500)\n    end\n"
         "    Note right of B: a note (open"},
        {"class",
         "classDiagram\n    namespace Shapes {\n        class Animal {\n            +move(int d) "
         "bool\n"
         "        }\n    }\n    class List~T~\n    Animal \"1\" --> \"*\" List : holds {\n"
         "    Animal : +isMammal() {"},
        {"state",
         "stateDiagram-v2\n    [*] --> Still\n    Still --> Moving : push (hard) {\n"
         "    state Moving {\n        [*] --> Slow\n    }\n    note left of Moving\n"
         "        a note {\n    end note"},
        {"entity relationship",
         "erDiagram\n    CUSTOMER ||--o{ ORDER : places\n    ORDER ||--|{ LINE-ITEM : \"has {\"\n"
         "    CUSTOMER {\n        string name \"full (legal)\"\n    }"},
        {"gantt",
         "gantt\n    title Plan (draft)\n    dateFormat YYYY-MM-DD\n    section Build\n"
         "    Design (1) :a1, 2024-01-01, 30d"},
        {"pie", "pie title Pets (adopted)\n    \"Dogs\" : 386\n    \"Cats (house)\" : 85"},
        {"mindmap", "mindmap\n  root((mind))\n    Tools\n      id)cloud(\n      id))bang(("},
        {"gitGraph", "gitGraph\n    commit\n    branch dev\n    commit id: \"fix (1\""},
    };
    for (const auto& [name, diagram] : diagrams) {
        // The whole report is compared, so a single false alarm fails the case and shows its text.
        EXPECT_EQ(check_page(one_diagram_page(diagram)),
                  "The Mermaid diagram in docs/page.md passed the check.")
            << name;
    }
}

// The mistakes agents make, each with the line it is reported on (the diagram opens on page line
// 3) and the report line's text after "line N: ".
TEST(MermaidCheckTest, MistakesAreFlaggedWithTheirLineAndFix) {
    // One diagram with exactly one mistake, and the report that must come out of it.
    struct Mistake {
        std::string diagram;
        int line;
        std::string problem;
    };
    const std::vector<Mistake> mistakes = {
        {"flowchart TD\n    A[foo(bar)] --> B", 5,
         "the unquoted label holds `(`, which Mermaid reads as a shape delimiter. Fix: wrap the "
         "label in double quotes: A[\"foo(bar)\"]"},
        {"graph TD\n    A(f(x)) --> B", 5,
         "the unquoted label holds `(`, which Mermaid reads as a shape delimiter. Fix: wrap the "
         "label in double quotes: A(\"f(x)\")"},
        {"graph TD\n    A -->|label (x)| B", 5,
         "the unquoted edge label holds `(`, which Mermaid reads as a shape delimiter. Fix: wrap "
         "the label in double quotes: -->|\"label (x)\"|"},
        {"graph TD\n    subgraph X [T (y)]\n        A\n    end", 5,
         "the unquoted label holds `(`, which Mermaid reads as a shape delimiter. Fix: wrap the "
         "label in double quotes: subgraph X [\"T (y)\"]"},
        {"graph TD\n    A[foo \"bar\"] --> B", 5,
         "the unquoted label holds a double quote. Fix: wrap the whole label in double quotes and "
         "write inner quotes as #quot;: A[\"foo #quot;bar#quot;\"]"},
        {"graph TD\n    A[yes|no]", 5,
         "the unquoted label holds `|`, which Mermaid reads as an edge-label delimiter. Fix: wrap "
         "the label in double quotes: A[\"yes|no\"]"},
        {"graph TD\n    A[user@example.com]", 5,
         "the unquoted label starts with a word holding `@`, which Mermaid reads as an edge id. "
         "Fix: wrap the label in double quotes: A[\"user@example.com\"]"},
        {"graph TD\n    end --> B", 5,
         "a node named `end` (lower case) is read as the end of a subgraph. Fix: rename the "
         "node, e.g. End or endNode."},
        {"graph TD\n    A --> B & end", 5,
         "a node named `end` (lower case) is read as the end of a subgraph. Fix: rename the "
         "node, e.g. End or endNode."},
        {"graph TD\n    A[/path/to/file] --> B", 5,
         "`[/` opens a slanted shape that must close with `/]` or `\\]`, but the label ends with "
         "`]`. Fix: for a box whose text starts with a slash, quote the label: "
         "A[\"/path/to/file\"]"},
        {"graph TD\n    A --> B -->", 5,
         "the arrow `-->` points to no node. Fix: add the target node after the arrow, or remove "
         "the arrow."},
        {"graph TD\n    A -->|yes|\n    B", 5,
         "the arrow `-->` points to no node. Fix: add the target node after the arrow, or remove "
         "the arrow."},
        {"graph TD\n    subgraph S\n        A -- go -->\n    end", 6,
         "the arrow `-- go -->` points to no node. Fix: add the target node after the arrow, or "
         "remove the arrow."},
        {"graph TD\n    A[foo --> B\n    C --> D", 5,
         "`A[` is never closed. Fix: end the label with `]`; a label that holds brackets goes in "
         "double quotes: A[\"…\"]"},
        {"graph TD\n    A --> B]", 5,
         "`]` closes no bracket. Fix: remove it, or put the label that holds it in double quotes."},
        {"graph TD\n    A[\"foo] --> B", 5,
         "this double quote is never closed. Fix: close the quoted text with \"."},
        {"graph TD\n    subgraph S\n        A", 5,
         "this `subgraph` has no closing `end`. Fix: add a line `end` after its content."},
        {"graph TD\n    A --> B\n    end", 6,
         "this `end` closes no subgraph. Fix: remove it, or open the subgraph with a line "
         "`subgraph title` before it."},
        {"Graph TD\n    A --> B", 4,
         "`Graph` is not a Mermaid diagram type (the names are case-sensitive). Fix: start the "
         "diagram with a known type, e.g. flowchart TD, sequenceDiagram, classDiagram, "
         "stateDiagram-v2, erDiagram, gantt, pie or mindmap."},
        {"%% only a comment", 3,
         "the block holds no diagram. Fix: start it with a diagram type such as flowchart TD, or "
         "remove the block."},
        {"classDiagram\n    class Animal {\n        +String name", 5,
         "this `{` block is never closed. Fix: add a line `}` after its content."},
        {"sequenceDiagram\n    loop every minute\n        A->>B: ping", 5,
         "this `loop` block has no closing `end`. Fix: add a line `end` after its content."},
    };
    for (const Mistake& mistake : mistakes) {
        const std::string report = check_page(one_diagram_page(mistake.diagram));
        // Comparing the full text also proves that a mistake is reported once: a follow-on problem
        // would change the count in the heading and add an entry. With one problem and one
        // diagram, both nouns are singular.
        EXPECT_EQ(report,
                  "1 Mermaid problem in docs/page.md (1 of 1 diagram); fix each and check "
                  "the page again:\n- Diagram 1 (opens on line 3), line " +
                      std::to_string(mistake.line) + ": " + mistake.problem)
            << mistake.diagram;
    }
}

// Several diagrams on one page: problems must keep their page lines, and a flagged diagram must
// not stop the check of the ones after it.
TEST(MermaidCheckTest, ReportNamesEachFlaggedDiagramAndGoesOn) {
    // The numbers at the right are page lines and must be kept in step with the text, since the
    // expected report relies on them. The ```mermaid inside the Python string is content of
    // another fence, so the page holds four diagrams, not five.
    const std::string page =
        "# Page\n"                                           // 1
        "```mermaid\ngraph TD\n    A --> B\n```\n"           // 2-5: passes
        "```python\nprint('```mermaid')\n```\n"              // 6-8: not a diagram
        "```mermaid\nflowchart LR\n"                         // 9-10
        "    A[f(x)] --> B\n"                                // 11: first problem
        "    B -->|g (y)| C\n"                               // 12: the check goes on
        "```\n"                                              // 13
        "```mermaid\nsequenceDiagram\n    A->>B: hi\n```\n"  // 14-17: passes
        "```mermaid\ngraph TD\n    A --> B\n";               // 18-20: never closed
    EXPECT_EQ(check_page(page),
              "3 Mermaid problems in docs/page.md (2 of 4 diagrams); fix each and check the page "
              "again:\n"
              "- Diagram 2 (opens on line 9), line 11: the unquoted label holds `(`, which Mermaid "
              "reads as a shape delimiter. Fix: wrap the label in double quotes: A[\"f(x)\"]\n"
              "- Diagram 2 (opens on line 9), line 12: the unquoted edge label holds `(`, which "
              "Mermaid reads as a shape delimiter. Fix: wrap the label in double quotes: "
              "-->|\"g (y)\"|\n"
              "- Diagram 4 (opens on line 18), line 18: the ```mermaid block is never closed, so "
              "the rest of the page becomes part of it. Fix: add a line ``` after the diagram.");
}

// A page that cannot be read must come back as a report like any other, so that a caller gets a
// text to show in each of these cases.
TEST(MermaidCheckTest, UnreadablePageGivesATextNotAnException) {
    test::TempDir folder("qm-mermaid");
    folder.write("docs/bad.md", "```mermaid\ngraph TD\n    A[\xff] --> B\n```\n");
    // The position is a byte offset counted from zero: 11 bytes for the fence line, 9 for "graph
    // TD" with its line break and 6 for "    A[" put the bad byte at 26.
    EXPECT_EQ(validate_mermaid_diagrams(folder / "docs/bad.md", "docs/bad.md"),
              "Mermaid check skipped: docs/bad.md is not valid UTF-8 ('utf-8' codec can't decode "
              "byte 0xff in position 26: invalid start byte).");
    // The file was never written, so opening it fails. The report gives the reason as a Python
    // exception name.
    EXPECT_EQ(validate_mermaid_diagrams(folder / "docs/missing.md", "docs/missing.md"),
              "Mermaid check skipped: docs/missing.md could not be read (FileNotFoundError).");
    // The folder exists because docs/bad.md was written into it, so this path is a directory and
    // not a missing file.
    EXPECT_EQ(validate_mermaid_diagrams(folder / "docs", "docs"),
              "Mermaid check skipped: docs could not be read (IsADirectoryError).");
}

// Pages built to trip a scanner: deep brackets, NUL bytes, Windows line ends, endless arrows and
// unclosed quotes end in a report, never in a crash or a hang.
TEST(MermaidCheckTest, HostilePagesEndInAReport) {
    // Deep enough that a scanner using one call per bracket could run out of stack.
    const std::string deep(200000, '[');
    // Only the line is checked, as the wording of the problem does not matter here.
    EXPECT_THAT(check_page(one_diagram_page("graph TD\n    A" + deep)), HasSubstr("line 5: "));
    // These brackets balance, so what is wrong is the label's content. It must give one problem,
    // not one for each of the nested brackets.
    EXPECT_THAT(check_page(one_diagram_page("graph TD\n    A" + std::string(100000, '(') +
                                            std::string(100000, ')'))),
                HasSubstr("1 Mermaid problem"));
    // The length 30 covers the whole literal: 10 bytes for the first line, 13 for the second and 7
    // for "    C", the NUL and D. Without it the string would stop at the NUL and the case would
    // test nothing beyond the Windows line ends.
    EXPECT_EQ(check_page(one_diagram_page(std::string("graph TD\r\n    A --> B\r\n    C\0D", 30))),
              "The Mermaid diagram in docs/page.md passed the check.");
    // Each " -- " could open an edge text, and no arrow ever ends one. A scanner that searched to
    // the end of the line for each of them would take quadratic time over 50000 pieces.
    std::string arrows = "graph TD\n    A";
    for (int index = 0; index < 50000; ++index) {
        arrows += " -- x";
    }
    // This is how the report on a single passing diagram begins, so the line must not be flagged.
    EXPECT_THAT(check_page(one_diagram_page(arrows)), StartsWith("The Mermaid diagram"));
    // Two quotes per round, neither closed on its own line, so that looking for the closing quote
    // is repeated 40000 times.
    std::string quotes = "graph TD\n";
    for (int index = 0; index < 20000; ++index) {
        quotes += "    A[\"x\n    B -->|\"y\n";
    }
    EXPECT_THAT(check_page(one_diagram_page(quotes)), HasSubstr("never closed"));
    // Thousands of problems: the first hundred are listed, the rest counted.
    std::string subgraphs = "graph TD\n";
    // No subgraph has an `end`, so each of the 3000 is a problem of its own.
    for (int index = 0; index < 3000; ++index) {
        subgraphs += "    subgraph S\n";
    }
    const std::string report = check_page(one_diagram_page(subgraphs));
    // The heading counts every problem found, including those that are not listed below it.
    EXPECT_THAT(report, StartsWith("3000 Mermaid problems in docs/page.md (1 of 1 diagram)"));
    // The limit of 100 holds for the entries alone. The closing line then accounts for the rest,
    // 3000 - 100 = 2900, so changing the limit means changing both expectations.
    EXPECT_EQ(problem_lines(report), 100u);
    EXPECT_THAT(report, EndsWith("\n- 2900 more problems are not listed; fix these first and "
                                 "check the page again."));
}

// The oracle's corpus holds the verdict of the Mermaid parser: every diagram of renders.md
// passes, every diagram of mistakes.md is flagged. Checked here too, so that a run without node
// keeps the check in line with the corpus.
TEST(MermaidCheckTest, OracleCorpusVerdictsHold) {
    // The corpus is read from the source tree and not copied into a temporary folder, so an edit
    // to its pages changes what this test checks.
    const std::string corpus = std::string(QM_SOURCE_DIR) + "/tests/interop/mermaid_corpus/";
    // Counts the diagrams without using the code under test. It sees only fences that have a line
    // break before them and nothing after "mermaid", so a corpus page must not begin with a
    // diagram or indent its fence.
    const auto diagrams_in = [](const std::string& page) {
        std::size_t count = 0;
        for (std::size_t at = page.find("\n```mermaid\n"); at != std::string::npos;
             at = page.find("\n```mermaid\n", at + 1)) {
            ++count;
        }
        return count;
    };
    const std::string renders = support::read_text(corpus + "renders.md");
    // Guards against a corpus that has been emptied or cut down, in which case the comparisons
    // below would prove little. ASSERT stops here, as they depend on this count.
    ASSERT_GT(diagrams_in(renders), 20u);
    // The number in the report must equal the separate count, so a diagram that the check
    // overlooks fails the test just as a flagged one does.
    EXPECT_EQ(validate_mermaid_diagrams(corpus + "renders.md", "renders.md"),
              "All " + std::to_string(diagrams_in(renders)) +
                  " diagrams in renders.md passed the Mermaid check.");
    const std::string mistakes = support::read_text(corpus + "mistakes.md");
    const std::size_t count = diagrams_in(mistakes);
    ASSERT_GT(count, 20u);
    const std::string report = validate_mermaid_diagrams(corpus + "mistakes.md", "mistakes.md");
    // "(n of n diagrams)" shows that no diagram of this page passed.
    EXPECT_THAT(report, HasSubstr("(" + std::to_string(count) + " of " + std::to_string(count) +
                                  " diagrams)"));
    // As each diagram is flagged at least once, equal numbers mean exactly one problem for each. A
    // diagram added to mistakes.md must therefore hold a single mistake. The page must also stay
    // within 100 diagrams, since a report lists no more than 100 problems and the counts would
    // then differ.
    EXPECT_EQ(problem_lines(report), count) << report;
}

}  // namespace
}  // namespace quillmere::be::utils
