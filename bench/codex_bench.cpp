// One long `codex` turn through the session, against the floor of parsing the same event lines
// once in-process. The fake program (tests/fakes/codex) replays a generated stream of 50,000
// events in the shapes the real program writes: 5,000 tool items (commands and MCP calls)
// started, updated with part of their output and completed with 20 KB of it, and reasoning and
// agent messages between them, while a step callback watches.
//
// Reported: send time / floor time in this process's CPU time (target: at most 2), the median of
// 5 paired runs with its min and max, and the session's peak memory
// growth / stream size (target: at most 3). CODEX_BENCH_EVENTS scales the stream (default
// 50000; the tool items stay a tenth of the events).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/fake_turn.hpp"
#include "tern/providers/codex.hpp"

namespace {

namespace codex = quillmere::tern::providers::codex;
using quillmere::bench::line_of;
using quillmere::support::Json;

Json item_event(const char* type, Json item) {
    return {{"type", type}, {"item", std::move(item)}};
}

Json tool_item(std::size_t index, const std::string& output, const char* status) {
    const std::string id = "item_" + std::to_string(index);
    if (index % 2 == 0) {
        return {{"id", id},
                {"type", "command_execution"},
                {"command", "/bin/bash -lc 'cat src/module_" + std::to_string(index) + ".py'"},
                {"aggregated_output", output},
                {"exit_code", std::string(status) == "completed" ? Json(0) : Json(nullptr)},
                {"status", status}};
    }
    Json result = nullptr;
    if (!output.empty()) {
        result = {{"content", Json::array({{{"type", "text"}, {"text", output}}})},
                  {"structured_content", nullptr}};
    }
    return {{"id", id},
            {"type", "mcp_tool_call"},
            {"server", "quillmere_tools_a1b2c3"},
            {"tool", "read_code_components"},
            {"arguments", {{"component_ids", {"src/a.py::f" + std::to_string(index)}}}},
            {"result", std::move(result)},
            {"error", nullptr},
            {"status", status}};
}

std::string generate_stream(std::size_t events) {
    const std::size_t tools = events / 10;
    const std::string output = quillmere::bench::tool_output_text();
    const std::string partial = output.substr(0, output.size() / 2);
    std::string stream;
    stream.reserve(tools * (output.size() * 2 + 3000));
    stream += line_of(
        {{"type", "thread.started"}, {"thread_id", "00000000-0000-7000-8000-000000000001"}});
    stream += line_of({{"type", "turn.started"}});
    std::size_t written = 2;
    std::size_t filler_items = 0;
    for (std::size_t i = 0; i < tools; ++i) {
        stream += line_of(item_event("item.started", tool_item(i, "", "in_progress")));
        stream += line_of(item_event("item.updated", tool_item(i, partial, "in_progress")));
        stream += line_of(item_event("item.completed", tool_item(i, output, "completed")));
        written += 3;
        // Filler up to the wanted count, spread evenly over the tool items.
        const std::size_t filler_target = (events - 1) * (i + 1) / tools;
        for (; written < filler_target; ++written, ++filler_items) {
            const std::string id = "note_" + std::to_string(filler_items);
            if (filler_items % 2 == 0) {
                stream += line_of(
                    item_event("item.completed", {{"id", id},
                                                  {"type", "reasoning"},
                                                  {"text", "I should read the callers next."}}));
            } else {
                stream += line_of(item_event(
                    "item.completed",
                    {{"id", id}, {"type", "agent_message"}, {"text", "Reading the sources now."}}));
            }
        }
    }
    stream += line_of({{"type", "turn.completed"},
                       {"usage",
                        {{"input_tokens", 1200000},
                         {"cached_input_tokens", 900000},
                         {"cache_write_input_tokens", 0},
                         {"output_tokens", 50000},
                         {"reasoning_output_tokens", 20000}}}});
    return stream;
}

void BM_CodexSend(benchmark::State& state) {
    const std::string stream = generate_stream(quillmere::bench::event_count("CODEX_BENCH_EVENTS"));
    quillmere::bench::measure_fake_turn(state, "codex", "codex", stream, [] {
        quillmere::bench::SendCounts counts;
        codex::CodexSession session({}, {.model = "gpt-5", .session_id = "bench"});
        session.set_step_callback([&](const std::vector<codex::ContentBlock>& blocks) {
            ++counts.steps;
            counts.blocks = blocks.size();
        });
        const codex::Turn turn = session.send("Document the module.");
        benchmark::DoNotOptimize(turn.output.size());
        return counts;
    });
}

BENCHMARK(BM_CodexSend)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return quillmere::bench::fake_turn_main(argc, argv);
}
