#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "support/errors.hpp"
#include "support/paths.hpp"
#include "support/temp_file.hpp"

extern char** environ;

namespace quillmere::support {

namespace {

// os.defpath: the search path when no PATH is set.
constexpr const char* DEFAULT_SEARCH_PATH = "/bin:/usr/bin";
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Owns one file descriptor; closing retries nothing (a close interrupted by a signal has still
// released the descriptor on Linux).
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// Moves a descriptor above the standard ones: a pipe end that landed on 0, 1 or 2 (because this
// process had closed one of them) would be clobbered by the child's own dup2 of another end.
void lift_above_standard_fds(Fd& fd) {
    if (fd.get() > STDERR_FILENO) {
        return;
    }
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        raise_os_error(errno);
    }
    fd = Fd(moved);
}

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// Both ends close-on-exec, so no other child started meanwhile inherits them.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        raise_os_error(errno);
    }
    Pipe result;
    result.read_end = Fd(fds[0]);
    result.write_end = Fd(fds[1]);
    lift_above_standard_fds(result.read_end);
    lift_above_standard_fds(result.write_end);
    return result;
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    return S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// shutil.which's search over one PATH value (empty entries mean the current directory, as a
// join of "" and the name gives).
std::optional<std::string> search_path(const std::string& program, const std::string& path) {
    if (program.find('/') != std::string::npos) {
        return is_executable_file(program) ? std::optional<std::string>(program) : std::nullopt;
    }
    if (path.empty()) {
        return std::nullopt;
    }
    std::set<std::string> seen;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find(':', start);
        std::string directory =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (seen.insert(directory).second) {
            std::string candidate;
            if (directory.empty()) {
                candidate = program;
            } else if (directory.back() == '/') {
                candidate = directory + program;
            } else {
                candidate = directory + "/" + program;
            }
            if (is_executable_file(candidate)) {
                return candidate;
            }
        }
        if (end == std::string::npos) {
            return std::nullopt;
        }
        start = end + 1;
    }
}

// Decodes a waitpid status as Popen.returncode does.
int decode_status(int status) {
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return status;
}

// Waits until `fd` has an event or `cancel` is readable / hung up; false when cancelled.
bool wait_ready(int fd, short events, int cancel) {
    pollfd fds[2] = {{fd, events, 0}, {cancel, POLLIN, 0}};
    while (true) {
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;  // let the caller's read or write report the problem
        }
        if (fds[1].revents != 0) {
            return false;
        }
        if (fds[0].revents != 0) {
            return true;
        }
    }
}

// Writes to the non-blocking `fd` what it takes without waiting; how much that was. The whole of
// `data` when the pipe refuses it (EPIPE, as SIGPIPE is ignored, and the like): the child wants
// no more, as the feeder below concludes too.
std::size_t write_what_fits(int fd, const std::string& data) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        const ssize_t written = ::write(fd, data.data() + offset, data.size() - offset);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN ? offset : data.size();
        }
        offset += static_cast<std::size_t>(written);
    }
    return offset;
}

// The stdin feeder: writes everything, stops early when the child closed its end (EPIPE, since
// SIGPIPE is ignored) or when the owner cancels, and closes the pipe so the child sees EOF.
void feed_stdin(Fd fd, std::string data, int cancel) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        if (!wait_ready(fd.get(), POLLOUT, cancel)) {
            return;
        }
        ssize_t written = ::write(fd.get(), data.data() + offset, data.size() - offset);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return;  // EPIPE and the like: the child does not want the rest
        }
        offset += static_cast<std::size_t>(written);
    }
}

// The stderr drainer: keeps the child from stalling on a full stderr pipe.
void drain_stderr(Fd fd, std::string* sink, int cancel) {
    char buffer[READ_CHUNK];
    while (true) {
        if (!wait_ready(fd.get(), POLLIN, cancel)) {
            return;
        }
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return;
        }
        if (count == 0) {
            return;
        }
        sink->append(buffer, static_cast<std::size_t>(count));
    }
}

