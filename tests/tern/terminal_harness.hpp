// A pseudo-terminal standing in for the user's terminal. The code under test runs in a forked
// child whose standard input and output (and controlling terminal) are the slave side; the test
// reads what the child draws and types on the master side. Every wait is a read until a pattern
// appears, bounded by a generous deadline, so the tests hold under load and sanitizers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmere::test {

inline constexpr std::chrono::seconds TERMINAL_DEADLINE{60};

inline void write_fully(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

inline bool same_attributes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

class TerminalChild {
public:
    using Clock = std::chrono::steady_clock;

    // Runs `body` in the child; the text it returns comes back from finish().
    explicit TerminalChild(const std::function<std::string()>& body, unsigned short rows = 24,
                           unsigned short columns = 80)
        : deadline_(Clock::now() + TERMINAL_DEADLINE) {
        struct winsize size {};
        size.ws_row = rows;
        size.ws_col = columns;
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, &size) < 0) {
            throw std::runtime_error("openpty failed");
        }
        ::tcgetattr(slave, &initial_attributes_);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) < 0) {
            throw std::runtime_error("pipe2 failed");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            ::close(master_);
            ::close(report[0]);
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, STDIN_FILENO);
            ::dup2(slave, STDOUT_FILENO);
            if (slave > STDERR_FILENO) {
                ::close(slave);
            }
            std::string text;
            try {
                text = body();
            } catch (const std::exception& error) {
                text = std::string("uncaught: ") + error.what();
            } catch (...) {
                text = "uncaught";
            }
            write_fully(report[1], text);
            ::_exit(0);
        }
        ::close(slave);
        ::close(report[1]);
        report_fd_ = report[0];
    }

    ~TerminalChild() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
        if (report_fd_ >= 0) {
            ::close(report_fd_);
        }
    }

    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& screen() const { return screen_; }
    const termios& initial_attributes() const { return initial_attributes_; }

    void type(std::string_view keys) { write_fully(master_, keys); }
    void resize(unsigned short rows, unsigned short columns) {
        struct winsize size {};
        size.ws_row = rows;
        size.ws_col = columns;
        ::ioctl(master_, TIOCSWINSZ, &size);
    }
    // Puts the terminal into the given mode behind the child's back (e.g. line mode, so that
    // Ctrl-D ends its input).
    void set_attributes(const termios& mode) { ::tcsetattr(master_, TCSANOW, &mode); }

    // Reads until `pattern` shows up after the previous match; false at the deadline or when
    // the terminal has closed without it.
    bool wait_for(std::string_view pattern) {
        while (true) {
            const std::size_t found = screen_.find(pattern, cursor_);
            if (found != std::string::npos) {
                cursor_ = found + pattern.size();
                return true;
            }
            if (!read_more()) {
                ADD_FAILURE() << "never saw " << ::testing::PrintToString(std::string(pattern))
                              << " on the terminal; it shows " << ::testing::PrintToString(screen_);
                return false;
            }
        }
    }

    // Waits for something new from the child; false at the deadline or when nothing more can
    // come.
    bool read_more() {
        while (master_open_ || report_open_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now())
                    .count();
            if (left <= 0) {
                return false;
            }
            pollfd watched[2] = {{master_open_ ? master_ : -1, POLLIN, 0},
                                 {report_open_ ? report_fd_ : -1, POLLIN, 0}};
            if (::poll(watched, 2, static_cast<int>(left)) <= 0) {
                continue;
            }
            bool progress = false;
            char buffer[65536];
            if (watched[0].revents != 0) {
                const ssize_t got = ::read(master_, buffer, sizeof buffer);
                if (got > 0) {
                    screen_.append(buffer, static_cast<std::size_t>(got));
                    progress = true;
                } else if (got == 0 || errno != EINTR) {
                    master_open_ = false;  // EIO: every holder of the slave has closed it
                }
            }
            if (watched[1].revents != 0) {
                const ssize_t got = ::read(report_fd_, buffer, sizeof buffer);
                if (got > 0) {
                    report_.append(buffer, static_cast<std::size_t>(got));
                    progress = true;
                } else if (got == 0 || errno != EINTR) {
                    report_open_ = false;
                }
            }
            if (progress) {
                return true;
            }
        }
        return false;
    }

    // Drains the terminal until the child has ended, and returns what its body returned.
    std::string finish() {
        while (read_more()) {
        }
        if (master_open_ || report_open_) {
            ADD_FAILURE() << "the child did not finish in time; the terminal shows "
                          << ::testing::PrintToString(screen_);
            return report_;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        return report_;
    }

    // finish(), with the child's report read as the JSON object its body wrote.
    nlohmann::ordered_json finish_json() {
        const std::string text = finish();
        try {
            return nlohmann::ordered_json::parse(text);
        } catch (const std::exception&) {
            ADD_FAILURE() << "the child reported " << text;
            return nlohmann::ordered_json::object();
        }
    }

private:
    int master_ = -1;
    int report_fd_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool master_open_ = true;
    bool report_open_ = true;
    termios initial_attributes_{};
    std::string screen_;
    std::string report_;
    std::size_t cursor_ = 0;
    Clock::time_point deadline_;
};

}  // namespace quillmere::test
