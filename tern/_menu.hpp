// A selection menu in the user's terminal: a title and a list of options, a highlight moved with
// the arrow keys or k and j, Enter to choose, q or Escape to cancel. Reads single key presses from
// standard input in raw mode and draws on standard output; the terminal is put back as it was on
// every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::tern::_menu {

struct MenuOptions {
    // The option highlighted at the start, clamped into the list.
    std::int64_t default_index = 0;
};

// The 0-based index of the chosen option, or none when the user cancelled or the input ended.
// Raises ValueError "select_from_menu requires at least one option" for an empty list, then
// RuntimeError "select_from_menu requires an interactive terminal (tty)." when standard input or
// output is not a terminal (both before the terminal is touched), KeyboardInterrupt on Ctrl-C,
// OSError when reading keys or drawing fails.
std::optional<std::size_t> select_from_menu(const std::string& title,
                                            const std::vector<std::string>& options,
                                            const MenuOptions& menu = {});

}  // namespace quillmere::tern::_menu
