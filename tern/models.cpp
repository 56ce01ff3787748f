/*
 * Turns the agent library's records into JSON and back, and derives results and totals from them.
 * Reading runs through templates shared by the copying and the moving entry points:
 * trajectory_from calls server_from, turn_from and itself for nested runs, turn_from calls
 * block_from, and the field helpers at the top decide what a missing, null or ill-typed value
 * means. Writing mirrors this through the to_dict methods and block_to_dict. Result, turn count
 * and totals are computed anew at each write and are not read back, so the stored turns, usage and
 * sub-agents remain their only source.
 */
#include "tern/models.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/misc.hpp"
#include "support/text.hpp"

namespace quillmere::tern::models {

namespace {

// Marked noreturn because whole_field ends in a call to it without a return value, and the other
// callers go on to use the value as if its kind were settled.
[[noreturn]] void wrong_kind(const std::string& what, const std::string& expected,
                             const Json& value) {
    throw support::TypeError(what + " must be " + expected + ", not " +
                             support::py_type_name(value));
}

void require_object(const Json& data, const std::string& what) {
    if (!data.is_object())
        wrong_kind(what, "a mapping", data);
}

// Returns a reference into `data`, so the result must not outlive the document. Only absence is
// refused here; a key that is present with null passes and is left to the caller.
const Json& required(const Json& data, const std::string& key) {
    auto found = data.find(key);
    if (found == data.end())
        throw support::KeyError(support::py_repr(key));
    return *found;
}

// A text field: missing or null reads as `fallback`.
std::string text_field(const Json& data, const std::string& key, const std::string& fallback = "") {
    auto found = data.find(key);
    if (found == data.end() || found->is_null())
        return fallback;
    if (!found->is_string())
        wrong_kind(key, "a text", *found);
    return found->get<std::string>();
}

// Missing and null differ here, unlike in text_field: {} raises KeyError for "agent", while
// {"agent": null} reads as the empty text. A block whose "type" is null therefore gets past this
// and is refused later as an unknown type.
std::string required_text(const Json& data, const std::string& key) {
    const Json& value = required(data, key);
    if (value.is_null())
        return "";
    if (!value.is_string())
        wrong_kind(key, "a text", value);
    return value.get<std::string>();
}

[[noreturn]] void out_of_range(const std::string& key, const Json& value) {
    throw support::ValueError(key + " must be a whole number of at most 64 bits, not " +
                              support::dumps(value));
}

// A count or duration. One that is not finite or does not fit in 64 bits cannot be summed or
// shown: the record is refused, as a malformed one is.
std::int64_t whole_field(const Json& data, const std::string& key) {
    auto found = data.find(key);
    if (found == data.end() || found->is_null())
        return 0;
    // Unsigned values get their own branch because they can exceed the signed range:
    // 9223372036854775807 passes, while 9223372036854775808 is refused here instead of turning
    // negative in the cast below.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            out_of_range(key, *found);
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer())
        return found->get<std::int64_t>();
    // A number written in floating-point form is accepted when whole_number yields a value for it;
    // when it yields none, the record is refused instead of a rounded or clamped count being
    // stored.
    if (found->is_number_float()) {
        if (const auto whole = support::whole_number(found->get<double>()))
            return *whole;
        out_of_range(key, *found);
    }
    wrong_kind(key, "a number", *found);
}

// Takes integers as well as floating-point numbers, so a cost written as 2 reads as 2.0. Unlike
// whole_field it applies no range check of its own.
double real_field(const Json& data, const std::string& key) {
    auto found = data.find(key);
    if (found == data.end() || found->is_null())
        return 0.0;
    if (!found->is_number())
        wrong_kind(key, "a number", *found);
    return found->get<double>();
}

// The list under `key`; null when it is missing or null.
template <typename Data>
Data* list_field(Data& data, const std::string& key) {
    auto found = data.find(key);
    if (found == data.end() || found->is_null())
        return nullptr;
    if (!found->is_array())
        wrong_kind(key, "a list", *found);
    return &*found;
}

// The usage under "usage"; all zero when it is missing or null.
UsageStats usage_field(const Json& data) {
    // Null has to be caught here, since UsageStats::from_dict refuses anything that is not a
    // mapping, null included.
    auto usage = data.find("usage");
    if (usage == data.end() || usage->is_null())
        return {};
    return UsageStats::from_dict(*usage);
}

// A value of a document being rebuilt into records: moved out of a document the caller gave up,
// copied out of one it keeps.
template <typename Data>
Json take(Data& value) {
    // The choice is made at compile time from the constness deduced by the calling template. After
    // the moving branch the source value is spent, so each value may be taken once and must be
    // checked before it is taken, not after.
    if constexpr (std::is_const_v<Data>) {
        return value;
    } else {
        return std::move(value);
    }
}

// The order here is the order in which names() and to_string() list the groups. ALL is left out
// because by_name and to_string treat it apart; as an entry it would also show up in names() for
// the full set. A new group needs an entry here, a larger array size, and its bit in the mask of
// ALL.
constexpr std::array<std::pair<const char*, ToolGroup>, 6> SINGLE_GROUPS = {{
    {"READER", ToolGroup::READER},
    {"WRITER", ToolGroup::WRITER},
    {"EXEC", ToolGroup::EXEC},
    {"WEB", ToolGroup::WEB},
    {"PARALLEL", ToolGroup::PARALLEL},
    {"INTERACTION", ToolGroup::INTERACTION},
}};

}  // namespace

