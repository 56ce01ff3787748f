/*
 * Runs real programs to pin down how a child process is started, fed, read, stopped and reaped.
 * Several tests are built so that a wrong implementation would hang: output larger than a pipe
 * holds, input that is never read, or a grandchild that keeps the pipes open. Others check what
 * the child inherits, namely environment, directory, descriptors and signal handling, and that a
 * failed start surfaces as an exception in the caller. Where a script prints a process id, the
 * test reads that line first, which also proves that the script has got that far before anything
 * is signalled.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/errors.hpp"
#include "tests/process_gone.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::support {
namespace {

namespace fs = std::filesystem;

// The script is a single argument to the shell, so pipes, redirections and traps can be written as
// they are.
SpawnOptions shell(const std::string& script) {
    return SpawnOptions{.argv = {"sh", "-c", script}};
}

using quillmere::test::TempDir;

// Signal 0 delivers nothing and only checks the target. Any error but ESRCH, such as a lack of
// permission, means that the process is there. A process that has died but wasn't reaped still
// counts as existing, so false for a child also proves the reaping.
bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

TEST(ProcessTest, LargeStderrBeforeStdoutDoesNotStall) {
    // The 1 MiB on stderr is far more than a pipe holds, so the shell can't get to "echo done"
    // until somebody drains it. Reading stdout must therefore go along with draining stderr, or
    // both sides would wait for each other.
    ChildProcess child(shell("head -c 1048576 /dev/zero | tr '\\0' e >&2; echo done"));
    std::string line;
    ASSERT_TRUE(child.read_line(line));
    EXPECT_EQ(line, "done");
    EXPECT_FALSE(child.read_line(line));
    std::string err = child.stderr_text();
    EXPECT_EQ(err.size(), 1048576u);
    EXPECT_EQ(err.find_first_not_of('e'), std::string::npos);
    EXPECT_EQ(child.wait(), 0);
}

TEST(ProcessTest, LargeStdinEchoedBackLineByLine) {
    std::string data;
    for (int i = 0; data.size() < 1048576; ++i) {
        // The numbers make each line unique, so a lost or reordered piece shows in the comparison.
        data += "line " + std::to_string(i) + "\n";
    }
    ChildProcess child(SpawnOptions{.argv = {"cat"}, .stdin_data = data});
    std::string echoed;
    std::string line;
    while (child.read_line(line)) {
        // The line comes back without its newline, which is put back here; this rebuilds the data
        // exactly because it ends with a newline.
        echoed += line + "\n";
    }
    EXPECT_EQ(echoed, data);
    EXPECT_EQ(child.wait(), 0);
}

TEST(ProcessTest, StdinAroundThePipeCapacityArrivesWholeAndThenEnds) {
    // What fits in the pipe is written at once, the rest by the feeder: around the pipe's
    // capacity (64 KiB) the two parts must join without a byte lost, doubled or reordered, and
    // the child must see the end of its input (cat would wait for ever otherwise).
    for (const std::size_t size : {std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                   std::size_t{65537}, std::size_t{300001}}) {
        std::string data(size, '\0');
        for (std::size_t at = 0; at < size; ++at) {
            // The letter moves on by 7 for each byte and by one more at each 4096 bytes: byte 4096
            // gives (28672 + 1) % 26 = 21, a 'v'. Pieces joined in the wrong place thus tend to
            // differ from the original.
            data[at] = static_cast<char>('a' + (at * 7 + at / 4096) % 26);
        }
        RunResult result = run(SpawnOptions{.argv = {"cat"}, .stdin_data = data});
        EXPECT_EQ(result.returncode, 0) << size;
        // A plain comparison keeps a failure from printing up to 300001 bytes twice.
        EXPECT_TRUE(result.stdout_text == data) << size;
    }
}

TEST(ProcessTest, ReadsLinesIncludingLastWithoutNewline) {
    // The octal escapes are the two UTF-8 bytes of one letter, which must pass through unchanged.
    // The empty line counts as a line, and the last one is returned although no newline ends it.
    ChildProcess child(shell("printf 'a\\nb\\n\\n\\303\\251 last'"));
    std::vector<std::string> lines;
    std::string line;
    while (child.read_line(line)) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "\xc3\xa9 last"}));
    EXPECT_FALSE(child.read_line(line));
    EXPECT_EQ(child.wait(), 0);
}

TEST(ProcessTest, ReadAllAfterSomeLinesKeepsTheRest) {
    ChildProcess child(shell("printf 'first\\nsecond\\nthird'"));
    std::string line;
    ASSERT_TRUE(child.read_line(line));
    EXPECT_EQ(line, "first");
    // The first read may already have fetched bytes beyond its line; they must be handed out here
    // and not be lost. After that the output is used up for both ways of reading.
    EXPECT_EQ(child.read_all_stdout(), "second\nthird");
    EXPECT_EQ(child.read_all_stdout(), "");
    EXPECT_FALSE(child.read_line(line));
}

TEST(ProcessTest, ExitCodesAndSignals) {
    struct Case {
        std::string script;
        int expected;
    };
    // A child ended by a signal reports the negated signal number, which keeps it apart from exit
    // codes. In the script, $$ is the shell's own process id.
    for (const Case& c : std::vector<Case>{{"exit 0", 0},
                                           {"exit 3", 3},
                                           {"kill -TERM $$", -SIGTERM},
                                           {"kill -KILL $$", -SIGKILL}}) {
        ChildProcess child(shell(c.script));
        EXPECT_EQ(child.wait(), c.expected) << c.script;
        // The system gives out an exit status only once, so later calls must answer from a stored
        // one.
        EXPECT_EQ(child.poll(), c.expected) << c.script;
        EXPECT_EQ(child.wait(), c.expected) << c.script;
    }
}

TEST(ProcessTest, PollKillAndConcurrentWait) {
    ChildProcess child(SpawnOptions{.argv = {"sleep", "1000"}});
    EXPECT_EQ(child.poll(), std::nullopt);
    int waited = 0;
    // The waiter may already be blocked when the signal is sent, so wait must not hold anything
    // that kill needs; otherwise the join would never return. The result is read only after the
    // join, which orders the two threads.
    std::thread waiter([&] { waited = child.wait(); });
    child.kill(SIGTERM);
    waiter.join();
    EXPECT_EQ(waited, -SIGTERM);
    child.kill();  // reaped already: nothing to signal
    EXPECT_EQ(child.poll(), -SIGTERM);
}

TEST(ProcessTest, MissingProgramRaisesFileNotFound) {
    // A bare name is searched for on the path while one with a slash is used as it stands. Both
    // failures must name the program as the caller wrote it.
    for (const std::string program : {"qm-no-such-program", "/nonexistent/qm-prog"}) {
        try {
            ChildProcess child(SpawnOptions{.argv = {program, "arg"}});
            FAIL() << "started " << program;
        } catch (const FileNotFoundError& error) {
            EXPECT_EQ(error.message(), "[Errno 2] No such file or directory: '" + program + "'");
            EXPECT_EQ(error.error_number(), ENOENT);
        }
    }
}

TEST(ProcessTest, MissingWorkingDirectoryIsNamed) {
    try {
        run(SpawnOptions{.argv = {"true"}, .cwd = "/nonexistent/qm-dir"});
        FAIL() << "started in a missing directory";
    } catch (const FileNotFoundError& error) {
        // The program itself exists, so the error has to name the directory as the cause.
        EXPECT_EQ(error.message(), "[Errno 2] No such file or directory: '/nonexistent/qm-dir'");
    }
}

TEST(ProcessTest, NonExecutableFileIsPermissionError) {
    TempDir dir;
    fs::path script = fs::path(dir.file("script"));
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is run. A file made this way has no execute bit.
    std::ofstream(script) << "#!/bin/sh\necho hi\n";
    try {
        run(SpawnOptions{.argv = {script.string()}});
        FAIL() << "ran a file without the execute bit";
    } catch (const OSError& error) {
        EXPECT_EQ(error.error_number(), EACCES);
        EXPECT_EQ(error.message(), "[Errno 13] Permission denied: '" + script.string() + "'");
    }
}

TEST(ProcessTest, WorkingDirectoryAndEnvironmentAreHonoured) {
    TempDir dir;
    // With -P the physical directory is printed, hence the comparison with the canonical path: the
    // temporary folder may be reached through a link.
    RunResult in_dir = run(SpawnOptions{.argv = {"pwd", "-P"}, .cwd = dir.path()});
    EXPECT_EQ(in_dir.stdout_text, fs::canonical(dir.path()).string() + "\n");

    // The whole environment is replaced; without PATH the program is found on the default path.
    std::map<std::string, std::string> env{{"QM_ONLY", "a value=with equals"}};
    RunResult replaced = run(SpawnOptions{.argv = {"env"}, .env = env});
    EXPECT_EQ(replaced.stdout_text, "QM_ONLY=a value=with equals\n");
    EXPECT_EQ(replaced.returncode, 0);

    RunResult inherited = run(shell("printf %s \"$PATH\""));
    EXPECT_EQ(inherited.stdout_text, std::getenv("PATH"));
}

TEST(ProcessTest, ProgramIsLookedUpOnTheChildsPath) {
    TempDir dir;
    fs::path tool = fs::path(dir.file("qm-fake-tool"));
    // The stream must be closed before the start, because Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream(tool) << "#!/bin/sh\necho fake \"$@\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    std::map<std::string, std::string> env{{"PATH", dir.path() + ":/bin:/usr/bin"}};
    RunResult result = run(SpawnOptions{.argv = {"qm-fake-tool", "x y"}, .env = env});
    EXPECT_EQ(result.stdout_text, "fake x y\n");
    // Without that environment the same name is not found, which shows that the earlier lookup
    // used the child's PATH and not the host's.
    EXPECT_THROW(run(SpawnOptions{.argv = {"qm-fake-tool"}}), FileNotFoundError);
}

TEST(ProcessTest, RunCollectsBothStreamsAndCode) {
    RunResult result = run(shell("echo out; echo err >&2; exit 7"));
    EXPECT_EQ(result.returncode, 7);
    EXPECT_EQ(result.stdout_text, "out\n");
    EXPECT_EQ(result.stderr_text, "err\n");
}

TEST(ProcessTest, WithoutStdinDataTheChildReadsNothing) {
    // The program cat ends only at the end of its input, so returning at all shows that the child
    // isn't left waiting on an open stdin. Empty data must act the same way.
    RunResult result = run(SpawnOptions{.argv = {"cat"}});
    EXPECT_EQ(result.returncode, 0);
    EXPECT_EQ(result.stdout_text, "");
    RunResult empty = run(SpawnOptions{.argv = {"cat"}, .stdin_data = ""});
    EXPECT_EQ(empty.stdout_text, "");
}

TEST(ProcessTest, UncapturedStreamsAreInherited) {
    // The capture redirects the descriptor itself, so it also sees what a child writes to an
    // inherited stdout.
    testing::internal::CaptureStdout();
    RunResult result = run(SpawnOptions{.argv = {"echo", "inherited"}, .capture_stdout = false});
    std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown, "inherited\n");
    EXPECT_EQ(result.stdout_text, "");

    testing::internal::CaptureStderr();
    ChildProcess child(
        SpawnOptions{.argv = {"sh", "-c", "echo oops >&2"}, .capture_stderr = false});
    // Waiting first makes sure that the child has written its text before the capture is read.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.stderr_text(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "oops\n");
}

TEST(ProcessTest, ChildThatIgnoresLargeStdinDoesNotKillTheHost) {
    // With 8 MiB, most of the data can't fit in the pipe, so the feeder is still writing when the
    // child exits.
    std::string data(8 * 1048576, 'x');
    RunResult result = run(SpawnOptions{.argv = {"sh", "-c", "exit 4"}, .stdin_data = data});
    EXPECT_EQ(result.returncode, 4);
    // A reader that stops half way: the feeder sees EPIPE and gives up quietly.
    RunResult partial = run(SpawnOptions{.argv = {"head", "-c", "10"}, .stdin_data = data});
    EXPECT_EQ(partial.stdout_text, std::string(10, 'x'));
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    // The setting belongs to the whole process: with SIGPIPE ignored, a write to a closed pipe
    // returns EPIPE instead of ending the host.
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(ProcessTest, ChildGetsDefaultSigpipe) {
    // With SIGPIPE inherited as ignored, `yes` would complain of a broken pipe on stderr.
    RunResult result = run(shell("yes | head -n 1"));
    EXPECT_EQ(result.stdout_text, "y\n");
    EXPECT_EQ(result.stderr_text, "");
}

TEST(ProcessTest, ChildInheritsNoStrayDescriptors) {
    int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(stray, 0);
    // A copy made by dup2 has no close-on-exec flag either, so it would reach the child unless the
    // start closes it. The number is high because ls opens low descriptors of its own, which would
    // look the same as a stray one.
    int high = ::dup2(stray, 200);
    ASSERT_EQ(high, 200);
    RunResult result = run(SpawnOptions{.argv = {"ls", "/proc/self/fd"}});
    ::close(stray);
    ::close(high);
    std::vector<std::string> fds;
    std::string line;
    for (char c : result.stdout_text) {
        if (c == '\n') {
            fds.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // Whole entries are compared, so other text in the listing that contains these digits doesn't
    // count. Descriptor 0 must be present: the child still needs a stdin.
    EXPECT_EQ(std::count(fds.begin(), fds.end(), "200"), 0) << result.stdout_text;
    EXPECT_EQ(std::count(fds.begin(), fds.end(), "0"), 1) << result.stdout_text;
}

TEST(ProcessTest, DestructorKillsAndReapsEvenWhenAGrandchildHoldsThePipes) {
    pid_t child_pid = 0;
    pid_t grandchild_pid = 0;
    {
        // The grandchild keeps stdin (never read) and stderr open after its parent dies.
        ChildProcess child(SpawnOptions{
            .argv = {"sh", "-c", "sleep 1000 & echo $!; exec sleep 1000"},
            .stdin_data = std::string(4 * 1048576, 'x'),
        });
        // The id is kept because the object is gone by the time it is checked.
        child_pid = child.pid();
        std::string line;
        ASSERT_TRUE(child.read_line(line));
        // The shell prints the id of its background sleep and then turns into the second sleep
        // through exec, so the child's own id stays the same.
        grandchild_pid = std::stoi(line);
        EXPECT_EQ(child.poll(), std::nullopt);
    }
    EXPECT_FALSE(process_exists(child_pid));
    // Sending a signal to 0 would hit the test's own process group, so the id is checked before it
    // is used.
    ASSERT_GT(grandchild_pid, 0);
    ::kill(grandchild_pid, SIGKILL);
}

// A grandchild isn't a child of the test and can't be waited for, so its end is given up to three
// seconds to show.
bool gone_soon(pid_t pid) {
    return quillmere::test::gone_within(pid, std::chrono::seconds(3));
}

TEST(ProcessTest, EachChildRunsInItsOwnProcessGroup) {
    ChildProcess child(shell("echo $$; exec sleep 1000"));
    std::string line;
    ASSERT_TRUE(child.read_line(line));
    // A group id equal to the process id makes the child the leader of its group. As this isn't
    // the host's group, a signal to the whole group spares the host.
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    EXPECT_NE(::getpgid(child.pid()), ::getpgrp());
    // The first stage of a stop is enough for a child that honours SIGTERM.
    EXPECT_EQ(child.stop(), -SIGTERM);
}

TEST(ProcessTest, AStopReachesTheGroupAndEndsWhatIgnoresSigterm) {
    // The child and the tool it started both ignore SIGTERM.
    ChildProcess child(shell("trap '' TERM; sleep 1000 & echo $!; wait"));
    std::string line;
    ASSERT_TRUE(child.read_line(line));
    const pid_t grandchild = std::stoi(line);
    const auto started = std::chrono::steady_clock::now();
    // SIGKILL as the result shows that the second stage was needed, and the time below shows that
    // the full grace period passed before it.
    EXPECT_EQ(child.stop(), -SIGKILL);
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(STOP_GRACE_MILLISECONDS));
    EXPECT_TRUE(gone_soon(grandchild));
}

TEST(ProcessTest, ReadingEndsSoonAfterTheChildWhenAGrandchildHoldsTheOutput) {
    // The shell exits at once, but the sleep still holds the write end of the pipe, so the end of
    // the output would come only after 30 s. Reading has to end because of the child's death
    // instead.
    ChildProcess child(shell("echo hi; sleep 30 & echo $!; exit 3"));
    std::string line;
    ASSERT_TRUE(child.read_line(line));
    EXPECT_EQ(line, "hi");
    ASSERT_TRUE(child.read_line(line));
    const pid_t grandchild = std::stoi(line);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.read_line(line));
    // Far below the 30 s the grandchild would have held the output.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(child.wait(), 3);
    // The sleep inherited stderr as well, so this call must not wait for that pipe to close
    // either.
    EXPECT_EQ(child.stderr_text(), "");
    // The sleep would have run for 30 s, so its end within three shows that it was stopped along
    // with the child's end.
    EXPECT_TRUE(gone_soon(grandchild));
}

TEST(ProcessTest, ALineBeyondTheBoundIsAnError) {
    // One byte above the bound and no newline: the smallest output that must be refused. Without a
    // bound, a child that never ends its line could make the buffer grow without limit.
    ChildProcess child(
        shell("head -c " + std::to_string(MAX_LINE_BYTES + 1) + " /dev/zero | tr '\\0' x"));
    std::string line;
    try {
        child.read_line(line);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(error.message(), "a line of the child's output is longer than 64 MiB");
    }
}

TEST(ProcessTest, RejectsInvalidArguments) {
    // An empty argument list names no program. A null byte would cut the argument short in the C
    // strings passed to the system. The name "A=B" with the value "c" would become "A=B=c" and be
    // read back as A with the value "B=c".
    EXPECT_THROW(ChildProcess(SpawnOptions{}), ValueError);
    EXPECT_THROW(ChildProcess(SpawnOptions{.argv = {"echo", std::string("a\0b", 3)}}), ValueError);
    std::map<std::string, std::string> bad_env{{"A=B", "c"}};
    EXPECT_THROW(ChildProcess(SpawnOptions{.argv = {"true"}, .env = bad_env}), ValueError);
}

TEST(WhichTest, FindsExecutableRegularFilesOnly) {
    std::optional<std::string> sh = which("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_EQ(sh->front(), '/');
    EXPECT_EQ(fs::path(*sh).filename(), "sh");
    // A name with a slash isn't searched for but checked where it is, and comes back unchanged.
    EXPECT_EQ(which(*sh), *sh);
    EXPECT_EQ(which("qm-no-such-program"), std::nullopt);

    TempDir dir;
    fs::path plain = fs::path(dir.file("plain"));
    std::ofstream(plain) << "data\n";
    fs::path executable = fs::path(dir.file("tool"));
    std::ofstream(executable) << "#!/bin/sh\n";
    fs::permissions(executable, fs::perms::owner_all);
    // A directory normally has execute bits too, so testing the permission alone would accept it;
    // which must also require a regular file.
    fs::create_directory(fs::path(dir.file("folder")));
    EXPECT_EQ(which(plain.string()), std::nullopt);
    EXPECT_EQ(which(dir.file("folder")), std::nullopt);
    EXPECT_EQ(which(executable.string()), executable.string());
}

}  // namespace
}  // namespace quillmere::support