// The process groups of the children still running, for the stop on a fatal signal: a fixed
// table of atomics, since a signal handler can take no lock and allocate nothing.
constexpr std::size_t MAX_TRACKED_GROUPS = 1024;
std::array<std::atomic<pid_t>, MAX_TRACKED_GROUPS> live_groups{};

void track_group(pid_t group) {
    for (auto& slot : live_groups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, group)) {
            return;
        }
    }
    // A full table leaves this child to the exit hook and its own end.
}

void untrack_group(pid_t group) {
    for (auto& slot : live_groups) {
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0)) {
            return;
        }
    }
}

// A pause that a signal handler may take.
void sleep_for_signal_handler(long nanoseconds) {
    timespec pause{0, nanoseconds};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// True when nothing of the group is left but its unreaped leader.
bool group_gone(pid_t group) {
    ::waitpid(group, nullptr, WNOHANG);
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

// SIGINT, SIGTERM or SIGHUP to the host: every child's group is stopped in stages, then the host
// ends as the signal would have ended it. Only async-signal-safe calls.
void stop_children_and_die(int signal_number) {
    for (auto& slot : live_groups) {
        if (const pid_t group = slot.load(); group > 0) {
            ::kill(-group, SIGTERM);
        }
    }
    const long step = 10'000'000;  // 10 ms
    for (long waited = 0; waited < long{STOP_GRACE_MILLISECONDS} * 1'000'000; waited += step) {
        bool all_gone = true;
        for (auto& slot : live_groups) {
            if (const pid_t group = slot.load(); group > 0 && !group_gone(group)) {
                all_gone = false;
            }
        }
        if (all_gone) {
            break;
        }
        sleep_for_signal_handler(step);
    }
    for (auto& slot : live_groups) {
        if (const pid_t group = slot.load(); group > 0) {
            ::kill(-group, SIGKILL);
        }
    }
    // The configuration files of the run's sessions hold the tool server's address and secret.
    remove_run_folders_after_signal();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

}  // namespace

// Installs the stop for the signals that end a process by default, unless the program already
// handles or ignores them (an interactive run's own SIGINT rule, nohup's SIGHUP).
void stop_children_on_fatal_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current {};
            if (::sigaction(signal_number, nullptr, &current) != 0 ||
                current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) {
                continue;
            }
            struct sigaction action {};
            action.sa_handler = stop_children_and_die;
            sigemptyset(&action.sa_mask);
            // The other two wait while one of them stops the children.
            sigaddset(&action.sa_mask, SIGINT);
            sigaddset(&action.sa_mask, SIGTERM);
            sigaddset(&action.sa_mask, SIGHUP);
            ::sigaction(signal_number, &action, nullptr);
        }
    });
}

