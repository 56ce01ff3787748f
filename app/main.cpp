// The quillmere command: runs the system's entries on a repository's docs folder.
#include <iostream>

#include "app/commands.hpp"
#include "support/errors.hpp"

#ifndef QM_VERSION
#define QM_VERSION "0.0.0"
#endif

namespace quillmere::app {
// Subcommands, in the order --help lists them.
const AddCommand COMMANDS[] = {
    add_document_command,  add_update_command,  add_organize_command,
    add_crosslink_command, add_tally_command,   add_prices_command,
    add_agent_command,     add_outline_command, nullptr,
};
}  // namespace quillmere::app

int main(int argc, char** argv) {
    CLI::App app{"quillmere: writes and maintains a documentation wiki for a source repository",
                 "quillmere"};
    app.set_version_flag("--version", std::string("quillmere ") + QM_VERSION);
    app.require_subcommand(0, 1);
    for (auto add : quillmere::app::COMMANDS) {
        if (add != nullptr) {
            add(app);
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    } catch (const quillmere::support::PyError& error) {
        std::cerr << quillmere::support::describe(error) << "\n";
        return 1;
    }
    if (app.get_subcommands().empty()) {
        std::cout << app.help();
    }
    return 0;
}
