#include "tern/_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <utility>

#include "support/errors.hpp"

extern char** environ;

namespace quillmere::tern::_pty {

namespace detail {

void CaptureBuffer::append(std::string_view chunk) {
    if (limit_ == 0) {
        data_.append(chunk);
        return;
    }
    if (chunk.size() >= limit_) {
        data_.assign(chunk.substr(chunk.size() - limit_));
        start_ = 0;
        return;
    }
    if (data_.size() < limit_) {
        const std::size_t taken = std::min(limit_ - data_.size(), chunk.size());
        data_.append(chunk.substr(0, taken));
        chunk.remove_prefix(taken);
    }
    // The ring is full: the chunk overwrites the oldest bytes, wrapping at most once because it
    // is shorter than the ring.
    const std::size_t to_end = std::min(chunk.size(), limit_ - start_);
    std::memcpy(data_.data() + start_, chunk.data(), to_end);
    std::memcpy(data_.data(), chunk.data() + to_end, chunk.size() - to_end);
    start_ = (start_ + chunk.size()) % limit_;
}

std::string CaptureBuffer::contents() const {
    std::string out;
    out.reserve(data_.size());
    out.append(data_, start_, std::string::npos);
    out.append(data_, 0, start_);
    return out;
}

}  // namespace detail

// The conventional full raw mode: no input or output processing, 8-bit characters, no echo,
// no line editing, no signal keys, a read returns as soon as one byte is there.
void make_raw(termios& mode) {
    mode.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                      IXON | IXANY | IXOFF);
    mode.c_oflag &= ~OPOST;
    mode.c_cflag &= ~(PARENB | CSIZE);
    mode.c_cflag |= CS8;
    mode.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | IEXTEN | ISIG | NOFLSH | TOSTOP);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
}

