// Stand-in for the host's backend base: the interface of language-model backends, the reply of
// an update agent and the usage mapping of a run.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/be/agent_tools/deps.hpp"
#include "src/be/dependency_analyzer/models/core.hpp"
#include "support/json.hpp"
#include "tern/models.hpp"

namespace quillmere::be::backend {

using support::Json;

// What an update agent run gives back: its final answer (empty when it gave none), the usage
// mapping, wall-clock seconds and {"turns", "tool_calls"}.
struct AgentReply {
    std::string text = "";
    Json usage = Json::object();
    double seconds = 0.0;
    Json meta = Json::object();
};

// {"input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens", "total_tokens",
// "cost_usd"}; zeros for none.
Json usage_to_dict(const std::optional<tern::models::UsageStats>& usage);

using ModuleTree = std::shared_ptr<Json>;

// The host's backend interface. Runs return futures of the blocking work on a worker thread.
class LLMBackend {
public:
    virtual ~LLMBackend() = default;

    virtual std::string complete(
        const std::string& prompt, const std::optional<std::string>& model = std::nullopt,
        const std::optional<std::string>& system_prompt = std::nullopt) = 0;
    virtual std::future<ModuleTree> run_module_agent(
        const std::string& module_name,
        std::shared_ptr<const dependency_analyzer::models::core::ComponentGraph> components,
        const std::vector<std::string>& core_component_ids,
        const std::vector<std::string>& module_path, const std::string& working_dir) = 0;
    virtual std::future<AgentReply> run_update_agent(
        const std::string& system_prompt, const std::string& user_prompt,
        std::shared_ptr<agent_tools::deps::QuillmereDeps> deps) = 0;
};

}  // namespace quillmere::be::backend
