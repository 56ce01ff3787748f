// Records of the agent library: token usage, content blocks, turns, trajectories, MCP servers,
// tool groups, model tiers and interactive results. Built by designated initialisers, the C++
// form of building by keyword.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace quillmere::tern::models {

using support::Json;

// Token usage and cost. A fresh record is all zero; `+` adds field by field, a count held at the
// 64-bit limit instead of wrapping around.
struct UsageStats {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    double cost_usd = 0.0;

    UsageStats& operator+=(const UsageStats& other);
    friend UsageStats operator+(UsageStats left, const UsageStats& right) {
        left += right;
        return left;
    }
    friend bool operator==(const UsageStats&, const UsageStats&) = default;

    // {"input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens", "cost_usd"}.
    Json to_dict() const;
    // Missing keys read as zero; a value of the wrong kind raises TypeError, a count that is not
    // finite or does not fit in 64 bits ValueError.
    static UsageStats from_dict(const Json& data);
};

struct TextBlock {
    std::string text = "";
    friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

struct ThinkingBlock {
    std::string text = "";
    friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};

// One tool call. Held by shared pointer: the block sits in the turn's output and in the
// session's id map at once, and its result arrives later and is set in place.
struct ToolUse {
    std::string id = "";
    std::string name = "";
    Json arguments = Json::object();
    std::optional<std::string> output = std::nullopt;  // none until the result arrives
    bool is_error = false;
};

// A content block of a turn's output. Test with std::holds_alternative / std::get_if.
using ContentBlock = std::variant<TextBlock, ThinkingBlock, std::shared_ptr<ToolUse>>;

// Convenience builder: std::make_shared<ToolUse>(ToolUse{.id = ..., .name = ..., ...}).
std::shared_ptr<ToolUse> make_tool_use(std::string id, std::string name,
                                       Json arguments = Json::object());

// File form of a block: {"type": "text", "text"}, {"type": "thinking", "text"},
// {"type": "tool_use", "id", "name", "arguments", "output", "is_error"} (output null when none).
Json block_to_dict(const ContentBlock& block);
// Raises ValueError for an unknown "type", KeyError / TypeError for a missing or ill-typed field.
ContentBlock block_from_dict(const Json& data);

struct Turn {
    std::string input = "";
    std::vector<ContentBlock> output = {};
    UsageStats usage = {};
    std::int64_t duration_ms = 0;

    // The final text: the text of the last TextBlock of the output, the empty text when none.
    std::string result() const;
    // The turn's tool uses, in output order (the same objects as in `output`).
    std::vector<std::shared_ptr<ToolUse>> tool_calls() const;

    // {"input", "output", "usage", "duration_ms"}.
    Json to_dict() const;
    static Turn from_dict(const Json& data);
};

// An MCP server handed to an agent program: remote when `url` is non-empty, else a local command.
struct MCPServer {
    std::string name = "";
    std::string url = "";
    std::string command = "";
    std::vector<std::string> args = {};
    Json env = Json::object();  // text -> text, in insertion order

    friend bool operator==(const MCPServer&, const MCPServer&) = default;

    // {"name", "url", "command", "args", "env"}.
    Json to_dict() const;
    static MCPServer from_dict(const Json& data);
};

// One agent run: what was asked, what came back, and what it cost.
struct Trajectory {
    std::string agent = "";  // the provider key
    std::string model = "";
    std::string session_id = "";
    std::string created_at = "";  // UTC ISO-8601
    std::string system_prompt = "";
    std::string reasoning = "";
    std::vector<MCPServer> mcp_servers = {};
    std::vector<Turn> turns = {};
    UsageStats usage = {};
    std::int64_t duration_ms = 0;
    Json metadata = Json::object();  // provider resume ids ("thread_id", ...)
    std::string completed_at = "";   // empty while the run is not complete
    bool usage_limited = false;
    std::vector<Trajectory> sub_agents = {};

    // The last turn's result; none when there are no turns.
    std::optional<std::string> result() const;
    std::int64_t num_turns() const;
    // Tool calls of every turn, sub-agents included.
    std::int64_t total_tool_calls() const;
    // `usage` plus the total usage of every sub-agent.
    UsageStats total_usage() const;

