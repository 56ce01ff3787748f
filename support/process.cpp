#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "support/errors.hpp"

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

void check_no_null(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        throw ValueError("embedded null byte");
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

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;

    SpawnSetup() {
        if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
            raise_os_error(error);
        }
        actions_ready = true;
        if (int error = posix_spawnattr_init(&attributes); error != 0) {
            raise_os_error(error);
        }
        attributes_ready = true;
    }
    ~SpawnSetup() {
        if (actions_ready) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attributes_ready) {
            posix_spawnattr_destroy(&attributes);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check(int error) {
    if (error != 0) {
        raise_os_error(error);
    }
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
                    ::kill(pid, SIGKILL);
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
        check_no_null(argument);
    }
    ignore_sigpipe();

    std::vector<std::string> environment;
    if (options.env) {
        for (const auto& [name, value] : *options.env) {
            check_no_null(name);
            check_no_null(value);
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
        check_no_null(*options.cwd);
        struct stat info {};
        if (::stat(options.cwd->c_str(), &info) != 0) {
            raise_os_error(errno, *options.cwd);
        }
        if (!S_ISDIR(info.st_mode)) {
            raise_os_error(ENOTDIR, *options.cwd);
        }
    }

    SpawnSetup setup;
    std::optional<Pipe> stdin_pipe;
    std::optional<Pipe> stdout_pipe;
    std::optional<Pipe> stderr_pipe;
    if (options.stdin_data) {
        stdin_pipe = make_pipe();
        check(posix_spawn_file_actions_adddup2(&setup.actions, stdin_pipe->read_end.get(),
                                               STDIN_FILENO));
    } else {
        check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                               0));
    }
    if (options.capture_stdout) {
        stdout_pipe = make_pipe();
        check(posix_spawn_file_actions_adddup2(&setup.actions, stdout_pipe->write_end.get(),
                                               STDOUT_FILENO));
    }
    if (options.capture_stderr) {
        stderr_pipe = make_pipe();
        check(posix_spawn_file_actions_adddup2(&setup.actions, stderr_pipe->write_end.get(),
                                               STDERR_FILENO));
    }
    if (options.cwd) {
        check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str()));
    }
    // Descriptors that other code opened without close-on-exec stay out of the child too.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));

    // Ignored signals stay ignored across exec: give the child SIGPIPE back, and an empty mask.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults));
    check(posix_spawnattr_setsigmask(&setup.attributes, &empty_mask));
    check(posix_spawnattr_setflags(&setup.attributes,
                                   POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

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

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes,
                              argv.data(), options.env ? envp.data() : environ);
    if (error != 0) {
        raise_os_error(error, program);
    }
    State& state = *state_;
    state.pid = pid;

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
            state.stdin_thread = std::thread(feed_stdin, std::move(stdin_pipe->write_end),
                                             *options.stdin_data, state.cancel_read.get());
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
