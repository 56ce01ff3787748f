// quillmere outline DOCS --graph FILE [--candidates FILE] [--session-id ID] [--workspace DIR]:
// serves the outline tools (save_unit_outline, get_processing_order) to an IDE agent over MCP
// for one session on the docs folder, until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>

#include "app/cli_support.hpp"
#include "app/commands.hpp"
#include "mcp/session.hpp"
#include "mcp/tools/unit_outline.hpp"
#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/misc.hpp"
#include "support/paths.hpp"
#include "tern/mcp.hpp"

namespace quillmere::app {

namespace {

namespace outline = mcp::tools::unit_outline;
using mcp::session::Session;
using mcp::session::SessionStore;
using support::Json;

// What the command line gave, filled in by CLI11 while it parses. An empty candidates_file,
// session_id or workspace_dir means the option was left out, and make_session then picks the
// default.
struct OutlineRequest {
    std::string docs_dir;
    std::string graph_file;
    std::string candidates_file;
    std::string session_id;
    std::string workspace_dir;
};

// Builds the one session of this command from the request. Wrong JSON shapes throw ValueError
// here, before a server exists, so run_outline has nothing to shut down when that happens.
std::shared_ptr<Session> make_session(const OutlineRequest& request) {
    auto session = std::make_shared<Session>();
    session->session_id = request.session_id.empty() ? support::uuid4_str() : request.session_id;
    // Made absolute first, since the default workspace below is joined onto it.
    session->output_dir = support::abspath(request.docs_dir);
    const Json graph =
        reading(request.graph_file, [&] { return support::load_file(request.graph_file); });
    // The loop below takes the keys as component ids, so only an object will do, though an empty
    // one passes.
    if (!graph.is_object()) {
        throw support::ValueError("The component graph " + request.graph_file +
                                  " must be a JSON object of component records");
    }
    session->components = graph;
    // Without a candidates file every component is a candidate: a graph {"a": {...}, "b": {...}}
    // adds the ids "a" and "b", in the order in which items() walks them.
    if (request.candidates_file.empty()) {
        for (const auto& [id, record] : graph.items()) {
            session->leaf_nodes.push_back(id);
        }
    } else {
        session->leaf_nodes = reading(request.candidates_file,
                                      [&] { return support::load_file(request.candidates_file); });
        if (!session->leaf_nodes.is_array()) {
            throw support::ValueError("The candidates file " + request.candidates_file +
                                      " must be a JSON list of component ids");
        }
    }
    // For docs in /w/docs the default is /w/docs/temp/outline. A folder given with --workspace is
    // resolved by abspath instead and need not lie below the docs folder.
    session->workspace = std::make_shared<mcp::session::Workspace>(
        request.workspace_dir.empty() ? support::join({session->output_dir, "temp", "outline"})
                                      : support::abspath(request.workspace_dir));
    return session;
}

// A tool that runs one handler with the session's lock held, so that two calls on one session
// never interleave.
tern::mcp::ToolFunction outline_tool(std::string name, std::string description, Json properties,
                                     std::string (*handler)(const Json&, SessionStore&),
                                     std::shared_ptr<SessionStore> store) {
    // The schema names session_id as the one required property for both tools, so a save call
    // without unit_outline still meets the schema and reaches its handler. The closure holds its
    // own shared_ptr to the store, which keeps the store alive as long as the tool can be called.
    return {.name = std::move(name),
            .description = std::move(description),
            .input_schema = {{"type", "object"},
                             {"properties", std::move(properties)},
                             {"required", {"session_id"}}},
            .handler = [handler, store](const Json& arguments, tern::mcp::Context&) -> Json {
                const auto found = arguments.find("session_id");
                const auto session = found == arguments.end() ? nullptr : store->get(*found);
                // With a missing or unknown id there is no session mutex to take. The handler
                // still runs, without a lock, so that the answer to such a call comes from the
                // handler itself.
                if (!session) {
                    return handler(arguments, *store);
                }
                // The handler must not lock session->mutex again, because a std::mutex is not
                // recursive. The local session pointer is declared before the guard and so
                // destroyed after it, which keeps the mutex alive until it is unlocked.
                const std::lock_guard<std::mutex> lock(session->mutex);
                return handler(arguments, *store);
            }};
}

// Runs the server from start to stop on the calling thread. The session is stored and both tools
// are registered before start(), so the first request already finds them.
void run_outline(const OutlineRequest& request) {
    auto store = std::make_shared<SessionStore>();
    const std::shared_ptr<Session> session = make_session(request);
    store->add(session);

    const Json session_id_schema = {{"type", "string"},
                                    {"description", "The session id printed by quillmere outline"}};
    auto handle = tern::mcp::create_mcp_http_server_bundle("quillmere_outline",
                                                           "Quillmere Outline Tools", store);
    tern::mcp::register_tool(
        *handle->server,
        outline_tool(
            "save_unit_outline",
            "Save your clustering as the module tree of the session: a JSON object from "
            "module name to {\"components\": [component ids], \"children\": {...}}. "
            "Writes unit_outline.json, checks the ids and writes the leaf-first "
            "processing order.",
            {{"session_id", session_id_schema},
             {"unit_outline", {{"type", "object"}, {"description", "The module tree to save"}}}},
            outline::handle_save_unit_outline, store));
    tern::mcp::register_tool(
        *handle->server,
        outline_tool("get_processing_order",
                     "Write the leaf-first processing order of the session's module tree, each "
                     "module with the path at which its page is to be saved.",
                     {{"session_id", session_id_schema}}, outline::handle_get_processing_order,
                     store));

    // The signals are taken by sigwait below: blocked before the server starts its threads, so
    // that none of them receives one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // New threads inherit this mask. In a thread that had the signals unblocked, their default
    // action would end the process before handle->stop(). A signal that arrives between this line
    // and sigwait stays pending and is taken there.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    handle->start();
    // Printed once the server has started and flushed before the wait, so that whoever launched
    // the command can read the address and the session id while it keeps running.
    std::cout << "url: " << handle->url() << "\n"
              << "session: " << session->session_id << "\n"
              << std::flush;
    int received = 0;
    // Blocks until one of the two signals comes. The signal is consumed here, so after stop() the
    // function returns normally and the command ends with status 0, not 128 + N.
    sigwait(&stop_signals, &received);
    handle->stop();
}

}  // namespace

void add_outline_command(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
        "outline",
        "Serve the outline tools (save_unit_outline, get_processing_order) to an IDE agent over "
        "MCP for one session, until interrupted");
    // The options below write into this object during parsing, after this function has returned;
    // the copy of the pointer in the callback keeps it alive until then.
    auto request = std::make_shared<OutlineRequest>();
    command->add_option("DOCS", request->docs_dir, "The docs folder")->required();
    command
        ->add_option("--graph", request->graph_file,
                     "The component graph (JSON object of component records): its ids are the "
                     "analysis index")
        ->required()
        ->check(CLI::ExistingFile);
    // A path that is not a file is a usage mistake, caught during parsing. What the file holds is
    // looked at later, in make_session.
    command
        ->add_option("--candidates", request->candidates_file,
                     "JSON list of the clustering candidates (default: every graph id)")
        ->check(CLI::ExistingFile);
    command->add_option("--session-id", request->session_id,
                        "The session id (default: a fresh UUID)");
    command->add_option("--workspace", request->workspace_dir,
                        "Folder for the tools' result files (default: DOCS/temp/outline)");
    add_verbose_flag(command);
    command->callback([request] { run_outline(*request); });
}

}  // namespace quillmere::app
