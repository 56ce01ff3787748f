/*
 * Maps the provider names users type to the names the backend and messages need, by way of the
 * canonical key, and adds the options that subcommands share.
 */
#include "app/cli_support.hpp"

#include "support/logging.hpp"
#include "tern/config.hpp"

namespace quillmere::app {

// "claude" and "claude-code" both give "claude-code"; another name comes back as typed, not
// canonicalised.
std::string backend_provider(const std::string& program) {
    return tern::config::canonical_provider(program) == "keelson" ? "claude-code" : program;
}

std::string program_name(const std::string& provider) {
    const std::string key = tern::config::canonical_provider(provider);
    return key == "keelson" ? "claude" : key;
}

CLI::Option* add_provider_option(CLI::App* command, std::string& provider,
                                 const std::vector<std::string>& choices) {
    // For AGENT_PROGRAMS this builds "claude (also claude-code), codex, harrow"; the check below
    // still accepts the alias.
    std::string names;
    for (const std::string& choice : choices) {
        if (choice == "claude-code") {
            continue;  // shown as an alias of claude
        }
        names += (names.empty() ? "" : ", ") + choice +
                 (choice == "claude" ? " (also claude-code)" : "");
    }
    return command->add_option("--provider", provider, "The agent program: " + names)
        ->check(CLI::IsMember(choices))
        ->capture_default_str();
}

void add_verbose_flag(CLI::App* command) {
    // Triggering on parse sets the log level before the subcommand's callback starts its work.
    command
        ->add_flag_callback(
            "-v,--verbose", [] { support::set_log_level(support::LogLevel::info); },
            "Also show the info records of the run's log (default: warnings and errors only)")
        ->trigger_on_parse();
}

}  // namespace quillmere::app
