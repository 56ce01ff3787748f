/*
 * Runs the interactive terminal driver inside a child process that has a terminal of its own,
 * while the test plays the user by typing, resizing and reading the screen. In that child,
 * drive_and_report notes the terminal settings, signal handlers and open descriptors, calls the
 * driver, compares them again and sends the findings back as JSON. For programs that need exact
 * behaviour the driver starts this same binary again, and an environment variable turns it into a
 * helper before main begins. The last two tests call the capture buffer and the UTF-8 decoder
 * directly, without a terminal.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/json.hpp"
#include "tern/_pty.hpp"
#include "tests/tern/terminal_harness.hpp"

namespace quillmere::tern::_pty {
namespace {

namespace fs = std::filesystem;
using support::Json;
using test::TerminalChild;

// This test program doubles as the programs that the driver runs; QM_PTY_HELPER picks one.
constexpr std::size_t FLOOD_BYTES = 4 * 1024 * 1024;

// Writes straight to the descriptor. The helpers leave through _exit, which does not flush stdio
// buffers, so buffered text could be lost.
void print_line(const std::string& text) {
    test::write_fully(STDOUT_FILENO, text + "\n");
}

// Gives rows, then columns, as the tests expect them: "30 100". The struct starts zeroed, so a
// failed ioctl yields "0 0".
std::string size_text() {
    struct winsize size {};
    ::ioctl(STDIN_FILENO, TIOCGWINSZ, &size);
    return std::to_string(size.ws_row) + " " + std::to_string(size.ws_col);
}

// Prints its terminal's size at the start and on every SIGWINCH; ends on "q".
[[noreturn]] void helper_winch() {
    // SIGWINCH is blocked before READY is printed. From then on a resize stays pending until it is
    // read through the descriptor; unblocked, its default action would discard it.
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    ::sigprocmask(SIG_BLOCK, &winch, nullptr);
    const int signals = ::signalfd(-1, &winch, 0);
    print_line("READY " + size_text());
    while (true) {
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is simply tried again.
        if (::poll(watched, 2, -1) < 0) {
            continue;
        }
        // The read consumes the signal; without it poll would report the descriptor ready forever.
        // Pending SIGWINCHs merge into one, so the size is asked for afresh rather than counted
        // per signal. Resizes are handled before keys, so one that is already pending is still
        // reported when "q" arrives with it.
        if (watched[1].revents != 0) {
            signalfd_siginfo info;
            [[maybe_unused]] const ssize_t got = ::read(signals, &info, sizeof info);
            print_line("SIZE " + size_text());
        }
        if (watched[0].revents != 0) {
            char key = 0;
            // End of input and read errors end the helper as well, so it does not linger once its
            // terminal is gone. Other keys are ignored.
            if (::read(STDIN_FILENO, &key, 1) <= 0 || key == 'q') {
                ::_exit(0);
            }
        }
    }
}

// After one line of input, writes FLOOD_BYTES bytes of 'x' and "END", and exits with 7.
[[noreturn]] void helper_flood() {
    print_line("READY");
    char key = 0;
    // Reads byte by byte and stops at the newline, or at the end of input or an error.
    while (::read(STDIN_FILENO, &key, 1) == 1 && key != '\n') {
    }
    const std::string block(4096, 'x');
    // 4 MiB divides evenly into 1,024 blocks of 4,096 bytes, so the number of x's sent is exactly
    // FLOOD_BYTES, which the flood test counts on.
    for (std::size_t sent = 0; sent < FLOOD_BYTES; sent += block.size()) {
        test::write_fully(STDOUT_FILENO, block);
    }
    test::write_fully(STDOUT_FILENO, "END");
    ::_exit(7);
}

// A namespace-scope initializer, so it runs before main and GoogleTest does not start in a helper
// process. Without the variable it returns false and the tests run as usual. Both helpers end the
// process themselves, so exit code 99 means that the mode was not recognised.
[[maybe_unused]] const bool helper_ran = [] {
    const char* mode = std::getenv("QM_PTY_HELPER");
    if (mode == nullptr) {
        return false;
    }
    if (std::string_view(mode) == "winch") {
        helper_winch();
    }
    if (std::string_view(mode) == "flood") {
        helper_flood();
    }
    ::_exit(99);
}();

// Resolves the link to the running binary, so that the driver can start it again as a helper.
std::string self_path() {
    return fs::read_symlink("/proc/self/exe").string();
}

// The iterator's own descriptor is counted too. That happens in the count before and in the count
// after, so it cancels out when the two are compared.
std::size_t open_fd_count() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Does nothing: its address is what counts, as a value that the driver has to put back.
void caller_winch_handler(int) {}

// Compares the handler pointers; masks and flags are not looked at.
bool same_action(const struct sigaction& a, const struct sigaction& b) {
    return a.sa_handler == b.sa_handler;
}

// Runs the driver as a caller would (inside the terminal child) and reports what it returned
// and the state it left behind.
Json drive_and_report(const std::vector<std::string>& cmd, DriveOptions options) {
    // The caller's own SIGWINCH handler, so that "restored" cannot pass by chance.
    struct sigaction caller_action {};
    caller_action.sa_handler = caller_winch_handler;
    sigemptyset(&caller_action.sa_mask);
    ::sigaction(SIGWINCH, &caller_action, nullptr);
    // Read after the handler above is installed, so the state to be restored includes it.
    struct sigaction winch_before {};
    struct sigaction interrupt_before {};
    ::sigaction(SIGWINCH, nullptr, &winch_before);
    ::sigaction(SIGINT, nullptr, &interrupt_before);
    termios before{};
    ::tcgetattr(STDIN_FILENO, &before);
    // Taken as the last step before the driver runs, so that descriptors opened earlier by a test
    // do not count as leaks.
    const std::size_t fds_before = open_fd_count();

    int exit_calls = 0;
    bool restored_at_exit = false;
    // Replaces any on_exit in the options, which are a copy. It compares the terminal settings at
    // the moment of the call, because a check made after the driver returns could not show whether
    // they were restored before or after the hook ran.
    options.on_exit = [&] {
        ++exit_calls;
        termios now{};
        ::tcgetattr(STDIN_FILENO, &now);
        restored_at_exit = test::same_attributes(now, before);
    };
    Json report = Json::object();
    // The report holds either exit_code and output or an error, never both, and tests may check
    // that a key is absent. OSError is caught first to add its error number; the second clause
    // takes the others, such as KeyboardInterrupt.
    try {
        const models::InteractiveResult result = drive_interactive_pty(cmd, options);
        report["exit_code"] = result.exit_code;
        report["output"] = result.output;
    } catch (const support::OSError& error) {
        report["error"] = error.type_name();
        report["errno"] = error.error_number();
    } catch (const support::PyError& error) {
        report["error"] = error.type_name();
    }

    termios after{};
    ::tcgetattr(STDIN_FILENO, &after);
    struct sigaction winch_after {};
    struct sigaction interrupt_after {};
    ::sigaction(SIGWINCH, nullptr, &winch_after);
    ::sigaction(SIGINT, nullptr, &interrupt_after);
    report["exit_calls"] = exit_calls;
    report["restored_at_exit"] = restored_at_exit;
    report["attributes_same"] = test::same_attributes(after, before);
    report["handlers_same"] =
        same_action(winch_after, winch_before) && same_action(interrupt_after, interrupt_before);
    report["fds_same"] = open_fd_count() == fds_before;
    // waitpid fails with ECHILD when the process has no children at all. A result of 0 (one still
    // running) or a process id (one that ended but was not reaped) both count as a child left
    // behind.
    report["children_left"] = !(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
    return report;
}

// The lambda copies its captures, since callers pass temporaries for the command and options that
// do not outlive the calling expression.
TerminalChild start_driver(const std::vector<std::string>& cmd, const DriveOptions& options = {},
                           unsigned short rows = 24, unsigned short columns = 80) {
    return TerminalChild([=] { return drive_and_report(cmd, options).dump(); }, rows, columns);
}

// A run that ended on its own left everything as it found it.
void expect_clean_end(const Json& report) {
    // Each default is the failing value, so a key missing from the report fails the check instead
    // of passing unnoticed.
    EXPECT_EQ(report.value("exit_calls", -1), 1);
    EXPECT_TRUE(report.value("restored_at_exit", false));
    EXPECT_TRUE(report.value("attributes_same", false));
    EXPECT_TRUE(report.value("handlers_same", false));
    EXPECT_TRUE(report.value("fds_same", false));
    EXPECT_FALSE(report.value("children_left", true));
}

TEST(DriveInteractivePty, ReturnsExitCodeAndOutputAndRestoresEverything) {
    TerminalChild child = start_driver({"sh", "-c", "printf 'hello\\n'; exit 3"});
    const Json report = child.finish_json();
    EXPECT_EQ(report.value("exit_code", 0), 3);
    // The program's terminal turns "\n" into "\r\n"; the user's raw terminal passes it on.
    EXPECT_EQ(report.value("output", ""), "hello\r\n");
    EXPECT_NE(child.screen().find("hello\r\n"), std::string::npos);
    expect_clean_end(report);
}

TEST(DriveInteractivePty, BridgesTheUsersKeysToTheProgram) {
    TerminalChild child =
        start_driver({"sh", "-c", "echo READY; read line; echo \"got:$line\"; exit 0"});
    // Typing starts once the program is known to be running. The later waits on READY serve the
    // same purpose.
    ASSERT_TRUE(child.wait_for("READY"));
    // "\r" is what the Enter key sends. The program's terminal turns it into the newline that ends
    // the shell's read. That terminal also echoes the keys, so the test looks for "got:", which
    // comes from the script alone.
    child.type("abc\r");
    ASSERT_TRUE(child.wait_for("got:abc"));
    const Json report = child.finish_json();
    EXPECT_EQ(report.value("exit_code", -1), 0);
    EXPECT_NE(report.value("output", "").find("got:abc"), std::string::npos);
    expect_clean_end(report);
}

TEST(DriveInteractivePty, CapturesTheTailOfTheOutput) {
    struct Case {
        std::string printf_format;
        std::int64_t capture_bytes;
        std::string expected;
    };
    // A limit of zero or less keeps everything. In the "é" case the last 10 of 25 bytes are the
    // second byte of "é" and nine digits; the stray byte becomes one U+FFFD, so the text is again
    // 10 characters long. In the last case \377 gives one mark, and the unfinished pair \342\202
    // gives one, not two.
    const std::vector<Case> cases = {
        {"abcdefghij0123456789ABCDE", 0, "abcdefghij0123456789ABCDE"},
        {"abcdefghij0123456789ABCDE", -5, "abcdefghij0123456789ABCDE"},
        {"abcdefghij0123456789ABCDE", 10, "56789ABCDE"},
        {"abc", 10, "abc"},
        // 14 + 2 + 9 bytes: the cut falls inside the two bytes of "é".
        {"xxxxxxxxxxxxxx\\303\\251123456789", 10, "\uFFFD123456789"},
        {"\\377ok\\342\\202", 0, "\uFFFDok\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printf_format + " / " + std::to_string(c.capture_bytes));
        TerminalChild child = start_driver({"sh", "-c", "printf '" + c.printf_format + "'"},
                                           {.capture_bytes = c.capture_bytes});
        const Json report = child.finish_json();
        EXPECT_EQ(report.value("exit_code", -1), 0);
        EXPECT_EQ(report.value("output", ""), c.expected);
    }
}

TEST(DriveInteractivePty, ReportsTheSignalThatEndedTheProgram) {
    TerminalChild child = start_driver({"sh", "-c", "kill -KILL $$"});
    const Json report = child.finish_json();
    // A death by signal is reported as the negative signal number, here -9, which keeps it apart
    // from ordinary exit codes.
    EXPECT_EQ(report.value("exit_code", 0), -SIGKILL);
    expect_clean_end(report);
}

// Left in the caller by the test body: a child of the driver that ran the caller's exit hooks
// would print it into the captured output.
void announce_exit_hook() {
    test::write_fully(STDOUT_FILENO, "CALLER-EXIT-HOOK-RAN");
}

TEST(DriveInteractivePty, AProgramThatCannotStartEndsWithoutRunningCallerCode) {
    struct Case {
        std::vector<std::string> cmd;
        std::optional<std::string> cwd;
        int exit_code;
        std::string message;
    };
    // A program that is not found gives 127; the other failures to start give 126. The message has
    // to be in the captured output, so it must be written to the program's terminal.
    const std::vector<Case> cases = {
        {{"qm-no-such-program-5b1"}, std::nullopt, 127, "qm-no-such-program-5b1"},
        {{"/definitely/not/here"}, std::nullopt, 127, "No such file or directory"},
        {{"/"}, std::nullopt, 126, "Permission denied"},
        {{"sh", "-c", "exit 0"}, "/no/such/folder/5b1", 126, "cannot change directory"},
        {{}, std::nullopt, 126, "empty command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The hook is registered in the process that calls the driver, so a child forked from it
        // inherits the registration. If that child left through exit instead of _exit after a
        // failed start, the hook's text would appear in the output.
        TerminalChild child([&] {
            std::atexit(announce_exit_hook);
            return drive_and_report(c.cmd, {.cwd = c.cwd}).dump();
        });
        const Json report = child.finish_json();
        EXPECT_EQ(report.value("exit_code", 0), c.exit_code);
        const std::string output = report.value("output", "");
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_EQ(output.find("CALLER-EXIT-HOOK-RAN"), std::string::npos);
        expect_clean_end(report);
    }
}

TEST(DriveInteractivePty, SetsEnvironmentEntriesOverTheInheritedOnes) {
    // The "|" separates the two values, so that an unset variable shows as an empty side: "|kept"
    // means no extra value and the inherited one untouched.
    const std::string script = "printf '%s|%s' \"$QM_PTY_EXTRA\" \"$QM_PTY_INHERITED\"";
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "|kept"},
        {{{"QM_PTY_EXTRA", "one"}}, "one|kept"},
        {{{"QM_PTY_INHERITED", "replaced"}}, "|replaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The variable is set inside the child, so the test process keeps its own environment.
        TerminalChild child([&] {
            ::setenv("QM_PTY_INHERITED", "kept", 1);
            return drive_and_report({"sh", "-c", script}, {.env = c.env}).dump();
        });
        EXPECT_EQ(child.finish_json().value("output", ""), c.expected);
    }
}

TEST(DriveInteractivePty, RunsInTheGivenFolderOrTheCallers) {
    // The shell prints its folder with pwd -P, which resolves links, so the expected path must be
    // resolved too. Otherwise a temporary folder behind a link would not match.
    const std::string folder = fs::canonical(fs::temp_directory_path()).string();
    const std::string here = fs::current_path().string();
    // An empty string means the same as no folder: the program runs where the caller is.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {folder, folder}, {std::string(), here}, {std::nullopt, here}};
    for (const auto& [cwd, expected] : cases) {
        SCOPED_TRACE(cwd.value_or("(none)"));
        TerminalChild child = start_driver({"sh", "-c", "pwd -P"}, {.cwd = cwd});
        EXPECT_EQ(child.finish_json().value("output", ""), expected + "\r\n");
    }
}

TEST(DriveInteractivePty, StartsWithTheUsersSizeAndForwardsResizes) {
    TerminalChild child =
        start_driver({self_path()}, {.env = {{"QM_PTY_HELPER", "winch"}}}, 30, 100);
    ASSERT_TRUE(child.wait_for("READY 30 100"));
    child.resize(40, 120);
    // Each resize is awaited before the next one, because two quick ones may merge into a single
    // signal and the first size would never be printed.
    ASSERT_TRUE(child.wait_for("SIZE 40 120"));
    child.resize(41, 121);
    ASSERT_TRUE(child.wait_for("SIZE 41 121"));
    child.type("q\r");  // the program's terminal is in line mode
    const Json report = child.finish_json();
    EXPECT_EQ(report.value("exit_code", -1), 0);
    expect_clean_end(report);
}

TEST(DriveInteractivePty, KeepsDrainingAfterTheUsersInputEnds) {
    TerminalChild child =
        start_driver({self_path()}, {.env = {{"QM_PTY_HELPER", "flood"}}, .capture_bytes = 16});
    ASSERT_TRUE(child.wait_for("READY"));
    // Line mode again, so that Ctrl-D ends the driver's input right after the line that starts
    // the flood: a driver that stopped reading then would leave the program blocked on a full
    // terminal forever.
    child.set_attributes(child.initial_attributes());
    // The "\r" completes the line that starts the flood, and \x04 is Ctrl-D, which on an empty
    // line is read as the end of input.
    child.type("go\r\x04");
    // Resizes while the flood passes interrupt the driver's writes, which must still complete.
    unsigned short rows = 30;
    std::size_t searched = 0;
    while (child.screen().find("END", searched) == std::string::npos) {
        // "END" may be split between two reads, so the next search starts two bytes before the end
        // of what has been seen: if the screen ends in "EN", those two bytes are looked at again.
        searched = child.screen().size() < 2 ? 0 : child.screen().size() - 2;
        if (!child.read_more()) {
            break;
        }
        // The rows alternate between 30 and 31 because the kernel sends SIGWINCH when the size
        // really changes; repeating one size would interrupt nothing.
        child.resize(rows, 100);
        rows = rows == 30 ? 31 : 30;
    }
    const Json report = child.finish_json();
    EXPECT_EQ(report.value("exit_code", -1), 7);
    // The limit of 16 bytes leaves 13 x's in front of the three letters of "END".
    EXPECT_EQ(report.value("output", ""), std::string(13, 'x') + "END");
    // Counts all 4,194,304 x's on the user's side, so a write cut short by a signal and not
    // continued, or one repeated from its start, would show.
    EXPECT_EQ(
        static_cast<std::size_t>(std::count(child.screen().begin(), child.screen().end(), 'x')),
        FLOOD_BYTES);
    expect_clean_end(report);
}

TEST(DriveInteractivePty, AnInterruptEndsTheProgramAndRestoresEverythingFirst) {
    // exec lets cat take the shell's place, so a single process waits on the terminal. An ignored
    // signal stays ignored across exec, so in the second program cat itself ignores SIGTERM.
    const std::vector<std::vector<std::string>> programs = {
        {"sh", "-c", "echo READY; exec cat"},
        // Ignores SIGTERM: the driver still ends it after the grace period.
        {"sh", "-c", "trap '' TERM; echo READY; exec cat"},
    };
    for (const auto& cmd : programs) {
        SCOPED_TRACE(cmd.back());
        TerminalChild child = start_driver(cmd);
        ASSERT_TRUE(child.wait_for("READY"));
        ::kill(child.pid(), SIGINT);
        const Json report = child.finish_json();
        // The interrupt comes back as an exception, not as an exit code, yet the full clean-up is
        // still required: hook called once, settings restored, child reaped.
        EXPECT_EQ(report.value("error", ""), "KeyboardInterrupt");
        EXPECT_FALSE(report.contains("exit_code"));
        expect_clean_end(report);
    }
}

TEST(DriveInteractivePty, RefusesAnOutputThatIsNotATerminalBeforeStartingAnything) {
    TerminalChild child([] {
        // Output becomes a pipe while input is still the terminal, so it is the check of the
        // output that has to refuse. The pipe is made before drive_and_report counts descriptors
        // and so does not disturb fds_same.
        int sink[2];
        ::pipe(sink);
        ::dup2(sink[1], STDOUT_FILENO);
        Json report = drive_and_report({"sh", "-c", "exit 0"}, {});
        return report.dump();
    });
    const Json report = child.finish_json();
    EXPECT_EQ(report.value("error", ""), "OSError");
    EXPECT_EQ(report.value("errno", 0), ENOTTY);
    // Nothing was started, so the exit hook must not run. expect_clean_end asks for exactly one
    // call and cannot be used here.
    EXPECT_EQ(report.value("exit_calls", -1), 0);
    EXPECT_TRUE(report.value("fds_same", false));
    EXPECT_FALSE(report.value("children_left", true));
}

TEST(CaptureBuffer, KeepsTheLastBytesAcrossWrapAround) {
    const std::string source = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The text fed in is 3 * 62 = 186 bytes, so even the limit of 100 is passed and the buffer has
    // to drop old bytes. The steps include chunks smaller than the limit, equal to it (7 and 16)
    // and larger than it (40 into 16). A limit of 0 keeps everything.
    for (const std::size_t limit : {0, 1, 3, 7, 16, 100}) {
        for (const std::size_t step : {1, 2, 5, 7, 16, 40}) {
            detail::CaptureBuffer buffer(limit);
            std::string everything;
            // substr shortens the last chunk where the text runs out: with a step of 40, the one
            // at 160 has 26 bytes.
            for (std::size_t at = 0; at < source.size() * 3; at += step) {
                const std::string chunk = (source + source + source).substr(at, step);
                buffer.append(chunk);
                everything += chunk;
                const std::string expected = limit == 0 || everything.size() <= limit
                                                 ? everything
                                                 : everything.substr(everything.size() - limit);
                // Checked after every append, so an error at one wrap position cannot be hidden by
                // later data.
                ASSERT_EQ(buffer.contents(), expected) << "limit " << limit << " step " << step;
            }
        }
    }
}

TEST(DecodeUtf8Replace, ReplacesEachMaximalInvalidSequence) {
    // One mark replaces the longest start of a valid sequence: F0 9F 98 lacks its last byte and
    // gives one. In ED A0 80 the second byte may not follow ED, so no two bytes belong together
    // and there are three marks. "\xA9" stands apart from "abc" because a hex escape would swallow
    // those letters as digits, and the text with a zero byte needs its explicit length.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\xA9"
         "abc",
         "\uFFFD"
         "abc"},
        {"ab\xE2\x82", "ab\uFFFD"},                        // cut at the end
        {"\xE2\x28\xA1", "\uFFFD(\uFFFD"},                 // broken in the middle
        {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF0\x9F\x98", "\uFFFD"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(detail::decode_utf8_replace(input), expected) << testing::PrintToString(input);
    }
}

}  // namespace
}  // namespace quillmere::tern::_pty
