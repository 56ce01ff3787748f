// The agent tool server (TernArmory), each operation against a floor measured in the same run:
//
// (1) read_code_components of 2,000 ids (10% unknown, 5% repeated, a third spelled "./...") on
//     graphs of 10,000 and 100,000 components, against one hash look-up per id (already
//     normalised) in a table of every component's stripped source and copying the sources found
//     into one reserved text (target: at most 3x; the large graph at most 1.5x the small one);
// (2) the editor on a 2 MiB page with 100 Mermaid diagrams, through str_replace_editor as the
//     agent calls it (so every change is followed by the Mermaid check): str_replace, insert,
//     undo_edit, each against reading and writing the page once, and a 200-line view against
//     reading it once (target: at most 3x each); a view of a 50 MiB page must stop at the clip:
//     its time against reading 16 KiB, and against the same view of the 2 MiB page (it must not
//     grow with the file);
// (2b) str_replace on an 8 MiB page of repeated lines with a 256 KiB old_str made of the same
//     lines that does not occur (a search that compares each candidate in full is page size
//     times old_str size here), through str_replace_editor with its Mermaid check, against
//     reading the page once (target: at most 3x);
// (3) over MCP: read_code_components of a component whose source is 10 MiB, through the real
//     server on loopback to a client that discards the body as it arrives, against the in-process
//     call plus one dump of its result as the server writes JSON (into room reserved for its
//     escapes), sent over a loopback socket to a reader that discards it (target: at most 2x).
//
// Times are CPU seconds of the whole process (the server's threads included), so that other
// load on the machine does not skew the ratios. Each iteration is a pair: the floor, then the
// operation, in the same process so that both see the same load; each ratio is the median of the
// per-pair ratios, printed with its min and max, and each growth (100,000 / 10,000 components,
// 50 MiB / 2 MiB page) is the operation's growth divided by its floor's own growth, pair by pair.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/cpu_time.hpp"
#include "src/be/dependency_analyzer/models/core.hpp"
#include "src/be/tern_armory.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "tern/mcp_arguments.hpp"
#include "tests/mcp_client.hpp"
#include "tests/temp_dir.hpp"

