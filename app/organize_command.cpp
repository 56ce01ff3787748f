// quillmere organize DOCS [--layout hierarchical|flat]: puts every page of a docs folder where
// the layout expects it, fixes the links between pages, and prints what moved.
#include <iostream>
#include <memory>
#include <string>

#include "app/cli_support.hpp"
#include "app/commands.hpp"
#include "app/run_lock.hpp"
#include "src/be/page_atlas.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"

namespace quillmere::app {

namespace {

void run_organize(const std::string& docs_dir, const std::string& requested_layout) {
    // The pages may not move under a documentation or update run of the same folder.
    const RunLock lock(support::abspath(docs_dir));
    namespace page_atlas = be::page_atlas;
    const std::string layout =
        requested_layout.empty() ? page_atlas::docs_layout(docs_dir) : requested_layout;

    // The moves are reported on standard output below, from the records of the pass.
    support::LogCapture capture;
    page_atlas::organize_docs(docs_dir, layout);

    std::size_t moved = 0;
    for (const support::LogRecord& record : capture.records()) {
        if (record.logger == page_atlas::logger().name() &&
            record.level == support::LogLevel::info && record.message.starts_with("Moved ")) {
            std::cout << record.message << "\n";
            ++moved;
        }
    }
    std::cout << "Organized " << docs_dir << " in the " << layout << " layout: " << moved
              << (moved == 1 ? " page" : " pages") << " moved.\n";
}

}  // namespace

void add_organize_command(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
        "organize",
        "Put every page of a docs folder where the layout expects it and fix the links between "
        "pages");
    auto docs_dir = std::make_shared<std::string>();
    auto layout = std::make_shared<std::string>();
    command->add_option("DOCS", *docs_dir, "The docs folder (holds unit_outline.json)")
        ->required()
        ->check(CLI::ExistingDirectory);
    command
        ->add_option("--layout", *layout,
                     "Page layout to organize into (default: the layout recorded in "
                     "metadata.json, or hierarchical for new docs)")
        ->check(CLI::IsMember({be::page_atlas::LAYOUT_HIERARCHICAL, be::page_atlas::LAYOUT_FLAT}));
    add_verbose_flag(command);
    command->callback([docs_dir, layout] { run_organize(*docs_dir, *layout); });
}

}  // namespace quillmere::app
