// A small MCP server for the interoperability test: serves three tools on loopback, prints its
// URL as the first line of standard output, and stops when standard input closes.
#include <iostream>
#include <memory>
#include <string>

#include "support/errors.hpp"
#include "tern/mcp.hpp"

namespace mcp = quillmere::tern::mcp;
using quillmere::support::Json;

// Registers three tools on one HTTP server, one for each kind of outcome a client must handle: a
// plain result, a result preceded by progress reports, and a handler that throws. It then starts
// the server, prints the address and keeps the main thread waiting on standard input, so the
// parent process decides how long the server lives.
int main() {
    auto handle = mcp::create_mcp_http_server_bundle("interop_tools", "Interop Tools",
                                                     std::make_shared<int>(0));
    mcp::register_tool(*handle->server,
                       {.name = "echo",
                        .description = "Return the text unchanged.",
                        .title = "Echo",
                        .annotations = Json{{"readOnlyHint", true}},
                        .input_schema = {{"type", "object"},
                                         {"properties", {{"text", {{"type", "string"}}}}},
                                         {"required", {"text"}}},
                        .handler = [](const Json& args, mcp::Context&) { return args["text"]; }});
    mcp::register_tool(*handle->server,
                       {.name = "count_with_progress",
                        .description = "Count to steps, reporting progress at every step.",
                        .input_schema = {{"type", "object"},
                                         {"properties", {{"steps", {{"type", "integer"}}}}},
                                         {"required", {"steps"}}},
                        .handler = [](const Json& args, mcp::Context& ctx) {
                            int steps = args["steps"].get<int>();
                            for (int step = 1; step <= steps; ++step) {
                                // With steps = 3 the client gets the reports 1, 2 and 3 of 3 and
                                // then "counted 3"; with 0 it gets no report and "counted 0".
                                ctx.report_progress(step, steps, "step " + std::to_string(step));
                            }
                            return Json("counted " + std::to_string(steps));
                        }});
    mcp::register_tool(*handle->server, {.name = "fail",
                                         .description = "Always fails.",
                                         .handler = [](const Json&, mcp::Context&) -> Json {
                                             // The lambda names Json as its return type because a
                                             // body that only throws would otherwise be deduced to
                                             // return void.
                                             throw quillmere::support::RuntimeError("it broke");
                                         }});
    handle->start();
    // std::endl flushes, so a parent reading through a pipe gets the address at once, before this
    // process blocks on its input.
    std::cout << handle->url() << std::endl;
    std::string line;
    // Lines that arrive are dropped; only the end of input leaves the loop.
    while (std::getline(std::cin, line)) {
    }
    handle->stop();
    return 0;
}