namespace {

namespace support = quillmere::support;
namespace core = quillmere::be::dependency_analyzer::models::core;
using quillmere::be::agent_tools::deps::QuillmereDeps;
using quillmere::be::tern_armory::EditorArguments;
using quillmere::be::tern_armory::TernArmory;
namespace mcp_arguments = quillmere::tern::mcp_arguments;
using support::Json;

constexpr std::size_t IDS_PER_CALL = 2000;
constexpr std::size_t PAGE_BYTES = 2 << 20;
constexpr int PAGE_DIAGRAMS = 100;
constexpr std::size_t HUGE_PAGE_BYTES = 50 << 20;
constexpr std::size_t LONG_PAGE_BYTES = 8 << 20;
constexpr std::size_t ABSENT_OLD_STR_BYTES = 256 << 10;
constexpr std::size_t MCP_SOURCE_BYTES = 10 << 20;

namespace bench = quillmere::bench;

// The paired runs of each case, for the ratios printed at the end.
std::map<std::string, bench::Pairs> pairs;

// Runs the floor and then the operation once per iteration, a pair; `prepare` runs untimed before
// the pair and `restore` after it. The iteration's time is the operation's.
void measure(
    benchmark::State& state, const std::string& name, const std::function<void()>& op,
    const std::function<void()>& floor, const std::function<void()>& prepare = [] {},
    const std::function<void()>& restore = [] {}) {
    bench::Pairs& result = pairs[name];
    for (auto _ : state) {
        prepare();
        const bench::Timing floor_time = bench::timed(floor);
        const bench::Timing took = bench::timed(op);
        restore();
        result.add(floor_time, took);
        state.SetIterationTime(took.cpu);
    }
    state.counters["median_ms"] = bench::median_cpu(result.run) * 1e3;
    state.counters["floor_ms"] = bench::median_cpu(result.floor) * 1e3;
    state.counters["ratio"] = bench::spread(bench::cpu_ratios(result)).median;
}

// Text shaped like code: indented lines of identifiers, quotes and backslashes (which JSON
// must escape), `bytes` long or a little more.
std::string code_text(std::size_t bytes, std::mt19937& random) {
    static const char* const lines[] = {
        "    def handle(self, request: \"Request\") -> dict:\n",
        "        value = self._cache.get(request.key, default=None)  # hot path\n",
        "        if value is None:\n",
        "            raise KeyError(f\"missing {request.key!r}\\n\")\n",
        "        return {\"key\": request.key, \"value\": value, \"tabs\": \"\\t\"}\n",
        "\n",
    };
    std::uniform_int_distribution<std::size_t> pick(0, std::size(lines) - 1);
    std::string text;
    text.reserve(bytes + 128);
    while (text.size() < bytes) {
        text += lines[pick(random)];
    }
    return text;
}

// ---- (1) read_code_components ----

struct Graph {
    std::shared_ptr<QuillmereDeps> deps = std::make_shared<QuillmereDeps>();
    std::shared_ptr<TernArmory> armory;
    std::vector<std::string> ids;  // the call's ids, as the agent spells them
    // The floor's input: the call's ids without "./", and a table of every component's stripped
    // source by id (no correct answer can skip looking each id up once).
    std::vector<std::string> plain_ids;
    std::unordered_map<std::string, std::string_view> stripped;
};

std::string component_id(std::size_t index) {
    return "pkg" + std::to_string(index % 97) + "/module_" + std::to_string(index / 7) +
           ".py::Component" + std::to_string(index);
}

Graph make_graph(std::size_t components) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> size(200, 1800);
    auto graph = std::make_shared<core::ComponentGraph>();
    graph->reserve(components);
    for (std::size_t index = 0; index < components; ++index) {
        const std::string id = component_id(index);
        core::Node node;
        node.id = id;
        node.source_code = "\n  " + code_text(size(random), random) + "\n\n";
        graph->insert_or_assign(id, std::move(node));
    }
    Graph result;
    result.deps->components = graph;
    result.stripped.reserve(components);
    for (const auto& [id, node] : *graph) {
        result.stripped.emplace(id, support::strip_view(node.source_code));
    }
    result.armory = std::make_shared<TernArmory>(result.deps, nullptr, false);

    std::uniform_int_distribution<std::size_t> any(0, components - 1);
    for (std::size_t index = 0; index < IDS_PER_CALL; ++index) {
        std::string id;
        if (index % 10 == 9) {
            id = "missing/module.py::Nothing" + std::to_string(index);
        } else if (index % 20 == 3 && !result.ids.empty()) {
            id = result.ids[any(random) % result.ids.size()];  // a repeat
        } else {
            id = component_id(any(random));
        }
        if (index % 3 == 0 && id.rfind("./", 0) != 0) {
            id = "./" + id;
        }
        result.ids.push_back(id);
        result.plain_ids.push_back(id.rfind("./", 0) == 0 ? id.substr(2) : id);
    }
    return result;
}

void BM_ReadCodeComponents(benchmark::State& state) {
    const auto components = static_cast<std::size_t>(state.range(0));
    const Graph graph = make_graph(components);
    std::size_t total = 0;
    for (const std::string& id : graph.plain_ids) {
        if (const auto found = graph.stripped.find(id); found != graph.stripped.end()) {
            total += found->second.size();
        }
    }
    measure(
        state, "read_code_components/" + std::to_string(components),
        [&] { benchmark::DoNotOptimize(graph.armory->read_code_components(graph.ids)); },
        [&] {
            std::string text;
            text.reserve(total);
            for (const std::string& id : graph.plain_ids) {
                if (const auto found = graph.stripped.find(id); found != graph.stripped.end()) {
                    text += found->second;
                }
            }
            benchmark::DoNotOptimize(text);
        });
}

// ---- (2) the editor ----

