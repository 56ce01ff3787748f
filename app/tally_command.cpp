// quillmere tally DIR [--skip PART ...]: one line per saved trajectory below a folder (agent,
// model, tokens, cost) and the total cost, read cheaply from each file's head and tail.
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/cli_support.hpp"
#include "app/commands.hpp"
#include "tern/brisk_tally.hpp"

namespace quillmere::app {

namespace {

// Prints each record as the walk hands it over and keeps just a running sum and a count, so the
// records need not be held in memory.
void run_tally(const std::string& directory, const std::vector<std::string>& skip_parts) {
    using tern::brisk_tally::BriskTally;
    double total = 0.0;
    std::size_t count = 0;
    BriskTally::iter_directory(directory,
                               [&](BriskTally& record) {
                                   std::cout << fmt::format(
                                       "{}  {}  {}  {} tokens  ${:.4f}\n", record.path.value_or(""),
                                       record.agent.empty() ? "-" : record.agent, record.model,
                                       record.total_tokens(), record.cost_usd);
                                   // Adds the unrounded cost, so the total can differ from the sum
                                   // of the printed lines: two costs of 0.00004 each show as
                                   // $0.0000, yet the total shows as $0.0001.
                                   total += record.cost_usd;
                                   ++count;
                                   return true;
                               },
                               {.skip_parts = skip_parts});
    // A folder without trajectories still gets this line, as "Total: $0.0000 over 0 trajectories".
    std::cout << fmt::format("Total: ${:.4f} over {} {}\n", total, count,
                             count == 1 ? "trajectory" : "trajectories");
}

}  // namespace

void add_tally_command(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
        "tally", "List the saved trajectories below a folder with their cost, and the total");
    // Shared with the callback, since parsing fills them in after this function has returned.
    auto directory = std::make_shared<std::string>();
    auto skip_parts = std::make_shared<std::vector<std::string>>();
    command
        ->add_option("DIR", *directory,
                     "Folder to search (sessions/<id>/trajectory.json and *.traj.json files)")
        ->required()
        ->check(CLI::ExistingDirectory);
    // The vector makes the option take several words, so "--skip a b" leaves out both parts;
    // option_text changes just what the help shows.
    command
        ->add_option("--skip", *skip_parts,
                     "Leave out files with a path component below DIR equal to PART")
        ->option_text("PART ...");
    add_verbose_flag(command);
    command->callback([directory, skip_parts] { run_tally(*directory, *skip_parts); });
}

}  // namespace quillmere::app