namespace {

// Why the child did not start, written by the child itself: it shares this process's memory
// until it execs or exits, and this process resumes only then.
struct ExecFailure {
    char tag = 0;  // 'c': the working directory; 'e': the program or the setup before it
    int error_number = 0;
};

// What the child needs between vfork and exec, all prepared beforehand: the child runs on the
// parent's memory and stack, so it may only make system calls (no allocation, no locks).
struct ExecPlan {
    const char* executable;
    char* const* argv;
    char* const* envp;
    int stdin_fd;   // dup2'd to 0
    int stdout_fd;  // dup2'd to 1, or -1
    int stderr_fd;  // dup2'd to 2, or -1
    const char* cwd;
    ExecFailure* failure;
    pid_t parent;
};

[[noreturn]] void report_and_exit(ExecFailure* failure, char tag) {
    failure->error_number = errno;
    failure->tag = tag;
    ::_exit(127);
}

// The child side of vfork. The parent blocked every signal before vfork; a handler of the
// parent's run here would act on the parent's memory, so every handled signal goes back to its
// default before the mask opens.
[[noreturn, gnu::noinline]] void exec_child(const ExecPlan& plan) {
    // Its own process group, so that a stop reaches the tools it starts in turn.
    ::setpgid(0, 0);
    // Ends with its parent, even when the parent is killed outright; a parent that died before
    // this line is seen here.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent) {
        ::_exit(127);
    }
    if (::dup2(plan.stdin_fd, STDIN_FILENO) < 0 ||
        (plan.stdout_fd >= 0 && ::dup2(plan.stdout_fd, STDOUT_FILENO) < 0) ||
        (plan.stderr_fd >= 0 && ::dup2(plan.stderr_fd, STDERR_FILENO) < 0)) {
        report_and_exit(plan.failure, 'e');
    }
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) {
        report_and_exit(plan.failure, 'c');
    }
    // Descriptors that other code opened without close-on-exec stay out of the child too.
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction current {};
        // Ignored signals stay ignored across exec: give the child SIGPIPE and SIGXFSZ back.
        if (signal_number == SIGPIPE || signal_number == SIGXFSZ ||
            (::sigaction(signal_number, nullptr, &current) == 0 &&
             ((current.sa_flags & SA_SIGINFO) != 0 ||
              (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)))) {
            ::sigaction(signal_number, &defaults, nullptr);
        }
    }
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    ::execve(plan.executable, plan.argv, plan.envp);
    report_and_exit(plan.failure, 'e');
}

// vfork rather than fork: no copy of this process's page tables and no copy-on-write faults
// while the child gets to exec, the way posix_spawn starts its children. posix_spawn itself
// cannot set the parent-death signal that keeps a child from outliving a killed host. Kept out of
// line so that nothing of the caller lives in registers across vfork, and the failure the child
// wrote through `plan` is read from memory afterwards.
[[gnu::noinline]] pid_t start_child(const ExecPlan& plan) {
    sigset_t all_signals;
    sigset_t saved_mask;
    sigfillset(&all_signals);
    ::pthread_sigmask(SIG_SETMASK, &all_signals, &saved_mask);
    const pid_t pid = ::vfork();
    if (pid == 0) {
        exec_child(plan);
    }
    const int spawn_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    errno = spawn_error;
    return pid;
}

}  // namespace

struct ChildProcess::State {
    pid_t pid = -1;
    Fd stdout_fd;
    std::string stdout_buffer;
    // Where the lines not handed out yet begin in stdout_buffer: the lines before are dropped
    // once per read rather than once per line, which would move the rest of a 64 KiB chunk for
    // every short line.
    std::size_t stdout_start = 0;
    bool stdout_eof = false;

    // Closing the write end wakes both helper threads so the destructor never hangs on a pipe
    // that a grandchild still holds open.
    Fd cancel_read;
    Fd cancel_write;
    std::thread stdin_thread;
    std::thread stderr_thread;
    std::string stderr_data;
    bool stderr_captured = false;
    std::mutex stderr_mutex;  // serialises joining the drainer

    std::optional<std::chrono::steady_clock::time_point> ended_at;  // seen ended while reading
    // Readable once the child has ended, so a quiet pipe is waited on without waking up to look
    // at the child; none where the system has no process descriptors (then it looks every
    // CHECK_MILLISECONDS).
    Fd ended_fd;

    std::mutex status_mutex;  // guards reaped/returncode and every signal sent to pid
    bool reaped = false;
    int returncode = 0;

    ~State() {
        if (pid > 0) {
            bool running;
            {
                std::lock_guard lock(status_mutex);
                running = !reaped;
                if (running) {
                    ::kill(-pid, SIGKILL);  // the group: the leader is not reaped yet
                }
            }
            if (running) {
                wait();
            }
        }
        cancel_write.reset();
        if (stdin_thread.joinable()) {
            stdin_thread.join();
        }
        {
            std::lock_guard lock(stderr_mutex);
            if (stderr_thread.joinable()) {
                stderr_thread.join();
            }
        }
    }

