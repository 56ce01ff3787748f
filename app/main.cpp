// The quillmere command: runs the system's entries on a repository's docs folder.
//
// Exit statuses: 0 done; 1 an error while running, printed as "quillmere: error: <message>"
// (or a run that ended with failed or missing pages); 2 a usage mistake, printed the same way
// with a pointer to --help; 128 + N ended by signal N.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/cli_support.hpp"
#include "app/commands.hpp"
#include "support/errors.hpp"
#include "support/logging.hpp"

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

namespace {

// "quillmere document", the deepest subcommand named on the command line.
std::string command_path(CLI::App* app) {
    std::string path = app->get_name();
    for (CLI::App* sub :
         app->get_subcommands([](CLI::App* candidate) { return candidate->count() > 0; })) {
        return path + " " + command_path(sub);
    }
    return path;
}

// The first word on the command line that no option or argument took, when it looks like an
// option: CLI11 checks required options before it reports such words, and "--grpah x" would be
// reported as "--graph is required".
std::string unknown_option(CLI::App* app) {
    for (const std::string& word : app->remaining()) {
        if (word.size() > 1 && word[0] == '-') {
            return word;
        }
    }
    for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
        if (std::string found = unknown_option(sub); !found.empty()) {
            return found;
        }
    }
    return "";
}

int usage_error(CLI::App& app, const CLI::ParseError& error) {
    const std::string unknown = unknown_option(&app);
    std::string message = unknown.empty() ? error.what() : "unknown option " + unknown;
    std::cerr << "quillmere: error: " << message << "\nRun '" << command_path(&app)
              << " --help' to see the options.\n";
    return EXIT_USAGE;
}

}  // namespace
}  // namespace quillmere::app

int main(int argc, char** argv) {
    namespace app_ns = quillmere::app;
    // Progress reaches a pipe or a log file line by line, as it reaches a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Info records of the library's loggers are shown with -v/--verbose only.
    quillmere::support::set_log_level(quillmere::support::LogLevel::warning);
    CLI::App app{"quillmere: writes and maintains a documentation wiki for a source repository",
                 "quillmere"};
    app.set_version_flag("--version", std::string("quillmere ") + QM_VERSION);
    app.require_subcommand(0, 1);
    app.footer(
        "Exit status: 0 done, 1 an error while running (or pages failed or missing), 2 a usage "
        "mistake, 128+N ended by signal N.");
    for (auto add : app_ns::COMMANDS) {
        if (add != nullptr) {
            add(app);
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& done) {
        return app.exit(done);  // --help, --version
    } catch (const CLI::RuntimeError& failed) {
        return failed.get_exit_code();  // a subcommand's own status; it said why
    } catch (const CLI::ParseError& error) {
        return app_ns::usage_error(app, error);
    } catch (const quillmere::support::PyError& error) {
        std::cout.flush();
        std::cerr << "quillmere: error: " << error.message() << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "quillmere: error: " << error.what() << "\n";
        return 1;
    }
    if (app.get_subcommands().empty()) {
        std::cout << app.help();
    }
    return 0;
}
