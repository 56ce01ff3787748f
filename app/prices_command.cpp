// quillmere prices [list | set AGENT MODEL --input X --cached-input Y --output Z |
//                   unset AGENT MODEL]: shows the prices in force (shipped and the user's own)
// and edits the user's overrides in the user configuration.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/cli_support.hpp"
#include "app/commands.hpp"
#include "support/errors.hpp"
#include "support/json.hpp"
#include "tern/config.hpp"
#include "tern/pricing.hpp"

namespace quillmere::app {

namespace {

using support::Json;

// A stored value as the listing shows it: numbers as written, a text quoted, "-" when absent.
std::string cell(const Json& value) {
    return value.is_null() ? "-" : support::dumps(value, {.ensure_ascii = false});
}

// Prints the table in two passes: the first collects all cells as text and finds the width of each
// column, the second pads and prints.
void run_list() {
    Json rows = tern::pricing::describe_pricing();
    const std::array<std::string, 6> headings = {"AGENT",        "MODEL",  "INPUT",
                                                 "CACHED_INPUT", "OUTPUT", "SOURCE"};
    std::vector<std::array<std::string, 6>> table;
    // The headings are the first row of the table, so they count towards the widths like any other
    // row.
    table.push_back(headings);
    for (const Json& row : rows) {
        // Every row is expected to carry all six keys. A price that is not set comes as null and
        // is shown as "-".
        table.push_back({program_name(row["agent"].get<std::string>()),
                         row["model"].get<std::string>(), cell(row["input"]),
                         cell(row["cached_input"]), cell(row["output"]),
                         row["source"].get<std::string>()});
    }
    std::array<std::size_t, 6> widths{};
    for (const auto& line : table) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            // With the heading INPUT and the one price 1.25 the width is 5, so the price is
            // printed with one space of padding and the two that separate the columns.
            widths[i] = std::max(widths[i], line[i].size());
        }
    }
    for (const auto& line : table) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // The last column is left unpadded, so that no line ends in spaces.
            text += i + 1 < line.size() ? fmt::format("{:<{}}  ", line[i], widths[i]) : line[i];
        }
        std::cout << text << "\n";
    }
    std::cout << "US dollars per 1,000,000 tokens. User prices: "
              << tern::config::user_config_path() << "\n";
}

// A price: a finite number, zero or more.
const CLI::Validator PRICE(
    [](std::string& text) -> std::string {
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        // strtod stops at the first character it can't use, so "3x" leaves end on the x and is
        // refused. An empty text leaves end on the terminator and needs its own test. "nan", "inf"
        // and the overflowing "1e999" do parse, and isfinite turns them away.
        if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0) {
            // CLI11 takes a non-empty result as the error message, so a bad price ends as a usage
            // mistake before anything is saved.
            return "a price is a number of 0 or more, not " + text;
        }
        return "";
    },
    "PRICE");

// A price of 0 is valid, so the numbers alone can't tell a given option from one left out; the
// option pointers are kept for their count(). CLI11 owns those options, and they live as long as
// the app in main.
struct SetRequest {
    std::string agent;
    std::string model;
    double input = 0.0;
    double cached_input = 0.0;
    double output = 0.0;
    CLI::Option* input_option = nullptr;
    CLI::Option* cached_input_option = nullptr;
    CLI::Option* output_option = nullptr;
};

// Stores just the rates that were given: "--input 3 --output 0" makes {"input": 3.0, "output":
// 0.0}, with no cached_input key.
void run_set(const SetRequest& request) {
    Json rates = Json::object();
    if (request.input_option->count() > 0) {
        rates["input"] = request.input;
    }
    if (request.cached_input_option->count() > 0) {
        rates["cached_input"] = request.cached_input;
    }
    if (request.output_option->count() > 0) {
        rates["output"] = request.output;
    }
    // Checked before the save, so a call without any price leaves the configuration as it was. It
    // is thrown while the command runs, not by an option check, so the status is 1 and not 2.
    if (rates.empty()) {
        throw support::ValueError("give at least one of --input, --cached-input, --output");
    }

    tern::pricing::set_user_pricing(request.agent, request.model, rates);
    std::string agent = program_name(request.agent);
    // Read back after the save, so the message shows the prices now in force and not merely the
    // ones just typed. The lookup takes the canonical provider name, while the save above takes
    // the agent as typed.
    Json effective =
        tern::pricing::get_pricing(tern::config::canonical_provider(request.agent), request.model);
    std::cout << "Saved user prices for " << agent << " " << request.model
              << ". In force: " << support::dumps(effective) << "\n";
}

// Having nothing to remove is not an error: the command says so and still ends with status 0.
void run_unset(const std::string& agent_name, const std::string& model) {
    std::string agent = program_name(agent_name);
    if (tern::pricing::unset_user_pricing(agent_name, model)) {
        std::cout << "Removed the user prices for " << agent << " " << model << ".\n";
    } else {
        std::cout << "No user prices for " << agent << " " << model << "; nothing changed.\n";
    }
}

}  // namespace

void add_prices_command(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
        "prices", "Show the model prices in force, or set or remove your own (default: list)");
    // Zero is allowed so that a bare "quillmere prices" parses; the callback at the end then
    // prints the list.
    command->require_subcommand(0, 1);

    CLI::App* list = command->add_subcommand("list", "List every priced agent and model");
    list->callback(run_list);

    CLI::App* set = command->add_subcommand(
        "set", "Set your own prices for an agent's model (US dollars per 1,000,000 tokens)");
    auto request = std::make_shared<SetRequest>();
    set->add_option("AGENT", request->agent, "The agent program: claude, codex, harrow")
        ->required();
    set->add_option("MODEL", request->model, "Model name as the agent reports it")->required();
    request->input_option =
        set->add_option("--input", request->input, "Price of input tokens")->check(PRICE);
    request->cached_input_option =
        set->add_option("--cached-input", request->cached_input,
                        "Price of input tokens read from the prompt cache")
            ->check(PRICE);
    request->output_option =
        set->add_option("--output", request->output, "Price of output tokens")->check(PRICE);
    set->callback([request] { run_set(*request); });

    CLI::App* unset = command->add_subcommand("unset", "Remove your own prices for a model");
    auto agent = std::make_shared<std::string>();
    auto model = std::make_shared<std::string>();
    unset->add_option("AGENT", *agent, "The agent program: claude, codex, harrow")->required();
    unset->add_option("MODEL", *model, "Model name")->required();
    unset->callback([agent, model] { run_unset(*agent, *model); });

    add_verbose_flag(command);
    // CLI11 runs this callback after that of a subcommand too. Without the test, "prices list"
    // would print the table twice, and "set" and "unset" would print it after their own message.
    command->callback([command] {
        if (command->get_subcommands().empty()) {
            run_list();
        }
    });
}

}  // namespace quillmere::app