    // Reaps with `status_mutex` held, so kill() can never signal a pid that was reused.
    void reap_locked(int options) {
        if (reaped) {
            return;
        }
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(pid, &status, options);
        } while (result < 0 && errno == EINTR);
        if (result == pid) {
            reaped = true;
            returncode = decode_status(status);
        } else if (result < 0 && errno == ECHILD) {
            // Someone else reaped it (SIGCHLD ignored): Popen reports 0 then.
            reaped = true;
            returncode = 0;
        }
        if (reaped) {
            untrack_group(pid);
        }
    }

    // True once the child has ended, without reaping it: its pid and group id stay its own.
    bool ended_unreaped() {
        std::lock_guard lock(status_mutex);
        if (reaped) {
            return true;
        }
        siginfo_t info{};
        info.si_pid = 0;
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    }

    // Signals the child's group while the child is unreaped (so the id cannot name another).
    void signal_group(int signal_number) {
        std::lock_guard lock(status_mutex);
        if (!reaped) {
            ::kill(-pid, signal_number);
        }
    }

    // Waits until stdout is readable; false when the child ended more than
    // OUTPUT_GRACE_MILLISECONDS ago and nothing came since.
    bool wait_for_output() {
        using Clock = std::chrono::steady_clock;
        constexpr int CHECK_MILLISECONDS = 100;  // how often a quiet pipe looks at the child
        pollfd watched[2] = {{stdout_fd.get(), POLLIN, 0}, {ended_fd.get(), POLLIN, 0}};
        while (true) {
            const bool watch_end = !ended_at && ended_fd.valid();
            int timeout = watch_end ? -1 : CHECK_MILLISECONDS;
            if (ended_at) {
                const auto left =
                    OUTPUT_GRACE_MILLISECONDS -
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *ended_at)
                        .count();
                if (left <= 0) {
                    return false;
                }
                timeout = static_cast<int>(std::min<long long>(left, CHECK_MILLISECONDS));
            }
            const int ready = ::poll(watched, watch_end ? 2 : 1, timeout);
            if ((ready > 0 && watched[0].revents != 0) || (ready < 0 && errno != EINTR)) {
                return true;  // readable, closed, or an error the read reports
            }
            if (!ended_at && ended_unreaped()) {
                ended_at = Clock::now();
            } else if (watch_end && watched[1].revents != 0) {
                ended_fd.reset();  // says ended when the child has not: look every so often
            }
        }
    }

    int wait() {
        {
            std::lock_guard lock(status_mutex);
            if (reaped) {
                return returncode;
            }
        }
        // Wait without reaping and without the lock, so kill() stays usable from other threads.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        std::lock_guard lock(status_mutex);
        reap_locked(0);
        return returncode;
    }
};