// ---- UsageStats ----

UsageStats& UsageStats::operator+=(const UsageStats& other) {
    // Counts read from outside may be huge; a sum held at the limit still reads as "very many".
    input_tokens = support::saturating_add(input_tokens, other.input_tokens);
    output_tokens = support::saturating_add(output_tokens, other.output_tokens);
    cache_read_tokens = support::saturating_add(cache_read_tokens, other.cache_read_tokens);
    cache_write_tokens = support::saturating_add(cache_write_tokens, other.cache_write_tokens);
    // The cost is a plain floating-point sum, without the limit that the counts are held at.
    cost_usd += other.cost_usd;
    return *this;
}

Json UsageStats::to_dict() const {
    Json data = Json::object();
    data["input_tokens"] = input_tokens;
    data["output_tokens"] = output_tokens;
    data["cache_read_tokens"] = cache_read_tokens;
    data["cache_write_tokens"] = cache_write_tokens;
    data["cost_usd"] = cost_usd;
    return data;
}

UsageStats UsageStats::from_dict(const Json& data) {
    require_object(data, "usage");
    return UsageStats{
        .input_tokens = whole_field(data, "input_tokens"),
        .output_tokens = whole_field(data, "output_tokens"),
        .cache_read_tokens = whole_field(data, "cache_read_tokens"),
        .cache_write_tokens = whole_field(data, "cache_write_tokens"),
        .cost_usd = real_field(data, "cost_usd"),
    };
}

// ---- blocks ----

std::shared_ptr<ToolUse> make_tool_use(std::string id, std::string name, Json arguments) {
    return std::make_shared<ToolUse>(
        ToolUse{.id = std::move(id), .name = std::move(name), .arguments = std::move(arguments)});
}

Json block_to_dict(const ContentBlock& block) {
    Json data = Json::object();
    if (const auto* text = std::get_if<TextBlock>(&block)) {
        data["type"] = "text";
        data["text"] = text->text;
    } else if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
        data["type"] = "thinking";
        data["text"] = thinking->text;
    } else {
        const auto& tool = std::get<std::shared_ptr<ToolUse>>(block);
        data["type"] = "tool_use";
        // A null pointer is written with its type alone. Read back, that becomes a ToolUse with
        // empty fields, because block_from requires no key but "type".
        if (!tool)
            return data;
        data["id"] = tool->id;
        data["name"] = tool->name;
        data["arguments"] = tool->arguments;
        // Null stands for a result that has not arrived and "" for one that arrived empty.
        // block_from keeps the two apart, leaving the optional unset for null only.
        data["output"] = tool->output ? Json(*tool->output) : Json(nullptr);
        data["is_error"] = tool->is_error;
    }
    return data;
}

