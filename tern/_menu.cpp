/*
 * Draws a menu in place and repaints it as single key presses move the highlight. select_from_menu
 * checks its arguments, saves the terminal's attributes and switches to raw mode, then hands
 * control to a Menu. Its run_keys loop reads one byte at a time, and each move changes the current
 * index and redraws over the previous frame. A choice, a cancellation or an exception all come
 * back to select_from_menu, which restores the saved attributes before it returns or rethrows.
 */
#include "tern/_menu.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string_view>

#include "support/errors.hpp"
#include "tern/_pty.hpp"

namespace quillmere::tern::_menu {

namespace {

using _pty::make_raw;

constexpr int INPUT_FD = STDIN_FILENO;
constexpr int OUTPUT_FD = STDOUT_FILENO;
// How long a lone Escape waits for the rest of a cursor-key sequence.
constexpr std::chrono::milliseconds ESCAPE_WAIT{50};

// A write may accept only part of the text, so the loop drops what was taken and sends the rest.
void write_all(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(OUTPUT_FD, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            support::raise_os_error(errno);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void set_attributes(int when, const termios& mode) {
    int result;
    do {
        result = ::tcsetattr(INPUT_FD, when, &mode);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        support::raise_os_error(errno);
    }
}

// Up to `size` bytes; 0 at the end of input.
std::size_t read_some(char* buffer, std::size_t size) {
    while (true) {
        const ssize_t got = ::read(INPUT_FD, buffer, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            support::raise_os_error(errno);
        }
    }
}

// Whether input arrives within `wait`.
bool readable_within(std::chrono::milliseconds wait) {
    // Fixed once, so a poll cut short by a signal resumes with the time left instead of a fresh
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched = {INPUT_FD, POLLIN, 0};
        // Clamped at 0 because a negative timeout would make poll wait without limit.
        const int ready =
            ::poll(&watched, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready >= 0) {
            return ready > 0;
        }
        if (errno != EINTR) {
            support::raise_os_error(errno);
        }
    }
}

// Keeps references to the title and options, so both must outlive it; the list must not be empty
// and the index must lie within it.
class Menu {
public:
    Menu(const std::string& title, const std::vector<std::string>& options, std::size_t current)
        : title_(title), options_(options), current_(current) {}

    // Each frame ends on the last option's line, so with 3 options a redraw climbs 3 lines to
    // reach the title. That count holds while the title and each option fill one terminal row.
    void render(bool first) {
        std::string out;
        if (!first) {
            // From the last option line back up to the title line.
            out += "\x1b[" + std::to_string(options_.size()) + "A";
        }
        out += "\r\x1b[2K" + title_;
        for (std::size_t i = 0; i < options_.size(); ++i) {
            const bool highlighted = i == current_;
            std::string line =
                std::string(" ") + (highlighted ? "\u276F" : " ") + " " + options_[i];
            if (highlighted) {
                line = "\x1b[36m" + line + "\x1b[0m";
            }
            // Raw mode turns output processing off, so a newline only moves down and the carriage
            // return must bring the cursor to the first column.
            out += "\n\r\x1b[2K" + line;
        }
        write_all(out);
    }

    void move(bool up) {
        const std::size_t n = options_.size();
        // Adding n before subtracting keeps the unsigned index from wrapping below zero: with 3
        // options, up from 0 gives (0 + 3 - 1) % 3 = 2, and down from 2 gives 0.
        current_ = up ? (current_ + n - 1) % n : (current_ + 1) % n;
        render(false);
    }

    std::optional<std::size_t> run_keys() {
        while (true) {
            char key = 0;
            if (read_some(&key, 1) == 0) {
                return std::nullopt;
            }
            switch (key) {
                case '\r':
                case '\n':
                    return current_;
                // Raw mode disables signal keys, so Ctrl-C arrives as this byte; throwing lets the
                // caller restore the terminal first.
                case '\x03':
                    throw support::KeyboardInterrupt();
                case 'q':
                case 'Q':
                    return std::nullopt;
                case '\x1b': {
                    if (!readable_within(ESCAPE_WAIT)) {
                        return std::nullopt;  // Escape alone cancels
                    }
                    char sequence[2] = {0, 0};
                    const std::size_t got = read_some(sequence, sizeof sequence);
                    const std::string_view rest(sequence, got);
                    // The Escape byte is already consumed, so an up arrow leaves "[A" here; any
                    // other pair is dropped.
                    if (rest == "[A") {
                        move(true);
                    } else if (rest == "[B") {
                        move(false);
                    }
                    break;
                }
                case 'k':
                    move(true);
                    break;
                case 'j':
                    move(false);
                    break;
                default:
                    break;
            }
        }
    }

private:
    const std::string& title_;
    const std::vector<std::string>& options_;
    std::size_t current_;
};

}  // namespace

std::optional<std::size_t> select_from_menu(const std::string& title,
                                            const std::vector<std::string>& options,
                                            const MenuOptions& menu) {
    if (options.empty()) {
        throw support::ValueError("select_from_menu requires at least one option");
    }
    if (::isatty(INPUT_FD) == 0 || ::isatty(OUTPUT_FD) == 0) {
        throw support::RuntimeError("select_from_menu requires an interactive terminal (tty).");
    }
    // Relies on the empty check above, since size() - 1 would wrap. With 3 options, a default of
    // -4 starts at 0 and 9 starts at 2.
    const auto last = static_cast<std::int64_t>(options.size() - 1);
    const auto start =
        static_cast<std::size_t>(std::clamp<std::int64_t>(menu.default_index, 0, last));

    termios saved{};
    if (::tcgetattr(INPUT_FD, &saved) < 0) {
        support::raise_os_error(errno);
    }
    // What the caller printed before comes first on the screen.
    std::cout.flush();
    // Both stream buffers are emptied because the menu writes straight to the descriptor.
    std::fflush(stdout);

    std::optional<std::size_t> result;
    std::exception_ptr failure;
    try {
        termios raw = saved;
        make_raw(raw);
        // TCSAFLUSH also discards unread input, so keys typed before the menu appeared cannot
        // choose an option.
        set_attributes(TCSAFLUSH, raw);
        Menu state(title, options, start);
        state.render(true);
        result = state.run_keys();
    } catch (...) {
        // Held rather than propagated, so the terminal is restored before the caller sees the
        // error.
        failure = std::current_exception();
    }
    // A failure here takes the place of one under way.
    set_attributes(TCSADRAIN, saved);
    write_all("\n");
    if (failure) {
        std::rethrow_exception(failure);
    }
    return result;
}

}  // namespace quillmere::tern::_menu