ChildProcess::ChildProcess(const SpawnOptions& options) : state_(std::make_unique<State>()) {
    if (options.argv.empty()) {
        throw ValueError("empty argument list");
    }
    for (const std::string& argument : options.argv) {
        refuse_null_byte(argument);
    }
    ignore_sigpipe();

    std::vector<std::string> environment;
    if (options.env) {
        for (const auto& [name, value] : *options.env) {
            refuse_null_byte(name);
            refuse_null_byte(value);
            if (name.empty() || name.find('=') != std::string::npos) {
                throw ValueError("illegal environment variable name");
            }
            environment.push_back(name + "=" + value);
        }
    }

    // Look the program up as Popen does: on the child's PATH when an environment is given.
    const std::string& program = options.argv.front();
    std::string executable = program;
    if (program.find('/') == std::string::npos) {
        std::string path;
        if (options.env) {
            auto found = options.env->find("PATH");
            path = found != options.env->end() ? found->second : DEFAULT_SEARCH_PATH;
        } else {
            const char* inherited = std::getenv("PATH");
            path = inherited != nullptr ? inherited : DEFAULT_SEARCH_PATH;
        }
        std::optional<std::string> found = search_path(program, path);
        if (!found) {
            raise_os_error(ENOENT, program);
        }
        executable = *found;
    }

    // A bad working directory is reported with its own name, as Popen does.
    if (options.cwd) {
        refuse_null_byte(*options.cwd);
        struct stat info {};
        if (::stat(options.cwd->c_str(), &info) != 0) {
            raise_os_error(errno, *options.cwd);
        }
        if (!S_ISDIR(info.st_mode)) {
            raise_os_error(ENOTDIR, *options.cwd);
        }
    }

    std::optional<Pipe> stdin_pipe;
    std::optional<Pipe> stdout_pipe;
    std::optional<Pipe> stderr_pipe;
    Fd dev_null;
    if (options.stdin_data) {
        stdin_pipe = make_pipe();
    } else {
        dev_null = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!dev_null.valid()) {
            raise_os_error(errno, "/dev/null");
        }
    }
    if (options.capture_stdout) {
        stdout_pipe = make_pipe();
    }
    if (options.capture_stderr) {
        stderr_pipe = make_pipe();
    }

    std::vector<char*> argv;
    for (const std::string& argument : options.argv) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.env) {
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
    }
    ExecFailure failure;
    const ExecPlan plan{
        .executable = executable.c_str(),
        .argv = argv.data(),
        .envp = options.env ? envp.data() : environ,
        .stdin_fd = stdin_pipe ? stdin_pipe->read_end.get() : dev_null.get(),
        .stdout_fd = stdout_pipe ? stdout_pipe->write_end.get() : -1,
        .stderr_fd = stderr_pipe ? stderr_pipe->write_end.get() : -1,
        .cwd = options.cwd ? options.cwd->c_str() : nullptr,
        .failure = &failure,
        .parent = ::getpid(),
    };
    stop_children_on_fatal_signals();

    const pid_t pid = start_child(plan);
    const int spawn_error = errno;
    if (pid < 0) {
        raise_os_error(spawn_error, program);
    }
    if (failure.tag != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        raise_os_error(failure.error_number, failure.tag == 'c' ? *options.cwd : program);
    }
    track_group(pid);
    State& state = *state_;
    state.pid = pid;
#ifdef SYS_pidfd_open
    state.ended_fd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif

    // The child's ends belong to the child now.
    if (stdin_pipe) {
        stdin_pipe->read_end.reset();
    }
    if (stdout_pipe) {
        stdout_pipe->write_end.reset();
        state.stdout_fd = std::move(stdout_pipe->read_end);
    }
    if (stderr_pipe) {
        stderr_pipe->write_end.reset();
    }

    // From here on a failure leaves a running child: ~State kills and reaps it.
    Pipe cancel = make_pipe();
    state.cancel_read = std::move(cancel.read_end);
    state.cancel_write = std::move(cancel.write_end);
    if (stdin_pipe) {
        if (options.stdin_data->empty()) {
            stdin_pipe->write_end.reset();
        } else {
            int flags = ::fcntl(stdin_pipe->write_end.get(), F_GETFL);
            ::fcntl(stdin_pipe->write_end.get(), F_SETFL, flags | O_NONBLOCK);
            // A prompt usually fits in the pipe: written here, it needs no thread of its own.
            const std::string& data = *options.stdin_data;
            const std::size_t written = write_what_fits(stdin_pipe->write_end.get(), data);
            if (written == data.size()) {
                stdin_pipe->write_end.reset();
            } else {
                state.stdin_thread = std::thread(feed_stdin, std::move(stdin_pipe->write_end),
                                                 data.substr(written), state.cancel_read.get());
            }
        }
    }
    if (stderr_pipe) {
        state.stderr_captured = true;
        state.stderr_thread = std::thread(drain_stderr, std::move(stderr_pipe->read_end),
                                          &state.stderr_data, state.cancel_read.get());
    }
}

ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const {
    return state_->pid;
}