namespace {

// What the signal handlers share with the run. One run at a time holds them (run_active).
std::atomic<bool> run_active{false};
std::atomic<int> wake_write_fd{-1};
std::atomic<bool> winch_pending{false};
std::atomic<bool> interrupt_pending{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void wake_on_signal(int signal_number) {
    const int saved_errno = errno;
    (signal_number == SIGWINCH ? winch_pending : interrupt_pending).store(true);
    const int fd = wake_write_fd.load();
    if (fd >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

std::exception_ptr os_error_ptr(int error_number) {
    try {
        support::raise_os_error(error_number);
    } catch (...) {
        return std::current_exception();
    }
}

void close_quietly(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void copy_winsize(int from_fd, int to_fd) {
    struct winsize size {};
    if (::ioctl(from_fd, TIOCGWINSZ, &size) < 0) {
        support::raise_os_error(errno);
    }
    if (::ioctl(to_fd, TIOCSWINSZ, &size) < 0) {
        support::raise_os_error(errno);
    }
}

// Waiting for output to drain can be cut short by a window-size signal; the request still has
// to take effect.
int set_attributes(int fd, int when, const termios& mode) {
    int result;
    do {
        result = ::tcsetattr(fd, when, &mode);
    } while (result < 0 && errno == EINTR);
    return result;
}

int open_exit_fd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

int exit_code_of(int status) {
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

// Everything the child needs, built before fork: after fork only async-signal-safe calls are
// allowed, so the child must not allocate.
struct ExecPlan {
    std::vector<std::string> argv_storage;
    std::vector<char*> argv;
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    std::vector<std::string> candidates;  // tried in order, as a PATH search does
    std::string cwd;
    std::string setup_error;  // the child reports this instead of starting the program
};

ExecPlan plan_exec(const std::vector<std::string>& cmd,
                   const std::map<std::string, std::string>& env, const std::string& cwd) {
    ExecPlan plan;
    plan.cwd = cwd;
    plan.argv_storage = cmd;
    for (const std::string& argument : cmd) {
        if (argument.find('\0') != std::string::npos) {
            plan.setup_error = "argument contains a null byte";
        }
    }
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        plan.env_storage.emplace_back(*entry);
    }
    for (const auto& [name, value] : env) {
        if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
            value.find('\0') != std::string::npos) {
            plan.setup_error = "illegal environment variable name or value";
            continue;
        }
        const std::string prefix = name + "=";
        std::erase_if(plan.env_storage,
                      [&](const std::string& entry) { return entry.starts_with(prefix); });
        plan.env_storage.push_back(prefix + value);
    }
    if (cmd.empty()) {
        plan.setup_error = "empty command";
    } else if (cmd[0].find('/') != std::string::npos) {
        plan.candidates.push_back(cmd[0]);
    } else {
        // The search path of the program's own environment, as execvp would use it.
        std::string search_path = "/bin:/usr/bin";
        for (const std::string& entry : plan.env_storage) {
            if (entry.starts_with("PATH=")) {
                search_path = entry.substr(5);
            }
        }
        std::size_t begin = 0;
        while (true) {
            const std::size_t end = search_path.find(':', begin);
            const std::string folder = search_path.substr(begin, end - begin);
            plan.candidates.push_back(folder.empty() ? cmd[0] : folder + "/" + cmd[0]);
            if (end == std::string::npos) {
                break;
            }
            begin = end + 1;
        }
    }
    for (std::string& argument : plan.argv_storage) {
        plan.argv.push_back(argument.data());
    }
    plan.argv.push_back(nullptr);
    for (std::string& entry : plan.env_storage) {
        plan.envp.push_back(entry.data());
    }
    plan.envp.push_back(nullptr);
    return plan;
}

void write_text(int fd, const char* text) {
    std::size_t length = std::strlen(text);
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// One line on the program's terminal, then the end; never returns into the caller's code and
// runs none of its exit hooks.
[[noreturn]] void child_fail(const char* what, const char* subject, int error_number, int status) {
    write_text(STDERR_FILENO, "quillmere: ");
    write_text(STDERR_FILENO, what);
    if (subject != nullptr) {
        write_text(STDERR_FILENO, " ");
        write_text(STDERR_FILENO, subject);
    }
    if (error_number != 0) {
        const char* description = ::strerrordesc_np(error_number);
        write_text(STDERR_FILENO, ": ");
        write_text(STDERR_FILENO, description != nullptr ? description : "Unknown error");
    }
    write_text(STDERR_FILENO, "\n");
    ::_exit(status);
}

[[noreturn]] void run_child(const ExecPlan& plan, int master, int slave) {
    ::close(master);
    if (::setsid() < 0) {
        child_fail("cannot start a new session", nullptr, errno, 126);
    }
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) {
        child_fail("cannot take the pseudo-terminal as controlling terminal", nullptr, errno, 126);
    }
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::dup2(slave, fd) < 0) {
            child_fail("cannot attach the pseudo-terminal", nullptr, errno, 126);
        }
    }
    if (slave > STDERR_FILENO) {
        ::close(slave);
    }
    // The host ignores SIGPIPE for its own pipes and may block signals on this thread; the
    // program starts with the ordinary defaults.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);

    if (!plan.setup_error.empty()) {
        child_fail(plan.setup_error.c_str(), nullptr, 0, 126);
    }
    if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) < 0) {
        child_fail("cannot change directory to", plan.cwd.c_str(), errno, 126);
    }
    // Like a PATH search: a missing entry moves on; any other failure is what gets reported.
    int reported_error = 0;
    int last_error = ENOENT;
    for (const std::string& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
        last_error = errno;
        if (reported_error == 0 && last_error != ENOENT && last_error != ENOTDIR) {
            reported_error = last_error;
        }
    }
    const int error_number = reported_error != 0 ? reported_error : last_error;
    child_fail("cannot run", plan.argv_storage[0].c_str(), error_number,
               error_number == ENOENT ? 127 : 126);
}

// The handlers of the run; the previous ones come back in restore().
class SignalHandlers {
public:
    void install(int wake_fd) {
        winch_pending.store(false);
        interrupt_pending.store(false);
        wake_write_fd.store(wake_fd);
        struct sigaction action {};
        action.sa_handler = wake_on_signal;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a blocked write is cut short so that an interrupt is served at once.
        action.sa_flags = 0;
        if (::sigaction(SIGWINCH, &action, &previous_winch_) < 0) {
            support::raise_os_error(errno);
        }
        winch_installed_ = true;
        if (::sigaction(SIGINT, &action, &previous_interrupt_) < 0) {
            support::raise_os_error(errno);
        }
        interrupt_installed_ = true;
    }

    void restore() {
        if (winch_installed_) {
            ::sigaction(SIGWINCH, &previous_winch_, nullptr);
            winch_installed_ = false;
        }
        if (interrupt_installed_) {
            ::sigaction(SIGINT, &previous_interrupt_, nullptr);
            interrupt_installed_ = false;
        }
        wake_write_fd.store(-1);
    }

private:
    struct sigaction previous_winch_ {};
    struct sigaction previous_interrupt_ {};
    bool winch_installed_ = false;
    bool interrupt_installed_ = false;
};

