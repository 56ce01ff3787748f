// What every subcommand of the quillmere program shares: the provider names users type, the
// -v/--verbose flag, and errors that name the file they came from.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.hpp"

namespace quillmere::app {

// The agent programs as users name them: `claude` (also `claude-code`), `codex`, `harrow`. The
// agent library's own key for `claude` is not one of them.
inline const std::vector<std::string> AGENT_PROGRAMS = {"claude", "claude-code", "codex", "harrow"};
// The programs a documentation or update run can use.
inline const std::vector<std::string> DOCUMENTING_PROGRAMS = {"claude", "claude-code", "codex"};

// The configured provider of the documentation backend for a program name ("claude" ->
// "claude-code").
std::string backend_provider(const std::string& program);
// The program name users know for a provider key or alias ("keelson" -> "claude").
std::string program_name(const std::string& provider);

// Adds --provider with the given choices and its default shown in --help.
CLI::Option* add_provider_option(CLI::App* command, std::string& provider,
                                 const std::vector<std::string>& choices);

// Adds -v/--verbose: info records of the library's loggers are shown too (by default only
// warnings and errors).
void add_verbose_flag(CLI::App* command);

// Runs `read` (which reads `path`); a JSON, value or type error it raises comes out as a
// ValueError whose text starts with the file's name, unless the text names it already.
template <class Read>
auto reading(const std::string& path, Read&& read) -> decltype(read()) {
    try {
        return std::forward<Read>(read)();
    } catch (const support::JSONDecodeError& error) {
        throw support::ValueError(path + ": not valid JSON: " + error.message());
    } catch (const support::ValueError& error) {
        if (error.message().find(path) != std::string::npos) {
            throw;
        }
        throw support::ValueError(path + ": " + error.message());
    } catch (const support::TypeError& error) {
        throw support::ValueError(path + ": " + error.message());
    }
}

// Exit statuses of the program.
inline constexpr int EXIT_USAGE = 2;

}  // namespace quillmere::app