// A documentation page of about `bytes` with `diagrams` Mermaid diagrams spread through it, and
// one line "Marker line of the page." for str_replace to find.
std::string make_page(std::size_t bytes, int diagrams) {
    const std::size_t section = bytes / static_cast<std::size_t>(diagrams);
    std::string page = "# Module overview\n\nMarker line of the page.\n\n";
    for (int index = 0; index < diagrams; ++index) {
        const std::size_t end = page.size() + section;
        page += "## Section " + std::to_string(index) + "\n\n```mermaid\ngraph TD\n";
        for (int node = 0; node < 12; ++node) {
            page += "    N" + std::to_string(index) + "_" + std::to_string(node) + "[\"Step " +
                    std::to_string(node) + "\"] --> N" + std::to_string(index) + "_" +
                    std::to_string(node + 1) + "\n";
        }
        page += "```\n\n";
        while (page.size() < end) {
            page += "The component keeps its state in one place and hands out copies, so callers ";
            page += "never see it change.\n";
        }
        page += "\n";
    }
    return page;
}

struct Docs {
    quillmere::test::TempDir tmp{"qm-armory-bench"};
    std::shared_ptr<QuillmereDeps> deps = std::make_shared<QuillmereDeps>();
    std::shared_ptr<TernArmory> armory;
    std::string page;            // page.md, 2 MiB
    std::string huge_page;       // huge.md, 50 MiB
    std::string long_page;       // long.md, 8 MiB of one repeated line
    std::string absent_old_str;  // 256 KiB of that line, then a text the page lacks
    long long lines = 0;

    Docs() {
        const std::string text = make_page(PAGE_BYTES, PAGE_DIAGRAMS);
        lines = static_cast<long long>(std::count(text.begin(), text.end(), '\n'));
        tmp.write("docs/page.md", text);
        std::string huge;
        huge.reserve(HUGE_PAGE_BYTES + text.size());
        while (huge.size() < HUGE_PAGE_BYTES) {
            huge += text;
        }
        tmp.write("docs/huge.md", huge);
        const std::string line =
            "The component keeps its state in one place and hands out copies, so callers never "
            "see it change.\n";
        std::string repeated = "# Long page\n\n";
        while (repeated.size() < LONG_PAGE_BYTES) {
            repeated += line;
        }
        tmp.write("docs/long.md", repeated);
        while (absent_old_str.size() < ABSENT_OLD_STR_BYTES) {
            absent_old_str += line;
        }
        absent_old_str += "A sentence the page does not hold.";
        tmp.write("repo/.keep", "");
        page = tmp / "docs/page.md";
        huge_page = tmp / "docs/huge.md";
        long_page = tmp / "docs/long.md";
        deps->absolute_docs_path = tmp / "docs";
        deps->absolute_repo_path = tmp / "repo";
        armory = std::make_shared<TernArmory>(deps, nullptr, false);
    }

    std::string edit(EditorArguments arguments) {
        arguments.working_dir = "docs";
        const std::string answer = armory->str_replace_editor(arguments);
        if (answer.rfind("Error", 0) == 0) {
            throw std::runtime_error(answer);
        }
        return answer;
    }
};

Docs& docs() {
    static Docs instance;
    return instance;
}

void read_write_page() {
    const std::string& page = docs().page;
    support::write_bytes(page, support::read_bytes(page));
}

void read_page() {
    benchmark::DoNotOptimize(support::read_bytes(docs().page));
}

Json insert_line() {
    return docs().lines / 2;
}

void BM_EditorStrReplace(benchmark::State& state) {
    Docs& d = docs();
    bool forward = true;
    measure(
        state, "str_replace + Mermaid check",
        [&] {
            const std::string a = "Marker line of the page.";
            const std::string b = "Marker line of the page, changed.";
            d.edit({.command = "str_replace",
                    .path = "page.md",
                    .old_str = forward ? a : b,
                    .new_str = forward ? b : a});
            forward = !forward;
        },
        read_write_page);
}

void insert_a_line() {
    docs().edit({.command = "insert",
                 .path = "page.md",
                 .new_str = "A line the agent adds.",
                 .insert_line = insert_line()});
}

void undo_an_edit() {
    docs().edit({.command = "undo_edit", .path = "page.md"});
}

// Each insert is undone after its pair, so the page stays as it was.
void BM_EditorInsert(benchmark::State& state) {
    measure(
        state, "insert + Mermaid check", insert_a_line, read_write_page, [] {}, undo_an_edit);
}

