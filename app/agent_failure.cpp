#include "app/agent_failure.hpp"

#include <array>
#include <string_view>

#include "support/text.hpp"
#include "tern/provider.hpp"

namespace quillmere::app {

namespace {

bool mentions_any(const std::string& text, std::initializer_list<std::string_view> needles) {
    const std::string lowered = support::lower(text);
    for (std::string_view needle : needles) {
        if (lowered.find(support::lower(std::string(needle))) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

AgentFailure explain_failure(const std::string& program, const std::string& error,
                             const std::string& program_message, bool started) {
    AgentFailure failure;
    failure.program_message = program_message;
    const std::string said = program_message + "\n" + error;
    // The texts the programs print when they have no login or key: `claude`'s result text,
    // `codex`'s HTTP 401 from its model endpoint.
    if (mentions_any(said, {"not logged in", "please run /login", "401 unauthorized",
                            "invalid api key", "incorrect api key", "authentication_failed"})) {
        failure.hint = "log in with `" + program + "` (or give it its API key), then run the " +
                       "same command again";
        failure.repeats = true;
    } else if (mentions_any(said, {"root/sudo", "root privileges"})) {
        failure.hint = "`" + program + "` refuses to run as root: run quillmere as a normal user";
        failure.repeats = true;
    } else if (mentions_any(error, {"CLI not found", "CLI on PATH"})) {
        failure.repeats = true;  // the library's text says how to install it
    } else if (!started) {
        // It ended before its first event: it did not start, and will not for the next module.
        failure.repeats = true;
    }
    return failure;
}

AgentFailure explain_failure(const std::string& program, const std::exception& error) {
    if (const auto* failed = dynamic_cast<const tern::provider::ProgramError*>(&error)) {
        return explain_failure(program, failed->what(), failed->program_message(),
                               failed->started());
    }
    return explain_failure(program, error.what(), "", true);
}

std::string describe_failure(const std::string& program, const AgentFailure& failure,
                             const std::string& indent) {
    std::string text;
    for (const std::string& line : support::splitlines(failure.program_message)) {
        text += indent + program + " said: " + line + "\n";
    }
    if (!failure.hint.empty()) {
        text += indent + "hint: " + failure.hint + "\n";
    }
    return text;
}

}  // namespace quillmere::app