bool ChildProcess::read_line(std::string& line) {
    State& state = *state_;
    std::string& pending = state.stdout_buffer;
    std::size_t scanned = state.stdout_start;
    while (true) {
        std::size_t newline = pending.find('\n', scanned);
        // Checked whether or not the line's end has come: a read may bring the last bytes of a
        // line over the bound together with its end.
        const std::size_t length =
            (newline == std::string::npos ? pending.size() : newline) - state.stdout_start;
        if (length > MAX_LINE_BYTES) {
            throw RuntimeError("a line of the child's output is longer than " +
                               std::to_string(MAX_LINE_BYTES >> 20) + " MiB");
        }
        if (newline != std::string::npos) {
            line.assign(pending, state.stdout_start, newline - state.stdout_start);
            state.stdout_start = newline + 1;
            return true;
        }
        pending.erase(0, state.stdout_start);
        state.stdout_start = 0;
        scanned = pending.size();
        if (state.stdout_eof || !state.stdout_fd.valid()) {
            state.stdout_eof = true;
            if (pending.empty()) {
                line.clear();
                return false;
            }
            line = std::move(pending);
            pending.clear();
            return true;
        }
        if (!state.wait_for_output()) {
            // The child ended and something it left behind still holds the pipe: stop it, and
            // take what has come as the end of the output.
            state.signal_group(SIGKILL);
            state.stdout_eof = true;
            state.stdout_fd.reset();
            continue;
        }
        char buffer[READ_CHUNK];
        ssize_t count = ::read(state.stdout_fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            raise_os_error(errno);
        }
        if (count == 0) {
            state.stdout_eof = true;
            state.stdout_fd.reset();
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
    }
}

std::string ChildProcess::read_all_stdout() {
    State& state = *state_;
    state.stdout_buffer.erase(0, state.stdout_start);
    state.stdout_start = 0;
    std::string text = std::move(state.stdout_buffer);
    state.stdout_buffer.clear();
    if (state.stdout_eof || !state.stdout_fd.valid()) {
        state.stdout_eof = true;
        return text;
    }
    char buffer[READ_CHUNK];
    while (true) {
        ssize_t count = ::read(state.stdout_fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            raise_os_error(errno);
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    state.stdout_eof = true;
    state.stdout_fd.reset();
    return text;
}

int ChildProcess::wait() {
    return state_->wait();
}

std::optional<int> ChildProcess::poll() {
    State& state = *state_;
    std::lock_guard lock(state.status_mutex);
    state.reap_locked(WNOHANG);
    if (state.reaped) {
        return state.returncode;
    }
    return std::nullopt;
}

void ChildProcess::kill(int signal_number) {
    State& state = *state_;
    std::lock_guard lock(state.status_mutex);
    if (!state.reaped) {
        ::kill(state.pid, signal_number);
    }
}

int ChildProcess::stop() {
    State& state = *state_;
    state.signal_group(SIGTERM);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(STOP_GRACE_MILLISECONDS);
    while (!state.ended_unreaped() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever of the group is left (the child, or tools it started that ignore SIGTERM).
    state.signal_group(SIGKILL);
    return state.wait();
}

std::string ChildProcess::stderr_text() {
    State& state = *state_;
    std::lock_guard lock(state.stderr_mutex);
    if (state.stderr_thread.joinable()) {
        state.stderr_thread.join();
    }
    return state.stderr_captured ? state.stderr_data : std::string();
}

RunResult run(const SpawnOptions& options) {
    ChildProcess child(options);
    RunResult result;
    result.stdout_text = child.read_all_stdout();
    result.stderr_text = child.stderr_text();
    result.returncode = child.wait();
    return result;
}

std::optional<std::string> which(const std::string& program) {
    const char* path = std::getenv("PATH");
    return search_path(program, path != nullptr ? path : DEFAULT_SEARCH_PATH);
}

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

}  // namespace quillmere::support
