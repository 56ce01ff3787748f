// quillmere agent [--provider KEY] [--model M] [--system-prompt TEXT] [--tools reader,...]
//                 [--json] [--interactive] PROMPT
// Runs one completion through the agent library and prints the answer, the usage and the cost
// (with --json the whole trajectory); --interactive runs the program's own interface instead.
#include <iostream>
#include <memory>
#include <string>

#include "app/agent_failure.hpp"
#include "app/cli_support.hpp"
#include "app/commands.hpp"
#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "tern/agent.hpp"
#include "tern/config.hpp"
#include "tern/display.hpp"
#include "tern/models.hpp"
#include "tern/provider.hpp"
#include "tern/providers/codex.hpp"
#include "tern/providers/harrow.hpp"
#include "tern/providers/keelson.hpp"

namespace quillmere::app {

namespace {

// The defaults here are what the command line leaves when an option is absent. An empty string
// stands for "not given", so the run functions test for emptiness before they pass a value on.
struct AgentRequest {
    std::string provider = "claude";
    std::string model;
    std::string system_prompt;
    std::string tools;
    bool json = false;
    bool interactive = false;
    std::string prompt;
};

// "reader,parallel" -> READER | PARALLEL; case and blanks around names do not matter.
tern::models::ToolGroup parse_tools(const std::string& text) {
    tern::models::ToolGroup groups;
    for (const std::string& part : support::split(text, ",")) {
        std::string name = support::strip(part);
        for (char& c : name) {
            // The cast to unsigned char comes first because std::toupper is undefined for negative
            // values, which a plain char can hold for non-ASCII bytes.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // A blank piece refuses the whole list instead of being skipped: "reader, ,exec" strips to
        // an empty second name and raises the error, which quotes the text as given.
        if (name.empty()) {
            throw support::ValueError("--tools: empty tool group name in " +
                                      support::py_repr(text));
        }
        groups |= tern::models::ToolGroup::by_name(name);
    }
    return groups;
}

// Turns the "not given" empty string into nullopt, so `--model ""` acts like leaving the option
// out.
std::optional<std::string> non_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Hands the prompt to the provider's interactive start and passes the program's exit status on.
// The json flag plays no part here.
void run_interactive(const AgentRequest& request, const std::string& provider_key) {
    auto provider = tern::provider::get_provider(provider_key);
    tern::provider::SessionOptions options;
    options.model = non_empty(request.model);
    options.system_prompt = non_empty(request.system_prompt);
    // Without --tools no restriction is merged into the options, whereas run_completion passes
    // ToolGroup::ALL explicitly.
    if (!request.tools.empty()) {
        options.update(provider->resolve_tool_restrictions(parse_tools(request.tools)));
    }
    const tern::models::InteractiveResult result =
        provider->start_interactive(request.prompt, {}, 0, options);
    // Zero returns normally. Otherwise 3 stays 3, and -2 (SIGINT) becomes 128 - (-2) = 130.
    if (result.exit_code != 0) {
        // A program ended by a signal reports minus its number; a shell shows 128 + number.
        throw CLI::RuntimeError(result.exit_code > 0 ? result.exit_code : 128 - result.exit_code);
    }
}

void run_completion(const AgentRequest& request, const std::string& provider_key) {
    // The live transcript goes to standard error, so standard output carries only the answer.
    tern::display::PlainTextDisplay shown(std::cerr);
    // Puts the previous global display back on every way out, exceptions included. It is declared
    // after `shown` and so destroyed before it, which keeps the global from pointing at a dead
    // object. The shared_ptr has an empty deleter because `shown` lives on the stack.
    struct Installed {
        std::shared_ptr<tern::display::Display> previous;
        ~Installed() { tern::display::set_global_display(previous); }
    } installed{tern::display::set_global_display(
        std::shared_ptr<tern::display::Display>(&shown, [](tern::display::Display*) {}))};

    tern::agent::Agent agent(tern::agent::AgentOptions{
        .provider = provider_key,
        .model = non_empty(request.model),
        .tools = request.tools.empty() ? tern::models::ToolGroup::ALL : parse_tools(request.tools),
        .system_prompt = non_empty(request.system_prompt),
    });
    // This function writes to standard output only after this call returns, so a run that throws
    // prints no partial answer there.
    const tern::models::Trajectory trajectory = agent.completion(request.prompt);

    // The trajectory replaces the plain report, so a reader of standard output gets no usage lines
    // mixed in with the JSON.
    if (request.json) {
        std::cout << trajectory.to_json() << "\n";
        return;
    }
    const tern::models::UsageStats usage = trajectory.total_usage();
    // A trajectory without a result prints as an empty answer, and the usage lines still follow.
    std::cout << trajectory.result().value_or("") << "\n\n";
    std::cout << "usage: " << usage.input_tokens << " input, " << usage.output_tokens << " output, "
              << usage.cache_read_tokens << " cache read, " << usage.cache_write_tokens
              << " cache write tokens\n";
    // The cost is written as the JSON writer formats the number; nothing is rounded here.
    std::cout << "cost: $" << support::dumps(support::Json(usage.cost_usd)) << "\n";
    std::cout << "turns: " << trajectory.num_turns()
              << ", tool calls: " << trajectory.total_tool_calls()
              << ", duration: " << trajectory.duration_ms << " ms\n";
}

void run_agent(const AgentRequest& request) {
    // The providers are registered before either run function looks one up by its key.
    tern::providers::keelson::register_provider();
    tern::providers::codex::register_provider();
    tern::providers::harrow::register_provider();
    // Both run functions take the canonical key: "claude" becomes "keelson" here.
    const std::string provider_key = tern::config::canonical_provider(request.provider);
    // The interactive run stays outside the try block below, so its errors go to the caller
    // without the added explanation.
    if (request.interactive) {
        run_interactive(request, provider_key);
        return;
    }
    // Only a ProgramError is explained here. Other errors, such as the ValueError for a bad
    // --tools list, pass through.
    try {
        run_completion(request, provider_key);
    } catch (const tern::provider::ProgramError& error) {
        // The library's text, then what the program itself said and what to do about it.
        const std::string program = program_name(request.provider);
        std::cerr << "quillmere: error: " << error.what() << "\n"
                  << describe_failure(program, explain_failure(program, error), "  ");
        // The message is already printed, so this exception only carries exit status 1.
        throw CLI::RuntimeError(1);
    }
}

}  // namespace

void add_agent_command(CLI::App& app) {
    CLI::App* command =
        app.add_subcommand("agent",
                           "Run one prompt through a coding-agent program and print "
                           "the answer, its usage and its cost");
    // The options write into this object and the callback reads it after this function has
    // returned. The callback's shared pointer keeps it alive until then.
    auto request = std::make_shared<AgentRequest>();
    add_provider_option(command, request->provider, AGENT_PROGRAMS);
    command->add_option("--model", request->model, "Model name (default: the program's own)");
    command->add_option("--system-prompt", request->system_prompt, "System prompt");
    command->add_option("--tools", request->tools,
                        "Tool groups the agent may use, comma-separated: reader, writer, exec, "
                        "web, parallel, interaction, all (default: all)");
    command->add_flag("--json", request->json, "Print the whole trajectory as JSON");
    command->add_flag("--interactive", request->interactive,
                      "Run the program's own interface on this terminal instead");
    // The prompt is required with --interactive too.
    command->add_option("PROMPT", request->prompt, "The prompt")->required();
    add_verbose_flag(command);
    command->callback([request] { run_agent(*request); });
}

}  // namespace quillmere::app
