// tools/call of a trivial tool on loopback, 8 concurrent clients, each with its own session and
// keep-alive connection: our MCP server side by side with a reference server built on the
// official MCP TypeScript SDK (tests/interop/reference_server.mjs; needs node and `npm ci` in
// tests/interop). Reports throughput and p99 latency of each and prints the ratios.
//
// Bounded: CALLS_PER_CLIENT calls per client (after a warm-up), and no run goes on past
// TIME_LIMIT. Loopback only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tern/mcp.hpp"

// Drives the same load against two servers and compares them. Each benchmark brings up its server,
// turns the server's URL into host, port and path, and passes them to run_load, which starts the
// client threads, releases them together and merges their timings into one LoadResult. That result
// goes to the benchmark library as counters and also into a file-level optional, because main
// prints the ratios only after both benchmarks have finished. The in-process server is started
// through its handle, while the reference runs as a child process that lives as long as its
// ReferenceServer object.
extern char** environ;

namespace {

namespace mcp = quillmere::tern::mcp;
using quillmere::support::Json;
using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 8;
constexpr int WARM_UP_CALLS = 200;
constexpr int CALLS_PER_CLIENT = 4000;
// Counted from before the client threads start, so session set-up and warm-up use up part of it.
// Clients check it before each measured call.
constexpr auto TIME_LIMIT = std::chrono::seconds(30);

// Totals over all clients of one run. calls, the rate and the percentiles cover successful calls
// only; with no success they stay 0, which main relies on before dividing.
struct LoadResult {
    long calls = 0;
    long failures = 0;
    double seconds = 0;
    double calls_per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
};

struct Url {
    std::string host;
    int port = 0;
    std::string path;
};

std::optional<Url> parse_url(const std::string& url) {
    std::smatch match;
    if (!std::regex_match(url, match, std::regex(R"(http://([0-9.]+):(\d+)(/\S*))"))) {
        return std::nullopt;
    }
    return Url{match[1], std::stoi(match[2]), match[3]};
}

std::string call_body(int id) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "echo"}, {"arguments", {{"text", "hello"}}}}}}
        .dump();
}