// Each undo has an insert to take back, made before its pair.
void BM_EditorUndo(benchmark::State& state) {
    measure(state, "undo_edit + Mermaid check", undo_an_edit, read_write_page, insert_a_line);
}

void BM_EditorStrReplaceAbsentOnLongPage(benchmark::State& state) {
    Docs& d = docs();
    measure(
        state, "str_replace, 256 KiB absent",
        [&] {
            const std::string answer = d.armory->str_replace_editor({.working_dir = "docs",
                                                                     .command = "str_replace",
                                                                     .path = "long.md",
                                                                     .old_str = d.absent_old_str,
                                                                     .new_str = "x"});
            if (answer.rfind("Error: No replacement was performed, old_str", 0) != 0) {
                throw std::runtime_error(answer.substr(0, 200));
            }
        },
        [&] { benchmark::DoNotOptimize(support::read_bytes(d.long_page)); });
}

void BM_EditorView200Lines(benchmark::State& state) {
    Docs& d = docs();
    const long long first = d.lines / 2;
    measure(
        state, "view of 200 lines",
        [&] {
            d.edit({.command = "view",
                    .path = "page.md",
                    .view_range = Json::array({first, first + 199})});
        },
        read_page);
}

void read_16k(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[16 << 10];
    benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
    ::close(fd);
}

void BM_EditorViewHugePage(benchmark::State& state) {
    Docs& d = docs();
    measure(
        state, "view of a 50 MiB page", [&] { d.edit({.command = "view", .path = "huge.md"}); },
        [&] { read_16k(d.huge_page); });
}

void BM_EditorViewPage(benchmark::State& state) {
    Docs& d = docs();
    measure(
        state, "view of the 2 MiB page", [&] { d.edit({.command = "view", .path = "page.md"}); },
        [&] { read_16k(d.page); });
}

// ---- (3) over MCP ----

// A loopback TCP connection whose reading end discards what arrives: the cheapest correct way to
// deliver bytes to another party on this machine, for the floor of a call answered over a socket.
class LoopbackDrain {
public:
    LoopbackDrain() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback listener");
        }
        writer_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (writer_ < 0 || ::connect(writer_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            throw std::runtime_error("no loopback connection");
        }
        reader_ = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        if (reader_ < 0) {
            throw std::runtime_error("no loopback connection");
        }
        const int on = 1;
        ::setsockopt(writer_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // as the server does
        drain_ = std::thread([this] { drain(); });
    }

    ~LoopbackDrain() {
        ::shutdown(writer_, SHUT_WR);
        drain_.join();
        ::close(writer_);
        ::close(reader_);
    }

    // Writes `bytes` and returns once the reader has taken all of them.
    void deliver(std::string_view bytes) {
        wanted_ += bytes.size();
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t wrote =
                ::send(writer_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (wrote <= 0) {
                throw std::runtime_error("loopback write failed");
            }
            at += static_cast<std::size_t>(wrote);
        }
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return received_ >= wanted_; });
    }

private:
    // The writer is woken once, when all it wrote has arrived.
    void drain() {
        std::vector<char> buffer(64 * 1024);
        while (true) {
            const ssize_t got = ::recv(reader_, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                return;
            }
            if ((received_ += static_cast<std::size_t>(got)) >= wanted_) {
                std::lock_guard lock(mutex_);
                arrived_.notify_one();
            }
        }
    }

    int writer_ = -1;
    int reader_ = -1;
    std::atomic<std::size_t> wanted_ = 0;    // bytes written so far, or about to be
    std::atomic<std::size_t> received_ = 0;  // bytes the reader has taken
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::thread drain_;
};

