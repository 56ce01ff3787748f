// Child processes, as subprocess.Popen runs them: close-on-exec pipes, stdin written at once when
// it fits in the pipe and otherwise on its own thread, and then closed, stdout read line by line
// while stderr is drained concurrently, so that no full pipe can stall either side. SIGPIPE is
// ignored in this process once the first child starts, so a child that closes its input never kills
// the host.
//
// No child outlives the host: each runs in its own process group (so that a stop reaches the
// tools it starts in turn) and is killed by the system when the host dies, even by SIGKILL. Once
// the first child starts, SIGINT, SIGTERM and SIGHUP (when the program left them at their default)
// stop every running child's group in stages, remove the run's private temporary files and then
// end the host as the signal would.
#pragma once

#include <csignal>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::support {

// A stop sends SIGTERM to the child's process group, waits this long for the child to end, then
// sends SIGKILL to the group.
inline constexpr int STOP_GRACE_MILLISECONDS = 1000;
// After the child has ended, its output is read for this long more; a grandchild that still holds
// the pipe open then has its group stopped.
inline constexpr int OUTPUT_GRACE_MILLISECONDS = 1000;
// The longest line read_line returns; a longer one is an error rather than unbounded memory.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{64} << 20;

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no '/'
    std::optional<std::string> cwd = std::nullopt;
    // The child's whole environment; none: this process's environment.
    std::optional<std::map<std::string, std::string>> env = std::nullopt;
    // Written to the child's stdin, which is then closed. None: stdin is /dev/null.
    std::optional<std::string> stdin_data = std::nullopt;
    bool capture_stdout = true;  // false: the child writes to this process's stdout
    bool capture_stderr = true;  // false: the child writes to this process's stderr
};

class ChildProcess {
public:
    // Raises FileNotFoundError ("[Errno 2] No such file or directory: 'prog'") when the program
    // is missing, OSError for other failures to start.
    explicit ChildProcess(const SpawnOptions& options);
    ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const;
    // The next line of stdout without its "\n" (a final line without one is returned too);
    // false at end of output, or OUTPUT_GRACE_MILLISECONDS after the child ended while something
    // else still holds its output open. Raises RuntimeError for a line longer than MAX_LINE_BYTES.
    bool read_line(std::string& line);
    // All remaining stdout.
    std::string read_all_stdout();
    // Waits for the child; its exit code, or minus the signal number that ended it.
    int wait();
    // The exit code when the child has ended, without waiting.
    std::optional<int> poll();
    // Sends a signal (default SIGKILL) to the child alone; nothing when it was already reaped.
    void kill(int signal_number = SIGKILL);
    // Stops the child and everything in its process group: SIGTERM, up to STOP_GRACE_MILLISECONDS
    // for the child to end, then SIGKILL; then reaps it. Its exit code as wait() gives it.
    int stop();
    // Everything the child wrote on stderr; waits until stderr is closed.
    std::string stderr_text();

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct RunResult {
    int returncode = 0;
    std::string stdout_text;
    std::string stderr_text;
};

// Runs to completion (subprocess.run with capture_output).
RunResult run(const SpawnOptions& options);

// shutil.which: the full path of a program on PATH (or the path itself when it holds a '/' and
// is executable), or none.
std::optional<std::string> which(const std::string& program);

// Ignores SIGPIPE in this process (idempotent).
void ignore_sigpipe();

// Installs, once, the stop on SIGINT, SIGTERM and SIGHUP for each of them the program left at its
// default: every running child's group is stopped in stages, the run's private temporary folders
// are removed (support/temp_file.hpp), and the host ends as the signal would have ended it. The
// first child started installs it; so does the first run folder made.
void stop_children_on_fatal_signals();

}  // namespace quillmere::support