namespace {

template <typename Data>
ContentBlock block_from(Data& data) {
    require_object(data, "content block");
    const std::string type = required_text(data, "type");
    if (type == "text")
        return TextBlock{text_field(data, "text")};
    if (type == "thinking")
        return ThinkingBlock{text_field(data, "text")};
    if (type == "tool_use") {
        // make_tool_use starts the arguments as an empty mapping, so missing or null arguments
        // keep that value. The kind of any other arguments value is not checked.
        auto tool = make_tool_use(text_field(data, "id"), text_field(data, "name"));
        auto arguments = data.find("arguments");
        if (arguments != data.end() && !arguments->is_null())
            tool->arguments = take(*arguments);
        auto output = data.find("output");
        if (output != data.end() && !output->is_null()) {
            if (!output->is_string())
                wrong_kind("output", "a text", *output);
            tool->output = output->template get<std::string>();
        }
        auto is_error = data.find("is_error");
        if (is_error != data.end() && !is_error->is_null()) {
            if (!is_error->is_boolean())
                wrong_kind("is_error", "a flag", *is_error);
            tool->is_error = is_error->template get<bool>();
        }
        return tool;
    }
    throw support::ValueError("unknown content block type " + support::py_repr(type));
}

// `block` and `blocks` carry the constness of `data`, so tool arguments deep inside a turn are
// moved or copied just as the outermost caller chose.
template <typename Data>
Turn turn_from(Data& data) {
    require_object(data, "turn");
    Turn turn;
    turn.input = text_field(data, "input");
    if (Data* blocks = list_field(data, "output")) {
        for (auto& block : *blocks)
            turn.output.push_back(block_from(block));
    }
    turn.usage = usage_field(data);
    turn.duration_ms = whole_field(data, "duration_ms");
    return turn;
}

template <typename Data>
MCPServer server_from(Data& data) {
    require_object(data, "MCP server");
    MCPServer server{.name = required_text(data, "name")};
    server.url = text_field(data, "url");
    server.command = text_field(data, "command");
    if (Data* args = list_field(data, "args")) {
        for (const auto& arg : *args) {
            if (!arg.is_string())
                wrong_kind("args item", "a text", arg);
            server.args.push_back(arg.template get<std::string>());
        }
    }
    auto env = data.find("env");
    if (env != data.end() && !env->is_null()) {
        // Only the outer kind is checked; the values inside the mapping are taken as they come.
        // The check must precede take(), which may empty the source.
        require_object(*env, "env");
        server.env = take(*env);
    }
    return server;
}

template <typename Data>
Trajectory trajectory_from(Data& data) {
    require_object(data, "trajectory");
    // The four required fields are read in the order written, since a braced initialiser evaluates
    // left to right. When several are missing, the KeyError names the first: without "model" and
    // "created_at" it names "model".
    Trajectory trajectory{
        .agent = required_text(data, "agent"),
        .model = required_text(data, "model"),
        .session_id = required_text(data, "session_id"),
        .created_at = required_text(data, "created_at"),
    };
    trajectory.system_prompt = text_field(data, "system_prompt");
    trajectory.reasoning = text_field(data, "reasoning");
    if (Data* servers = list_field(data, "mcp_servers")) {
        for (auto& server : *servers)
            trajectory.mcp_servers.push_back(server_from(server));
    }
    if (Data* turns = list_field(data, "turns")) {
        for (auto& turn : *turns)
            trajectory.turns.push_back(turn_from(turn));
    }
    trajectory.usage = usage_field(data);
    trajectory.duration_ms = whole_field(data, "duration_ms");
    auto metadata = data.find("metadata");
    if (metadata != data.end() && !metadata->is_null()) {
        require_object(*metadata, "metadata");
        trajectory.metadata = take(*metadata);
    }
    trajectory.completed_at = text_field(data, "completed_at");
    auto usage_limited = data.find("usage_limited");
    if (usage_limited != data.end() && !usage_limited->is_null()) {
        if (!usage_limited->is_boolean())
            wrong_kind("usage_limited", "a flag", *usage_limited);
        trajectory.usage_limited = usage_limited->template get<bool>();
    }
    // Recursion is bounded: a parsed document nests at most support::MAX_JSON_DEPTH levels.
    if (Data* sub_agents = list_field(data, "sub_agents")) {
        for (auto& sub_agent : *sub_agents)
            trajectory.sub_agents.push_back(trajectory_from(sub_agent));
    }
    return trajectory;
}

}  // namespace

ContentBlock block_from_dict(const Json& data) {
    return block_from(data);
}

// ---- Turn ----

std::string Turn::result() const {
    // Searches from the end and stops at the first TextBlock met, even an empty one. For text "a",
    // a tool call, text "b" and a thinking block, the result is "b".
    for (auto block = output.rbegin(); block != output.rend(); ++block) {
        if (const auto* text = std::get_if<TextBlock>(&*block))
            return text->text;
    }
    return "";
}

std::vector<std::shared_ptr<ToolUse>> Turn::tool_calls() const {
    std::vector<std::shared_ptr<ToolUse>> calls;
    for (const auto& block : output) {
        if (const auto* tool = std::get_if<std::shared_ptr<ToolUse>>(&block)) {
            // Null pointers are skipped, so callers may dereference each entry, and
            // total_tool_calls does not count them. The entries share ownership with `output`: a
            // result set through one is visible in the turn.
            if (*tool)
                calls.push_back(*tool);
        }
    }
    return calls;
}

Json Turn::to_dict() const {
    Json data = Json::object();
    data["input"] = input;
    Json blocks = Json::array();
    for (const auto& block : output)
        blocks.push_back(block_to_dict(block));
    data["output"] = std::move(blocks);
    data["usage"] = usage.to_dict();
    data["duration_ms"] = duration_ms;
    return data;
}

Turn Turn::from_dict(const Json& data) {
    return turn_from(data);
}

// ---- MCPServer ----

Json MCPServer::to_dict() const {
    Json data = Json::object();
    data["name"] = name;
    data["url"] = url;
    data["command"] = command;
    data["args"] = args;
    data["env"] = env;
    return data;
}

MCPServer MCPServer::from_dict(const Json& data) {
    return server_from(data);
}

// ---- Trajectory ----

