// One long `harrow` turn through the session, against the floor of parsing the same event lines
// once in-process. The fake program (tests/fakes/harrow) replays a generated stream of 50,000
// events in the shapes of the program's event table: 5,000 tool calls reported running and then
// completed with 20 KB of output, with steps, text and reasoning between them, while a step
// callback watches.
//
// Reported: send time / floor time in this process's CPU time (target: at most 2), the median of
// 5 paired runs with its min and max, and the session's peak memory
// growth / stream size (target: at most 3). HARROW_BENCH_EVENTS scales the stream (default
// 50000; the tool calls stay a tenth of the events).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/fake_turn.hpp"
#include "tern/providers/harrow.hpp"

namespace {

namespace harrow = quillmere::tern::providers::harrow;
using quillmere::bench::line_of;
using quillmere::support::Json;

const char* const SESSION = "ses_bench";

Json event(const char* type, Json part) {
    return {{"type", type}, {"sessionID", SESSION}, {"part", std::move(part)}};
}

Json tool_part(std::size_t index, const char* status, const std::string& output) {
    Json state = {{"status", status},
                  {"input", {{"filePath", "src/module_" + std::to_string(index) + ".py"}}},
                  {"time", {{"start", 1797505200000}}}};
    if (!output.empty()) {
        state["output"] = output;
        state["title"] = "module_" + std::to_string(index) + ".py";
    }
    return {{"id", "prt_" + std::to_string(index)},
            {"type", "tool"},
            {"callID", "call_" + std::to_string(index)},
            {"tool", "read"},
            {"state", std::move(state)}};
}

std::string generate_stream(std::size_t events) {
    const std::size_t tools = events / 10;
    const std::string output = quillmere::bench::tool_output_text();
    std::string stream;
    stream.reserve(tools * (output.size() + 3000));
    std::size_t written = 0;
    std::size_t filler = 0;
    for (std::size_t i = 0; i < tools; ++i) {
        stream += line_of(event("tool_use", tool_part(i, "running", "")));
        stream += line_of(event("tool_use", tool_part(i, "completed", output)));
        written += 2;
        // Filler up to the wanted count, spread evenly over the tool calls: steps that finish
        // with their token counts, text and reasoning.
        const std::size_t filler_target = events * (i + 1) / tools;
        for (; written < filler_target; ++written, ++filler) {
            switch (filler % 4) {
                case 0:
                    stream += line_of(event("step_start", {{"type", "step-start"}}));
                    break;
                case 1:
                    stream += line_of(event("reasoning", {{"type", "reasoning"},
                                                          {"text", "I should read the callers."},
                                                          {"metadata", Json::object()}}));
                    break;
                case 2:
                    stream += line_of(
                        event("text", {{"type", "text"}, {"text", "Reading the sources now."}}));
                    break;
                default:
                    stream += line_of(
                        event("step_finish", {{"type", "step-finish"},
                                              {"reason", "tool-calls"},
                                              {"cost", 0},
                                              {"tokens",
                                               {{"input", 1200},
                                                {"output", 80},
                                                {"reasoning", 20},
                                                {"cache", {{"read", 900}, {"write", 0}}}}}}));
                    break;
            }
        }
    }
    stream += line_of(event("step_finish", {{"type", "step-finish"},
                                            {"reason", "stop"},
                                            {"cost", 0},
                                            {"tokens", {{"input", 10}, {"output", 1}}}}));
    return stream;
}

void BM_HarrowSend(benchmark::State& state) {
    const std::string stream =
        generate_stream(quillmere::bench::event_count("HARROW_BENCH_EVENTS"));
    quillmere::bench::measure_fake_turn(state, "harrow", "harrow", stream, [] {
        quillmere::bench::SendCounts counts;
        harrow::HarrowSession session({}, {.model = "openai/gpt-5", .session_id = "bench"});
        session.set_step_callback([&](const std::vector<harrow::ContentBlock>& blocks) {
            ++counts.steps;
            counts.blocks = blocks.size();
        });
        const harrow::Turn turn = session.send("Document the module.");
        benchmark::DoNotOptimize(turn.output.size());
        return counts;
    });
}

BENCHMARK(BM_HarrowSend)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return quillmere::bench::fake_turn_main(argc, argv);
}
