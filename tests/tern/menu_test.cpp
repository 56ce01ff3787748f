#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/json.hpp"
#include "tern/_menu.hpp"
#include "tests/tern/terminal_harness.hpp"

namespace quillmere::tern::_menu {
namespace {

using support::Json;
using test::TerminalChild;

const std::vector<std::string> GREEK = {"alpha", "beta", "gamma"};

// Runs the menu as a caller would (inside the terminal child) and reports its result and
// whether the terminal came back in its earlier mode.
std::string menu_report(const std::string& title, const std::vector<std::string>& options,
                        std::int64_t default_index) {
    termios before{};
    ::tcgetattr(STDIN_FILENO, &before);
    Json report = Json::object();
    try {
        const std::optional<std::size_t> choice =
            select_from_menu(title, options, {.default_index = default_index});
        report["result"] = choice ? Json(*choice) : Json(nullptr);
    } catch (const support::PyError& error) {
        report["error"] = error.type_name();
        report["message"] = error.message();
    }
    termios after{};
    ::tcgetattr(STDIN_FILENO, &after);
    report["attributes_same"] = test::same_attributes(before, after);
    return report.dump();
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++found;
    }
    return found;
}

TEST(SelectFromMenu, DrawsAndRedrawsWithTheExactSequences) {
    TerminalChild child([] { return menu_report("Pick", {"a", "b"}, 0); });
    const std::string first =
        "\r\x1b[2KPick"
        "\n\r\x1b[2K\x1b[36m \u276F a\x1b[0m"
        "\n\r\x1b[2K   b";
    ASSERT_TRUE(child.wait_for(first));
    child.type("j\r");
    const Json report = child.finish_json();
    EXPECT_EQ(report.value("result", Json()), Json(1));
    const std::string second =
        "\x1b[2A\r\x1b[2KPick"
        "\n\r\x1b[2K   a"
        "\n\r\x1b[2K\x1b[36m \u276F b\x1b[0m";
    // Back in line mode the final line feed reaches the screen as "\r\n".
    EXPECT_EQ(child.screen(), first + second + "\r\n");
    EXPECT_TRUE(report.value("attributes_same", false));
}

TEST(SelectFromMenu, FollowsTheKeys) {
    struct Case {
        std::string keys;
        std::int64_t default_index;
        std::optional<std::size_t> result;
        std::size_t redraws;
    };
    const std::vector<Case> cases = {
        {"\r", 0, 0, 0},
        {"\n", 1, 1, 0},
        {"j\r", 0, 1, 1},
        {"jjj\r", 0, 0, 3},  // down from the last wraps to the first
        {"k\r", 0, 2, 1},    // up from the first wraps to the last
        {"kj\r", 1, 1, 2},
        {"\x1b[B\x1b[B\r", 0, 2, 2},
        {"\x1b[A\r", 1, 0, 1},
        {"\x1b[C\r", 1, 1, 0},  // cursor right: ignored, no redraw
        {"x?J\r", 0, 0, 0},     // other keys: ignored
        {"q", 1, std::nullopt, 0},
        {"jQ", 0, std::nullopt, 1},
        {"\x1b", 0, std::nullopt, 0},  // Escape alone cancels
        {"\r", 7, 2, 0},               // the default is clamped into the list
        {"\r", -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.keys) + " from " + std::to_string(c.default_index));
        TerminalChild child([&] { return menu_report("Pick one", GREEK, c.default_index); });
        ASSERT_TRUE(child.wait_for("gamma"));
        child.type(c.keys);
        const Json report = child.finish_json();
        EXPECT_EQ(report.value("result", Json("missing")), c.result ? Json(*c.result) : Json());
        EXPECT_EQ(count(child.screen(), "\x1b[3A"), c.redraws);
        EXPECT_TRUE(report.value("attributes_same", false));
        EXPECT_TRUE(child.screen().ends_with("\r\n"));
    }
}

TEST(SelectFromMenu, OneOptionStaysSelectedAndIsRedrawn) {
    TerminalChild child([] { return menu_report("Only", {"solo"}, 0); });
    ASSERT_TRUE(child.wait_for("solo"));
    child.type("jk\r");
    EXPECT_EQ(child.finish_json().value("result", Json()), Json(0));
    EXPECT_EQ(count(child.screen(), "\x1b[1A"), 2U);
}

TEST(SelectFromMenu, EndOfInputCancels) {
    TerminalChild child([] { return menu_report("Pick one", GREEK, 1); });
    ASSERT_TRUE(child.wait_for("gamma"));
    // In line mode Ctrl-D at the start of a line ends the menu's input. A read that began in
    // raw mode returns only with a byte, so an ignored key ends that read first.
    child.set_attributes(child.initial_attributes());
    child.type("z\x04\x04");
    const Json report = child.finish_json();
    EXPECT_EQ(report.value("result", Json("missing")), Json());
    EXPECT_TRUE(report.value("attributes_same", false));
}

TEST(SelectFromMenu, CtrlCInterruptsAfterRestoringTheTerminal) {
    TerminalChild child([] { return menu_report("Pick one", GREEK, 0); });
    ASSERT_TRUE(child.wait_for("gamma"));
    child.type("j\x03");
    const Json report = child.finish_json();
    EXPECT_EQ(report.value("error", ""), "KeyboardInterrupt");
    EXPECT_TRUE(report.value("attributes_same", false));
    EXPECT_TRUE(child.screen().ends_with("\r\n"));
}

TEST(SelectFromMenu, RefusesAnEmptyListBeforeAMissingTerminal) {
    struct Case {
        std::vector<std::string> options;
        std::string error;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "ValueError", "select_from_menu requires at least one option"},
        {GREEK, "RuntimeError", "select_from_menu requires an interactive terminal (tty)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        TerminalChild child([&] {
            const int null_input = ::open("/dev/null", O_RDONLY);
            ::dup2(null_input, STDIN_FILENO);
            return menu_report("Pick one", c.options, 0);
        });
        const Json report = child.finish_json();
        EXPECT_EQ(report.value("error", ""), c.error);
        EXPECT_EQ(report.value("message", ""), c.message);
        EXPECT_EQ(child.screen(), "");
    }
}

}  // namespace
}  // namespace quillmere::tern::_menu
