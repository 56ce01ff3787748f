/*
 * Decides from local evidence whether an agent program looks installed and logged in. Each
 * *_auth_signal function builds a list of candidate credential files, with the directory named by
 * an environment variable ahead of the one under HOME, and hands it to probe, which fills in the
 * AuthSignal. The list order matters because probe stops at the first existing file. The claude
 * check alone has a second stage, which looks inside a state file when the first finds nothing.
 */
#include "tern/health.hpp"

#include <unistd.h>

#include <cstdlib>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace quillmere::tern::health {

namespace {

// An unset variable and one set to nothing both come back empty, so callers need a single test.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Without HOME the result is empty rather than a relative path, which would be looked up in the
// current directory; probe skips empty entries.
std::string home_path(const std::string& relative) {
    std::string home = environment("HOME");
    if (home.empty())
        return "";
    return support::join(home, relative);
}

// ~/.claude.json counts only when it records a signed-in account: the file also exists for
// users who merely started the program once.
bool claude_state_file_has_account(const std::string& path) {
    try {
        const support::Json data = support::load_file(path);
        auto account = data.find("oauthAccount");
        // An oauthAccount that is null or {} counts as signed out.
        return data.is_object() && account != data.end() && !account->is_null() &&
               !(account->is_object() && account->empty());
    } catch (const std::exception&) {
        // A missing or malformed file means no account, so the probe still returns a signal
        // instead of throwing.
        return false;
    }
}

}  // namespace

AuthSignal probe(const std::string& program, const std::vector<std::string>& credential_files,
                 const std::optional<std::string>& binary_path) {
    AuthSignal signal;
    // A given path that is missing or not executable falls back to the PATH search.
    if (binary_path && !binary_path->empty() && ::access(binary_path->c_str(), X_OK) == 0) {
        signal.binary_path = *binary_path;
    } else {
        signal.binary_path = support::which(program);
    }
    signal.binary_found = signal.binary_path.has_value();
    for (const auto& path : credential_files) {
        if (!path.empty() && support::is_file(path)) {
            signal.credentials_found = true;
            signal.credentials_path = path;
            break;
        }
    }
    // With neither found, codex gives "codex: not on PATH; no credentials found (run 'codex
    // login')". The flags guard both dereferences.
    signal.summary =
        program + ": " + (signal.binary_found ? "found at " + *signal.binary_path : "not on PATH") +
        "; " +
        (signal.credentials_found ? "credentials at " + *signal.credentials_path
                                  : "no credentials found (run '" + program + " login')");
    return signal;
}

AuthSignal claude_auth_signal() {
    std::vector<std::string> files;
    const std::string config_dir = environment("CLAUDE_CONFIG_DIR");
    if (!config_dir.empty())
        files.push_back(support::join(config_dir, ".credentials.json"));
    files.push_back(home_path(".claude/.credentials.json"));
    AuthSignal signal = probe("claude", files);
    if (!signal.credentials_found) {
        const std::string state_file = home_path(".claude.json");
        if (!state_file.empty() && claude_state_file_has_account(state_file)) {
            // Probing again rebuilds the whole signal, so the path and summary name the state file
            // too.
            signal = probe("claude", {state_file});
        }
    }
    return signal;
}

AuthSignal codex_auth_signal() {
    std::vector<std::string> files;
    const std::string codex_home = environment("CODEX_HOME");
    if (!codex_home.empty())
        files.push_back(support::join(codex_home, "auth.json"));
    files.push_back(home_path(".codex/auth.json"));
    return probe("codex", files);
}

AuthSignal harrow_auth_signal(const std::optional<std::string>& binary_path) {
    std::vector<std::string> files;
    const std::string data_home = environment("XDG_DATA_HOME");
    if (!data_home.empty())
        files.push_back(support::join({data_home, "harrow", "auth.json"}));
    files.push_back(home_path(".local/share/harrow/auth.json"));
    return probe("harrow", files, binary_path);
}

}  // namespace quillmere::tern::health