    // The file form, header fields first and the usage totals and duration last: agent, model,
    // session_id, created_at, completed_at, usage_limited, reasoning, system_prompt,
    // mcp_servers, metadata, result, num_turns, total_tool_calls, turns, sub_agents, usage,
    // total_usage, duration_ms.
    Json to_dict() const;
    // Rebuilds a stored trajectory. Refuses an unusable mapping: TypeError when `data` or a field
    // has the wrong kind, KeyError (message: the quoted key) when "agent", "model", "session_id"
    // or "created_at" is missing, ValueError for an unknown block type or for a count or duration
    // that is not finite or does not fit in 64 bits. Derived keys are ignored.
    static Trajectory from_dict(const Json& data);
    // The same, moving the free-form values (metadata, tool arguments, server environments) out of
    // a document the caller gives up instead of copying them.
    static Trajectory from_dict(Json&& data);

    // The JSON text of the file: indent 2, non-ASCII kept, no final line end.
    std::string to_json() const;
    // Writes the file atomically (temporary file in the same folder, renamed over the target).
    void save(const std::string& path) const;
    // Reads and rebuilds a file; raises what reading, parsing and from_dict raise.
    static Trajectory load(const std::string& path);
};

// A set of tool groups (a flag set). Combine with |, intersect with &, test for truth, compare
// whole with ALL, look up a member by name.
class ToolGroup {
public:
    constexpr ToolGroup() = default;  // the empty set

    static const ToolGroup READER;
    static const ToolGroup WRITER;
    static const ToolGroup EXEC;
    static const ToolGroup WEB;
    static const ToolGroup PARALLEL;
    static const ToolGroup INTERACTION;
    static const ToolGroup ALL;

    // The member named `name` ("READER", ..., "ALL"); KeyError with the quoted name otherwise.
    static ToolGroup by_name(const std::string& name);
    // Member names of the single groups in the set, in declaration order.
    std::vector<std::string> names() const;
    // "READER|PARALLEL", "ALL", or "" for the empty set.
    std::string to_string() const;

    constexpr std::uint32_t bits() const { return bits_; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr explicit operator bool() const { return bits_ != 0; }
    // Whether every group of `other` is in this set.
    constexpr bool contains(ToolGroup other) const { return (bits_ & other.bits_) == other.bits_; }

    friend constexpr ToolGroup operator|(ToolGroup a, ToolGroup b) {
        return ToolGroup(a.bits_ | b.bits_);
    }
    friend constexpr ToolGroup operator&(ToolGroup a, ToolGroup b) {
        return ToolGroup(a.bits_ & b.bits_);
    }
    constexpr ToolGroup& operator|=(ToolGroup other) {
        bits_ |= other.bits_;
        return *this;
    }
    friend constexpr bool operator==(ToolGroup, ToolGroup) = default;

private:
    constexpr explicit ToolGroup(std::uint32_t bits) : bits_(bits) {}
    std::uint32_t bits_ = 0;
};

inline constexpr ToolGroup ToolGroup::READER{1u << 0};
inline constexpr ToolGroup ToolGroup::WRITER{1u << 1};
inline constexpr ToolGroup ToolGroup::EXEC{1u << 2};
inline constexpr ToolGroup ToolGroup::WEB{1u << 3};
inline constexpr ToolGroup ToolGroup::PARALLEL{1u << 4};
inline constexpr ToolGroup ToolGroup::INTERACTION{1u << 5};
inline constexpr ToolGroup ToolGroup::ALL{(1u << 6) - 1};

// How capable (and costly) a model a caller asks for; providers map it to a model name.
enum class ModelTier { FAST, BALANCED, POWERFUL };

// "FAST", "BALANCED", "POWERFUL".
std::string model_tier_name(ModelTier tier);

// The end of an interactive run: the program's exit code and the captured tail of its output.
struct InteractiveResult {
    int exit_code = 0;
    std::string output = "";
    friend bool operator==(const InteractiveResult&, const InteractiveResult&) = default;
};

}  // namespace quillmere::tern::models