using Clock = std::chrono::steady_clock;

// One run's descriptors and child, and the bridge between them.
class Run {
public:
    Run(int master, pid_t pid, int wake_read_fd)
        : master_(master), pid_(pid), wake_read_fd_(wake_read_fd), exit_fd_(open_exit_fd(pid)) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() { close_quietly(exit_fd_); }

    // Step 9: copies both ways until the program's side closes; after the user's input ends,
    // keeps draining the program's output until the program has exited.
    void bridge(detail::CaptureBuffer& capture) {
        char buffer[4096];
        bool input_open = true;
        while (true) {
            serve_signals();
            pollfd watched[3] = {{master_, POLLIN, 0}, {wake_read_fd_, POLLIN, 0}, {-1, 0, 0}};
            if (input_open) {
                watched[2] = {STDIN_FILENO, POLLIN, 0};
            } else if (exit_fd_ >= 0) {
                watched[2] = {exit_fd_, POLLIN, 0};
            }
            const int ready = ::poll(watched, 3, 100);
            if (ready < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                support::raise_os_error(errno);
            }
            if (watched[1].revents != 0) {
                drain_wake_pipe();
            }
            if (watched[0].revents != 0 && !copy_output(buffer, sizeof buffer, capture)) {
                return;
            }
            if (input_open && watched[2].revents != 0) {
                const ssize_t got = read_retrying(STDIN_FILENO, buffer, sizeof buffer);
                if (got < 0) {
                    support::raise_os_error(errno);
                }
                if (got == 0) {
                    input_open = false;
                } else {
                    write_all(master_, buffer, static_cast<std::size_t>(got));
                }
            }
            if (!input_open && try_reap()) {
                drain_after_exit(buffer, sizeof buffer, capture);
                return;
            }
        }
    }

    // Step 10: the exit code, serving window-size changes and interrupts while waiting.
    int wait_for_exit() {
        while (!try_reap()) {
            serve_signals();
            pollfd watched[2] = {{wake_read_fd_, POLLIN, 0}, {exit_fd_, POLLIN, 0}};
            if (::poll(watched, exit_fd_ >= 0 ? 2 : 1, exit_fd_ >= 0 ? -1 : 10) > 0 &&
                watched[0].revents != 0) {
                drain_wake_pipe();
            }
        }
        return exit_code_of(status_);
    }

    // Step 11: SIGTERM and reap; a program that ignores SIGTERM gets SIGKILL after a grace period.
    void terminate() noexcept {
        if (reaped_) {
            return;
        }
        ::kill(pid_, SIGTERM);
        if (!reap_within(detail::TERMINATE_GRACE_MS)) {
            ::kill(pid_, SIGKILL);
            reap_within(-1);
        }
    }

private:
    void serve_signals() {
        if (interrupt_pending.exchange(false)) {
            throw support::KeyboardInterrupt();
        }
        if (winch_pending.exchange(false)) {
            copy_winsize(STDOUT_FILENO, master_);
            if (!reaped_) {
                ::kill(pid_, SIGWINCH);
            }
        }
    }

    // What the program wrote just before it ended may still be on its way through the terminal:
    // read on until its side closes, or until it stays quiet for a tick (a process the program
    // left behind may hold the terminal open).
    void drain_after_exit(char* buffer, std::size_t size, detail::CaptureBuffer& capture) {
        while (true) {
            serve_signals();
            pollfd watched[2] = {{master_, POLLIN, 0}, {wake_read_fd_, POLLIN, 0}};
            const int ready = ::poll(watched, 2, 100);
            if (ready < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (ready <= 0) {
                return;
            }
            if (watched[1].revents != 0) {
                drain_wake_pipe();
            }
            if (watched[0].revents != 0 && !copy_output(buffer, size, capture)) {
                return;
            }
        }
    }

    void drain_wake_pipe() {
        char bytes[64];
        while (::read(wake_read_fd_, bytes, sizeof bytes) > 0) {
        }
    }

    ssize_t read_retrying(int fd, char* buffer, std::size_t size) {
        while (true) {
            const ssize_t got = ::read(fd, buffer, size);
            if (got >= 0 || errno != EINTR) {
                return got;
            }
            serve_signals();
        }
    }

    // A whole chunk reaches its side even when a signal cuts a write short.
    void write_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd, data, size);
            if (written < 0) {
                if (errno != EINTR) {
                    support::raise_os_error(errno);
                }
                serve_signals();
                continue;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }

    // One chunk from the program to the capture and the user's terminal; false at the end of
    // the program's side (an input/output error once every holder of the slave has closed it).
    bool copy_output(char* buffer, std::size_t size, detail::CaptureBuffer& capture) {
        const ssize_t got = read_retrying(master_, buffer, size);
        if (got <= 0) {
            return false;
        }
        capture.append(std::string_view(buffer, static_cast<std::size_t>(got)));
        write_all(STDOUT_FILENO, buffer, static_cast<std::size_t>(got));
        return true;
    }

    bool try_reap() {
        if (reaped_) {
            return true;
        }
        const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
        } else if (done < 0 && errno != EINTR) {
            support::raise_os_error(errno);
        }
        return reaped_;
    }

    // Waits up to timeout_ms (forever when negative); true once the child is reaped.
    bool reap_within(int timeout_ms) noexcept {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                reaped_ = true;  // reaped, or not ours to wait for any more
                return true;
            }
            int slice = exit_fd_ >= 0 ? -1 : 10;
            if (timeout_ms >= 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
                if (left <= 0) {
                    return false;
                }
                slice =
                    slice < 0 ? static_cast<int>(left) : std::min(slice, static_cast<int>(left));
            }
            pollfd watched = {exit_fd_, POLLIN, 0};
            ::poll(&watched, exit_fd_ >= 0 ? 1 : 0, slice);
        }
    }

    int master_;
    pid_t pid_;
    int wake_read_fd_;
    int exit_fd_;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace

models::InteractiveResult drive_interactive_pty(const std::vector<std::string>& cmd,
                                                const DriveOptions& options) {
    if (run_active.exchange(true)) {
        throw support::RuntimeError(
            "drive_interactive_pty: another interactive run is in progress");
    }
    struct ActiveRun {
        ~ActiveRun() { run_active.store(false); }
    } active_run;

    const std::size_t limit =
        options.capture_bytes > 0 ? static_cast<std::size_t>(options.capture_bytes) : 0;
    detail::CaptureBuffer capture(limit);
    const ExecPlan plan = plan_exec(cmd, options.env, options.cwd.value_or(""));

    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) {
        support::raise_os_error(errno);
    }
    // Children that other threads start meanwhile must not hold either side open.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    int wake[2] = {-1, -1};
    try {
        copy_winsize(STDOUT_FILENO, master);
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) < 0) {
            support::raise_os_error(errno);
        }
    } catch (...) {
        close_quietly(master);
        close_quietly(slave);
        throw;
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error_number = errno;
        close_quietly(master);
        close_quietly(slave);
        close_quietly(wake[0]);
        close_quietly(wake[1]);
        support::raise_os_error(error_number);
    }
    if (pid == 0) {
        run_child(plan, master, slave);
    }
    close_quietly(slave);

    std::exception_ptr failure;
    int exit_code = 0;
    SignalHandlers handlers;
    std::optional<termios> saved_attributes;
    {
        Run run(master, pid, wake[0]);
        try {
            handlers.install(wake[1]);
            termios attributes{};
            if (::tcgetattr(STDIN_FILENO, &attributes) < 0) {
                support::raise_os_error(errno);
            }
            saved_attributes = attributes;
            make_raw(attributes);
            if (set_attributes(STDIN_FILENO, TCSAFLUSH, attributes) < 0) {
                support::raise_os_error(errno);
            }
            run.bridge(capture);
            exit_code = run.wait_for_exit();
        } catch (...) {
            failure = std::current_exception();
            run.terminate();
        }
    }

    // Clean-up, in this order on every path. A failure to restore the terminal takes the place
    // of one under way and skips the exit hook; the handlers and descriptors are released all
    // the same, since a handler left behind would write into whatever reuses the pipe's number.
    std::exception_ptr cleanup_failure;
    if (saved_attributes && set_attributes(STDIN_FILENO, TCSAFLUSH, *saved_attributes) < 0) {
        cleanup_failure = os_error_ptr(errno);
    }
    handlers.restore();
    run_active.store(false);
    close_quietly(master);
    close_quietly(wake[0]);
    close_quietly(wake[1]);
    if (!cleanup_failure && options.on_exit) {
        try {
            options.on_exit();
        } catch (...) {
            cleanup_failure = std::current_exception();
        }
    }
    if (cleanup_failure) {
        std::rethrow_exception(cleanup_failure);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return models::InteractiveResult{.exit_code = exit_code,
                                     .output = detail::decode_utf8_replace(capture.contents())};
}

}  // namespace quillmere::tern::_pty
