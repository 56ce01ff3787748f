// Runs an agent program's own full-screen interface on a new pseudo-terminal bridged to the
// user's terminal, keeping the tail of what the program wrote. Every provider's interactive mode
// hands its whole run to drive_interactive_pty.
//
// Signals while a run lasts (one run per process at a time):
// - SIGWINCH: the user's terminal changed size. The handler only wakes the bridge loop through a
//   pipe; the loop copies the new size from standard output to the program's terminal and sends
//   SIGWINCH to the program.
// - SIGINT: with the user's terminal raw, the interrupt key reaches the program as a byte, so a
//   SIGINT can only come from another process (kill, a supervisor). It is the run's interrupt: the
//   loop wakes, sends SIGTERM to the program, reaps it, restores the terminal and both previous
//   handlers, calls on_exit and then throws support::KeyboardInterrupt.
// Both handlers wake the loop from whichever thread receives the signal, so the caller needs no
// particular thread; standard input and output must be the user's terminal.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.hpp"
#include "tern/models.hpp"

namespace quillmere::tern::_pty {

struct DriveOptions {
    // Set over the inherited environment of the program; empty leaves it as inherited.
    std::map<std::string, std::string> env = {};
    // The program's working directory; none or empty: the caller's.
    std::optional<std::string> cwd = std::nullopt;
    // Keep only the last capture_bytes bytes of the output; 0 or less keeps all of it.
    std::int64_t capture_bytes = 0;
    // Runs after the terminal has been restored, on success and on failure once the program
    // has started (providers delete their temporary configuration file here).
    std::function<void()> on_exit = nullptr;
};

// Runs cmd (cmd[0] looked up on PATH when it has no '/') on a new pseudo-terminal sized as the
// user's, mirrors it to standard input/output in raw mode until the program's side closes, and
// returns its exit code (minus the signal number when a signal ended it) with the captured output
// decoded as UTF-8 (invalid sequences become U+FFFD).
// A program that cannot be started ends with status 127 (not found) or 126 (any other set-up
// failure) after writing one line about it to its terminal; the call then returns normally.
// When standard input ends, the program's output is still drained until the program exits.
// Raises OSError when standard output is not a terminal (nothing is started then),
// KeyboardInterrupt on SIGINT, OSError for a failing read of standard input or write to either
// side; RuntimeError "drive_interactive_pty: another interactive run is in progress" when called
// while a run is under way.
models::InteractiveResult drive_interactive_pty(const std::vector<std::string>& cmd,
                                                const DriveOptions& options = {});

// Sets the conventional full raw mode in `mode`: no input or output processing, 8-bit characters,
// no echo, no line editing, no signal keys, a read returns as soon as one byte is there.
void make_raw(termios& mode);

namespace detail {

// The last `limit` bytes of everything appended (all of it when limit is 0), in a ring that is
// written in place once full, so keeping a large tail of a long output costs one copy per byte.
class CaptureBuffer {
public:
    explicit CaptureBuffer(std::size_t limit) : limit_(limit) {}
    void append(std::string_view chunk);
    // The kept bytes, oldest first.
    std::string contents() const;

private:
    std::size_t limit_;
    std::string data_;
    std::size_t start_ = 0;  // the oldest byte once the ring is full
};

using support::decode_utf8_replace;

// After SIGTERM, how long an interrupted run waits for the program before it sends SIGKILL.
inline constexpr int TERMINATE_GRACE_MS = 3000;

}  // namespace detail

}  // namespace quillmere::tern::_pty
