// Login probes of the agent programs, as the providers' check_auth reports them. Each probe is a
// cheap, local and honest check: the program is on the search path and the credentials file its
// login writes is present. Neither runs the program nor reads the credentials' content, so a
// positive answer means "looks logged in", not "the login is still valid".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere::tern::health {

struct AuthSignal {
    bool binary_found = false;                    // the program is on the search path
    std::optional<std::string> binary_path;       // where it was found
    bool credentials_found = false;               // a credentials file of its login exists
    std::optional<std::string> credentials_path;  // the first one found
    // binary_found && credentials_found.
    bool ok() const { return binary_found && credentials_found; }
    // One line for a user: "claude: found at /usr/bin/claude; credentials at ~/.claude/...".
    std::string summary = "";
};

// `claude`: ~/.claude/.credentials.json, $CLAUDE_CONFIG_DIR/.credentials.json, or ~/.claude.json
// holding an "oauthAccount".
AuthSignal claude_auth_signal();
// `codex`: $CODEX_HOME/auth.json, else ~/.codex/auth.json.
AuthSignal codex_auth_signal();
// `harrow`: the program on the search path or in its install places (the provider's own lookup
// is passed in when known), and $XDG_DATA_HOME/harrow/auth.json, else
// ~/.local/share/harrow/auth.json.
AuthSignal harrow_auth_signal(const std::optional<std::string>& binary_path = std::nullopt);

// The shared probe: `program` on PATH (or `binary_path` when given and executable) and the first
// existing file of `credential_files`.
AuthSignal probe(const std::string& program, const std::vector<std::string>& credential_files,
                 const std::optional<std::string>& binary_path = std::nullopt);

}  // namespace quillmere::tern::health
