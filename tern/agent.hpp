// The agent: runs one prompt through an agent program. It picks the provider by key from the
// registry, turns its tool groups into session options, serves each tool kit as an MCP server of
// the session, sends the prompt, ends the session, stops the servers and returns the trajectory.
// The process working directory is never changed: `cwd` is handed to the program.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "tern/logger.hpp"
#include "tern/models.hpp"
#include "tern/provider.hpp"
#include "tern/toolkit.hpp"

namespace quillmere::tern::agent {

using models::ToolGroup;
using models::Trajectory;

// The program answered with a usage-limit message and the caller did not ask to wait. The
// message names the provider and the minutes until the limit resets; the trajectory so far
// (usage_limited set) comes with it.
class UsageLimitError : public support::RuntimeError {
public:
    UsageLimitError(const std::string& provider, int minutes, Trajectory trajectory);
    int minutes() const { return minutes_; }
    const Trajectory& trajectory() const { return trajectory_; }

private:
    int minutes_;
    Trajectory trajectory_;
};

// The text sent to a resumed conversation after a usage-limit wait.
inline constexpr const char* RESUME_MESSAGE =
    "Your previous turn was interrupted by a usage limit. Continue the task from where you "
    "stopped.";

struct AgentOptions {
    std::string provider = "";  // provider key ("keelson", "codex", ...)
    std::optional<std::string> model = std::nullopt;
    ToolGroup tools = ToolGroup::ALL;
    std::optional<std::string> system_prompt = std::nullopt;
    std::vector<std::shared_ptr<toolkit::ToolKit>> tool_servers = {};
    std::optional<std::string> reasoning = std::nullopt;
    // The folder the program runs in; none: the host's.
    std::optional<std::string> cwd = std::nullopt;
    // Further provider-specific session options (merged after the tool restrictions).
    support::Json session_options = support::Json::object();
    // Wait out a usage limit and resume the conversation instead of raising UsageLimitError.
    bool wait_on_usage_limit = false;
    int max_usage_limit_waits = 3;
    // How to wait (minutes); default: sleep this thread. Tests replace it.
    std::function<void(int minutes)> wait = {};
    logger::AgentLoggerPtr logger = nullptr;
    provider::StepCallback on_step = {};
    // When set, the final trajectory is written there (also when the run ends with an error that
    // left a session to end).
    std::optional<std::string> trajectory_path = std::nullopt;
};

class Agent {
public:
    explicit Agent(AgentOptions options);

    // Runs the prompt to its end and returns the trajectory; errors propagate after the session
    // has ended and the servers have stopped.
    Trajectory completion(const std::string& prompt);

    const AgentOptions& options() const { return options_; }

private:
    AgentOptions options_;
};

}  // namespace quillmere::tern::agent

// The package's own names: the agent, tool groups and the tool-kit base.
namespace quillmere::tern {
using agent::Agent;
using models::ToolGroup;
using toolkit::tool;
using toolkit::ToolKit;
}  // namespace quillmere::tern