std::optional<std::string> Trajectory::result() const {
    // Only the last turn counts. If the first turn said "done" and the last holds just a tool
    // call, the result is the empty text, not "done"; no value at all means that no turn was
    // recorded.
    if (turns.empty())
        return std::nullopt;
    return turns.back().result();
}

std::int64_t Trajectory::num_turns() const {
    return static_cast<std::int64_t>(turns.size());
}

std::int64_t Trajectory::total_tool_calls() const {
    std::int64_t count = 0;
    for (const auto& turn : turns)
        count += static_cast<std::int64_t>(turn.tool_calls().size());
    for (const auto& sub_agent : sub_agents)
        count += sub_agent.total_tool_calls();
    return count;
}

// Starts from a copy of this run's own usage and recurses, so nested runs count at every depth:
// 100 input tokens here, 30 in a sub-agent and 5 in that one's sub-agent give 135. The usage of
// single turns is not added in; `usage` stands for the run by itself.
UsageStats Trajectory::total_usage() const {
    UsageStats total = usage;
    for (const auto& sub_agent : sub_agents)
        total += sub_agent.total_usage();
    return total;
}

Json Trajectory::to_dict() const {
    // Header fields first and the totals last: statistics read a file's first and last few
    // kilobytes only, so this order is part of the file format.
    Json data = Json::object();
    data["agent"] = agent;
    data["model"] = model;
    data["session_id"] = session_id;
    data["created_at"] = created_at;
    data["completed_at"] = completed_at;
    data["usage_limited"] = usage_limited;
    data["reasoning"] = reasoning;
    data["system_prompt"] = system_prompt;
    Json servers = Json::array();
    for (const auto& server : mcp_servers)
        servers.push_back(server.to_dict());
    data["mcp_servers"] = std::move(servers);
    // Null metadata is written as an empty mapping, so the key holds a mapping whenever the field
    // was null or a mapping.
    data["metadata"] = metadata.is_null() ? Json::object() : metadata;
    auto final_text = result();
    data["result"] = final_text ? Json(*final_text) : Json(nullptr);
    data["num_turns"] = num_turns();
    data["total_tool_calls"] = total_tool_calls();
    Json turn_list = Json::array();
    for (const auto& turn : turns)
        turn_list.push_back(turn.to_dict());
    data["turns"] = std::move(turn_list);
    Json sub_agent_list = Json::array();
    for (const auto& sub_agent : sub_agents)
        sub_agent_list.push_back(sub_agent.to_dict());
    data["sub_agents"] = std::move(sub_agent_list);
    data["usage"] = usage.to_dict();
    data["total_usage"] = total_usage().to_dict();
    data["duration_ms"] = duration_ms;
    return data;
}

Trajectory Trajectory::from_dict(const Json& data) {
    return trajectory_from(data);
}

// `data` is a named, non-const variable here, so the template is instantiated with plain Json and
// take() moves. If a later field is refused, the values already moved are gone from the document,
// so a caller must not fall back on it after an exception.
Trajectory Trajectory::from_dict(Json&& data) {
    return trajectory_from(data);
}

std::string Trajectory::to_json() const {
    return support::dumps(to_dict(), {.indent = 2, .ensure_ascii = false});
}

// The whole text is built before atomic_write is entered, so a failure while serialising leaves an
// existing file as it was.
void Trajectory::save(const std::string& path) const {
    support::atomic_write(path, to_json());
}

Trajectory Trajectory::load(const std::string& path) {
    return from_dict(support::load_file(path));
}

// ---- ToolGroup ----

ToolGroup ToolGroup::by_name(const std::string& name) {
    // Matching is exact, including case, and takes one name: "READER|WEB", as to_string writes it,
    // is not accepted.
    if (name == "ALL")
        return ALL;
    for (const auto& [member, group] : SINGLE_GROUPS) {
        if (name == member)
            return group;
    }
    throw support::KeyError(support::py_repr(name));
}

std::vector<std::string> ToolGroup::names() const {
    std::vector<std::string> result;
    for (const auto& [member, group] : SINGLE_GROUPS) {
        if (contains(group))
            result.emplace_back(member);
    }
    return result;
}

std::string ToolGroup::to_string() const {
    // Tested before the join, since the full set would otherwise be spelled out as six names. Bits
    // 1 and 16 together give "READER|PARALLEL".
    if (*this == ALL)
        return "ALL";
    return support::join(names(), "|");
}

std::string model_tier_name(ModelTier tier) {
    switch (tier) {
        case ModelTier::FAST:
            return "FAST";
        case ModelTier::BALANCED:
            return "BALANCED";
        case ModelTier::POWERFUL:
            return "POWERFUL";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. The
    // switch has no default label, so a compiler that warns about unhandled enumerators can point
    // out a newly added tier.
    return "BALANCED";
}

}  // namespace quillmere::tern::models
