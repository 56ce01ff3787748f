// Why an agent program failed, in the user's terms: what the program itself said, what to do
// about it, and whether every further run would fail the same way (the program is missing, is
// not logged in, or refuses to start), so that a run over many modules stops after the first.
#pragma once

#include <exception>
#include <string>

namespace quillmere::app {

struct AgentFailure {
    std::string program_message;  // the program's own last words; empty when it said nothing
    std::string hint;             // what to do, or empty
    bool repeats = false;         // every further run of the program would fail alike
};

// `program` is the program's name ("claude", "codex"); `error` the library's text; `started`
// whether the program printed its first event.
AgentFailure explain_failure(const std::string& program, const std::string& error,
                             const std::string& program_message, bool started);
// The same for an error raised by an agent run (any error: a provider's ProgramError carries
// the program's words).
AgentFailure explain_failure(const std::string& program, const std::exception& error);

// The lines that show a failure under the library's text, each starting with `indent`:
// "<program> said: ..." (one line per line of the program's message) and "hint: ...".
std::string describe_failure(const std::string& program, const AgentFailure& failure,
                             const std::string& indent);

}  // namespace quillmere::app