// One client: a session of its own, then calls one after another, each timed.
void run_client(const Url& url, const std::atomic<bool>& go, Clock::time_point deadline,
                std::vector<double>& latencies_ms, long& failures) {
    // Lives for the whole function, so the handshake, the warm-up and the measured calls can share
    // one connection.
    httplib::Client client(url.host, url.port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // request line and body go out as separate writes
    client.set_read_timeout(30);
    // Both reply forms are accepted, plain JSON and an event stream; one_call searches the raw
    // body, so it need not tell them apart.
    httplib::Headers headers = {{"Accept", "application/json, text/event-stream"}};
    Json initialize = {{"jsonrpc", "2.0"},
                       {"id", 0},
                       {"method", "initialize"},
                       {"params",
                        {{"protocolVersion", "2025-06-18"},
                         {"capabilities", Json::object()},
                         {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}};
    auto opened = client.Post(url.path.c_str(), headers, initialize.dump(), "application/json");
    // Without a session no call can be made, so the client's whole quota is booked as failed and
    // it returns without waiting for go.
    if (!opened || opened->status != 200) {
        failures = CALLS_PER_CLIENT;
        return;
    }
    // The session id is known only from the initialize reply, so these two headers are added here
    // and accompany every later request.
    headers.emplace("Mcp-Session-Id", opened->get_header_value("Mcp-Session-Id"));
    headers.emplace("MCP-Protocol-Version", "2025-06-18");
    client.Post(url.path.c_str(), headers,
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
    auto one_call = [&](int id) {
        auto res = client.Post(url.path.c_str(), headers, call_body(id), "application/json");
        // A 200 status alone is not enough, since a JSON-RPC error can arrive with it; the echoed
        // text must be in the body too.
        return res && res->status == 200 && res->body.find("\"hello\"") != std::string::npos;
    };
    for (int i = 0; i < WARM_UP_CALLS; ++i) {
        one_call(i + 1);
    }
    // Holds the warmed-up client back so that all of them begin the measured calls together.
    while (!go.load()) {
        std::this_thread::yield();
    }
    // Reserved up front so that growing the vector does not add work between measured calls.
    latencies_ms.reserve(CALLS_PER_CLIENT);
    for (int i = 0; i < CALLS_PER_CLIENT && Clock::now() < deadline; ++i) {
        auto start = Clock::now();
        // Ids go on after the warm-up: 0 was initialize, 1 to 200 the warm-up, so measured calls
        // use 201 to 4200 and no id repeats within a session.
        bool ok = one_call(WARM_UP_CALLS + i + 1);
        auto end = Clock::now();
        // A failed call leaves no latency behind, so quick errors cannot improve the percentiles.
        if (!ok) {
            ++failures;
            continue;
        }
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
}

LoadResult run_load(const Url& url) {
    // One slot per thread, sized before any thread starts so the references handed out stay valid.
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::vector<double>> latencies(CLIENTS);
    std::vector<long> failures(CLIENTS, 0);
    std::atomic<bool> go{false};
    Clock::time_point deadline = Clock::now() + TIME_LIMIT;
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.emplace_back(run_client, std::cref(url), std::cref(go), deadline,
                             std::ref(latencies[i]), std::ref(failures[i]));
    }
    // Let every client finish its warm-up before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Taken before go is set, so no released client can begin a measured call ahead of the clock.
    auto start = Clock::now();
    go = true;
    for (auto& client : clients) {
        client.join();
    }
    auto end = Clock::now();

    LoadResult result;
    std::vector<double> all;
    for (int i = 0; i < CLIENTS; ++i) {
        all.insert(all.end(), latencies[i].begin(), latencies[i].end());
        result.failures += failures[i];
    }
    std::sort(all.begin(), all.end());
    result.calls = static_cast<long>(all.size());
    result.seconds = std::chrono::duration<double>(end - start).count();
    result.calls_per_second = result.seconds > 0 ? result.calls / result.seconds : 0;
    if (!all.empty()) {
        result.p50_ms = all[all.size() / 2];
        // Index into the sorted latencies, capped at the last element. With all 32000 calls
        // successful it is 32000 * 99 / 100 = 31680; with a single call it is 0.
        result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return result;
}

// The reference server: node running the SDK script, stopped by closing its standard input.
class ReferenceServer {
public:
    static std::unique_ptr<ReferenceServer> start(std::string& why_not) {
        // QM_SOURCE_DIR wins when set; otherwise the root is two levels above this source file's
        // compile-time path.
        std::filesystem::path source =
            std::getenv("QM_SOURCE_DIR") != nullptr
                ? std::filesystem::path(std::getenv("QM_SOURCE_DIR"))
                : std::filesystem::path(__FILE__).parent_path().parent_path();
        std::filesystem::path script = source / "tests/interop/reference_server.mjs";
        if (!std::filesystem::exists(source / "tests/interop/node_modules/@modelcontextprotocol")) {
            why_not = "the MCP SDK is not installed (npm ci in tests/interop)";
            return nullptr;
        }
        // Close-on-exec keeps the parent's pipe ends out of the child. If node inherited the write
        // end of its own standard input, closing ours would never give it end of file. The dup2
        // copies on 0 and 1 do stay open.
        int to_child[2];
        int from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
            why_not = "pipe failed";
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        std::string script_text = script.string();
        char node[] = "node";
        char* argv[] = {node, script_text.data(), nullptr};
        pid_t pid = 0;
        int failed = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends at once; while it held the write end of from_child,
        // the read loop below would never see end of file if node exited without printing.
        close(to_child[0]);
        close(from_child[1]);
        if (failed != 0) {
            close(to_child[1]);
            close(from_child[0]);
            why_not = "node could not be started";
            return nullptr;
        }
        // From here the object owns the process and its input pipe, so the early return below also
        // stops and reaps node.
        auto server = std::unique_ptr<ReferenceServer>(new ReferenceServer(pid, to_child[1]));
        std::string line;
        char c = 0;
        // Blocks until the server has printed its first line, which is its URL. End of file or a
        // read error ends the loop as well.
        while (read(from_child[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(from_child[0]);
        server->url = line;
        if (line.empty()) {
            why_not = "the reference server printed no URL";
            return nullptr;
        }
        return server;
    }

    ~ReferenceServer() {
        // Must come before waitpid: the child exits on end of input, so waiting first would block
        // forever.
        close(stdin_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    std::string url;

private:
    ReferenceServer(pid_t pid, int stdin_fd) : pid_(pid), stdin_(stdin_fd) {}
    pid_t pid_;
    int stdin_;
};

// Filled by the benchmarks and read by main; one stays empty if its benchmark was filtered out or
// skipped.
std::optional<LoadResult> ours_result;
std::optional<LoadResult> reference_result;

void report(benchmark::State& state, const LoadResult& result) {
    // Reports the span measured in run_load, which leaves out thread start and warm-up; this is
    // why the benchmarks are registered with UseManualTime.
    state.SetIterationTime(result.seconds);
    state.counters["calls"] = static_cast<double>(result.calls);
    state.counters["failures"] = static_cast<double>(result.failures);
    state.counters["calls_per_s"] = result.calls_per_second;
    state.counters["p50_ms"] = result.p50_ms;
    state.counters["p99_ms"] = result.p99_ms;
}

void BM_ToolsCall_Ours(benchmark::State& state) {
    auto handle =
        mcp::create_mcp_http_server_bundle("bench_tools", "Bench Tools", std::make_shared<int>(0));
    mcp::register_tool(*handle->server,
                       {.name = "echo",
                        .description = "Return the text unchanged.",
                        .input_schema = {{"type", "object"},
                                         {"properties", {{"text", {{"type", "string"}}}}},
                                         {"required", {"text"}}},
                        .handler = [](const Json& args, mcp::Context&) { return args["text"]; }});
    handle->start();
    auto url = parse_url(handle->url());
    for (auto _ : state) {
        ours_result = run_load(*url);
        report(state, *ours_result);
    }
}

void BM_ToolsCall_ReferenceSdk(benchmark::State& state) {
    std::string why_not;
    auto server = ReferenceServer::start(why_not);
    // A server that did not start and a URL that does not parse both end up as nullopt, so one
    // check handles both.
    auto url = server ? parse_url(server->url) : std::nullopt;
    if (!url) {
        state.SkipWithError(("reference server unavailable: " + why_not).c_str());
        for (auto _ : state) {
        }
        return;
    }
    for (auto _ : state) {
        reference_result = run_load(*url);
        report(state, *reference_result);
    }
}

}  // namespace

// One iteration is already a full load run; without a fixed count the library could repeat it to
// fill its minimum time.
BENCHMARK(BM_ToolsCall_Ours)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolsCall_ReferenceSdk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // A write to a connection or pipe whose other end has closed then returns an error, which is
    // counted as a failed call, instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Guards both divisions: a positive reference rate means at least one successful call there,
    // and so a latency to divide by.
    if (ours_result && reference_result && reference_result->calls_per_second > 0 &&
        ours_result->p99_ms > 0) {
        std::printf("\n%d clients, tools/call of a trivial tool on loopback\n", CLIENTS);
        std::printf("%-22s %12s %10s %10s %9s\n", "server", "calls/s", "p50 ms", "p99 ms",
                    "failures");
        for (const auto& [name, result] : {std::pair{"ours (C++)", *ours_result},
                                           std::pair{"reference (TS SDK)", *reference_result}}) {
            std::printf("%-22s %12.0f %10.3f %10.3f %9ld\n", name, result.calls_per_second,
                        result.p50_ms, result.p99_ms, result.failures);
        }
        // Above 1 means ours is faster: 30000 against 10000 calls/s prints 3.00x. For the latency
        // ratio below, smaller is better.
        std::printf("throughput ratio (ours / reference): %.2fx (target >= 3x)\n",
                    ours_result->calls_per_second / reference_result->calls_per_second);
        std::printf("p99 latency ratio (ours / reference): %.2f (target <= 1)\n",
                    ours_result->p99_ms / reference_result->p99_ms);
    } else {
        std::printf("\nno ratios: the reference server did not run\n");
    }
    return 0;
}