void BM_McpLargeResult(benchmark::State& state) {
    std::mt19937 random(11);
    const std::string id = "big/generated_tables.py::TABLES";
    auto graph = std::make_shared<core::ComponentGraph>();
    core::Node node;
    node.id = id;
    node.source_code = code_text(MCP_SOURCE_BYTES, random);
    graph->insert_or_assign(id, std::move(node));
    auto deps = std::make_shared<QuillmereDeps>();
    deps->components = graph;
    auto armory = std::make_shared<TernArmory>(deps, nullptr, false);
    auto server = armory->as_server();
    server->start();
    quillmere::test::McpTestClient client(server->url());
    client.initialize();
    const Json arguments = {{"component_ids", Json::array({id})}};

    // The answer carries exactly the in-process result; checked once, outside the timing, since
    // the timed calls discard the body as it arrives.
    const std::string expected = armory->read_code_components({id});
    const Json answer = client.call("read_code_components", arguments);
    if (answer.value("isError", true) ||
        quillmere::test::McpTestClient::text_of(answer) != expected) {
        state.SkipWithError("the MCP answer differs from the in-process result");
        return;
    }
    LoopbackDrain drain;
    measure(
        state, "MCP, 10 MiB result",
        [&] {
            benchmark::DoNotOptimize(client.call_discarding("read_code_components", arguments));
        },
        [&] {
            // One dump into room reserved for its escapes, so that it is written once.
            const Json result(armory->read_code_components({id}));
            std::string json;
            json.reserve(2 * result.get_ref<const std::string&>().size() + 2);
            support::dump_to(json, result, mcp_arguments::WIRE_JSON);
            drain.deliver(json);
        });
    server->stop();
}

}  // namespace

BENCHMARK(BM_ReadCodeComponents)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditorStrReplace)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorInsert)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorUndo)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorStrReplaceAbsentOnLongPage)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorView200Lines)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorViewHugePage)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditorViewPage)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_McpLargeResult)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    support::set_log_level(support::LogLevel::warning);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // "<operation> <median ms> vs <floor> <median ms> ratio <median [min-max]>"
    auto line = [](const std::string& name, const char* floor, const std::string& target) {
        const auto found = pairs.find(name);
        if (found == pairs.end() || found->second.run.empty()) {
            return;
        }
        const bench::Pairs& p = found->second;
        std::printf("%-30s %9.3f ms vs %-25s %9.3f ms  ratio %s (%s)\n", name.c_str(),
                    bench::median_cpu(p.run) * 1e3, floor, bench::median_cpu(p.floor) * 1e3,
                    bench::format_ratio(bench::cpu_ratios(p)).c_str(), target.c_str());
    };
    // The growth from one case to a larger one, over the floor's own growth, pair by pair.
    auto growth = [](const std::string& small, const std::string& large, const char* what,
                     const char* target) {
        if (pairs.count(small) == 0 || pairs.count(large) == 0) {
            return;
        }
        const bench::Pairs& a = pairs[small];
        const bench::Pairs& b = pairs[large];
        std::printf(
            "%s: growth over the floor's growth %s (%s); the operation grew %s, its floor %s\n",
            what, bench::format_ratio(bench::growth_over_floor(a, b)).c_str(), target,
            bench::format_ratio(bench::cpu_growth(a.run, b.run)).c_str(),
            bench::format_ratio(bench::cpu_growth(a.floor, b.floor)).c_str());
    };
    std::printf(
        "\nCPU times of the process, medians of the paired runs; ratio = operation / floor, median "
        "[min-max]\n");
    line("read_code_components/10000", "look-up + copy per id", "target <= 3");
    line("read_code_components/100000", "look-up + copy per id", "target <= 3");
    growth("read_code_components/10000", "read_code_components/100000",
           "read_code_components 100,000 / 10,000 components", "target <= 1.5");
    line("str_replace + Mermaid check", "reading+writing the page", "target <= 3");
    line("insert + Mermaid check", "reading+writing the page", "target <= 3");
    line("undo_edit + Mermaid check", "reading+writing the page", "target <= 3");
    line("str_replace, 256 KiB absent", "reading the 8 MiB page", "target <= 3");
    line("view of 200 lines", "reading the page", "target <= 3");
    line("MCP, 10 MiB result", "call + dumps + loopback", "target <= 2");
    line("view of a 50 MiB page", "reading 16 KiB", "stops at the clip");
    line("view of the 2 MiB page", "reading 16 KiB", "stops at the clip");
    growth("view of the 2 MiB page", "view of a 50 MiB page", "view 50 MiB page / view 2 MiB page",
           "target about 1: no growth with the file");
    return 0;
}
