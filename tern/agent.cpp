/*
 * Carries one prompt through a provider session while the tool kits are served to it, and resumes
 * the conversation after usage limits when asked to. completion() merges the session options,
 * starts the servers, then sends messages until a turn reports no limit. At a limit it ends the
 * session, and either throws with the trajectory so far or waits and opens a new session from that
 * trajectory's resume key. Trajectories pass through finish(), which stamps and optionally saves
 * them.
 */
#include "tern/agent.hpp"

#include <chrono>
#include <thread>

#include "support/misc.hpp"

namespace quillmere::tern::agent {

namespace {

// Stops every started server when the run leaves, whatever way it leaves.
struct ServedKits {
    std::vector<std::shared_ptr<mcp::MCPServerHandle>> handles;
    ~ServedKits() {
        for (auto& handle : handles) {
            try {
                handle->stop();
            } catch (...) {
                // A server that fails to stop must not hide the run's own outcome.
            }
        }
    }
};

std::string usage_limit_message(const std::string& provider, int minutes) {
    return provider + " usage limit reached: it resets in about " + std::to_string(minutes) +
           " minutes. Run again after that, or let the agent wait and resume "
           "(wait_on_usage_limit).";
}

}  // namespace

UsageLimitError::UsageLimitError(const std::string& provider, int minutes, Trajectory trajectory)
    : support::RuntimeError(usage_limit_message(provider, minutes)),
      minutes_(minutes),
      trajectory_(std::move(trajectory)) {}

Agent::Agent(AgentOptions options) : options_(std::move(options)) {}

Trajectory Agent::completion(const std::string& prompt) {
    auto chosen = provider::get_provider(options_.provider);

    provider::SessionOptions session_options;
    session_options.model = options_.model;
    session_options.system_prompt = options_.system_prompt;
    session_options.reasoning = options_.reasoning;
    session_options.cwd = options_.cwd;
    // An empty tool-group set is refused here, before anything is started.
    session_options.update(chosen->resolve_tool_restrictions(options_.tools));
    session_options.update(options_.session_options);

    // Declared before the session, so it is destroyed after it: the servers outlive the session
    // that uses them.
    ServedKits served;
    std::vector<models::MCPServer> mcp_servers;
    for (const auto& kit : options_.tool_servers) {
        auto handle = kit->as_server();
        // Stored before start(), so a handle whose start() throws is stopped too.
        served.handles.push_back(handle);
        handle->start();
        mcp_servers.push_back(models::MCPServer{.name = handle->server_id(), .url = handle->url()});
    }

    // Shared by the first session and each resumed one, since a resumed session is a new object
    // without the logger or callback.
    const auto configure = [this](provider::ProviderSession& session) {
        session.set_logger(options_.logger);
        if (options_.on_step)
            session.set_step_callback(options_.on_step);
    };
    const auto finish = [this](Trajectory trajectory, bool usage_limited) {
        trajectory.completed_at = support::utc_now_isoformat();
        // A flag already set is kept; callers pass waits > 0, so a run that paused for a limit
        // stays marked even if it later completed.
        trajectory.usage_limited = trajectory.usage_limited || usage_limited;
        if (options_.trajectory_path)
            trajectory.save(*options_.trajectory_path);
        return trajectory;
    };

    std::unique_ptr<provider::ProviderSession> session =
        chosen->start_session(mcp_servers, session_options);
    configure(*session);

    int waits = 0;
    std::string message = prompt;
    try {
        while (true) {
            models::Turn turn = session->send(message);
            std::optional<int> minutes = session->detect_usage_limit(turn);
            if (!minutes)
                break;

            Trajectory so_far = session->end();
            // An empty pointer tells the handler below that this session has already ended, should
            // the throw, the wait or the resume fail.
            session.reset();
            // With a maximum of 3, the limits met at waits 0, 1 and 2 are waited out and the
            // fourth throws.
            if (!options_.wait_on_usage_limit || waits >= options_.max_usage_limit_waits) {
                throw UsageLimitError(chosen->name(), *minutes, finish(std::move(so_far), true));
            }
            ++waits;
            if (options_.logger) {
                options_.logger->info("usage limit reached; waiting " + std::to_string(*minutes) +
                                      " minutes before resuming");
            }
            if (options_.wait) {
                options_.wait(*minutes);
            } else {
                std::this_thread::sleep_for(std::chrono::minutes(*minutes));
            }
            std::optional<std::string> key = chosen->resume_key_from_trajectory(so_far);
            if (!key) {
                throw support::RuntimeError("cannot resume the " + chosen->name() + " session " +
                                            so_far.session_id +
                                            " after its usage limit: no resume key");
            }
            // Resuming needs both the old session's id and the key; so_far is passed by pointer
            // and stays alive through the call.
            session = chosen->resume_session(mcp_servers, so_far.session_id, *key, &so_far,
                                             session_options);
            configure(*session);
            message = RESUME_MESSAGE;
        }
    } catch (...) {
        // Empty when the failure came between ending one session and resuming the next; then there
        // is nothing to end.
        if (session) {
            // Remove the session's temporary files; the original error is what the caller needs.
            try {
                Trajectory partial = session->end();
                // Called for its effect of saving the partial trajectory; the returned copy is
                // dropped.
                finish(std::move(partial), waits > 0);
            } catch (...) {
            }
        }
        throw;
    }
    // Outside the try block, so a failure in end() or in saving does not make the handler end the
    // session a second time.
    return finish(session->end(), waits > 0);
}

}  // namespace quillmere::tern::agent
