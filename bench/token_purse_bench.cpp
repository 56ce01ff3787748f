// Cost of fit_messages on long agent conversations.
//
//   token_purse_bench [--messages N]
//
// Generates conversations of N and 4N messages (default 10,000 and 40,000), repeating: a user
// prompt, a response with text and a tool call, a request with the tool's result, a response
// with text. Two workloads:
//   elide     tool results of 1-50 KB, user prompts of 20-200 tokens; budget half the estimate
//             (the oldest tool results give way).
//   truncate  user prompts of 300-3000 tokens, tool results of 20-190 tokens (never elided);
//             budget half the estimate (only truncation can shrink anything).
// Each is measured against one count_tokens pass over every part's text in the same run.
// Targets: fit_messages at most 2x that pass; 4N messages at most 5x the cost of N (no quadratic
// term), that is fit_messages' growth divided by the pass's own growth. Times are CPU seconds of
// the process; the pass and fit_messages alternate on both sizes in each of 5 paired runs, and
// every ratio is the median of the pairs, printed with its min and max.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/cpu_time.hpp"
#include "src/be/token_purse.hpp"
#include "src/be/utils.hpp"

namespace {

using quillmere::bench::format_ratio;
using quillmere::bench::ratio_growth;
using quillmere::bench::seconds;
using quillmere::bench::spread;

namespace token_purse = quillmere::be::token_purse;
namespace utils = quillmere::be::utils;
using namespace quillmere::pydantic_ai::messages;

enum class Workload { elide, truncate };

// Source-like text to cut pieces from.
std::string corpus(std::mt19937_64& random) {
    static const char* const words[] = {
        "def",   "return", "self", "value", "(", ")",        ":",     "\n    ", "if",
        "else",  "for",    "in",   "x",     "=", "1",        "+",     "name",   "config",
        "parse", "token",  "[",    "]",     ",", "\"text\"", "class", "import", "\u00e9t\u00e9",
    };
    std::string text;
    std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
    while (text.size() < 128 * 1024) {
        text += words[pick(random)];
        text += ' ';
    }
    return text;
}

// About `tokens` tokens of the corpus (a piece of 4 bytes per token, cut at a character start).
std::string piece(const std::string& text, std::size_t bytes, std::mt19937_64& random) {
    bytes = std::min(bytes, text.size() / 2);
    std::size_t start = std::uniform_int_distribution<std::size_t>(0, text.size() - bytes)(random);
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    std::size_t end = start + bytes;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        ++end;
    }
    return text.substr(start, end - start);
}

MessagesPtr generate(int count, Workload workload) {
    std::mt19937_64 random(42);
    const std::string text = corpus(random);
    auto between = [&](std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random);
    };
    auto messages = std::make_shared<MessageList>();
    for (int index = 0; index < count; ++index) {
        const std::string id = "call-" + std::to_string(index / 4);
        switch (index % 4) {
            case 0: {
                const std::size_t bytes =
                    workload == Workload::elide ? between(80, 800) : between(1200, 12000);
                messages->push_back(std::make_shared<ModelRequest>(std::vector<PartPtr>{
                    std::make_shared<UserPromptPart>(piece(text, bytes, random))}));
                break;
            }
            case 1:
                messages->push_back(std::make_shared<ModelResponse>(std::vector<PartPtr>{
                    std::make_shared<TextPart>(piece(text, between(100, 600), random)),
                    std::make_shared<ToolCallPart>(
                        "read_code_components",
                        "{\"component_ids\": [\"src/a.py::" + std::to_string(index) + "\"]}",
                        id)}));
                break;
            case 2: {
                const std::size_t bytes =
                    workload == Workload::elide ? between(1024, 50 * 1024) : between(80, 700);
                messages->push_back(std::make_shared<ModelRequest>(
                    std::vector<PartPtr>{std::make_shared<ToolReturnPart>(
                        "read_code_components", piece(text, bytes, random), id)}));
                break;
            }
            default:
                messages->push_back(std::make_shared<ModelResponse>(std::vector<PartPtr>{
                    std::make_shared<TextPart>(piece(text, between(100, 1000), random))}));
        }
    }
    return messages;
}

// One count_tokens pass over every part's text, read in place.
long long count_every_part(const MessageList& messages) {
    long long total = 0;
    for (const MessagePtr& message : messages) {
        for (const PartPtr& part : message->parts) {
            if (const auto* call = dynamic_cast<const ToolCallPart*>(part.get())) {
                total += utils::count_tokens(call->args.get_ref<const std::string&>());
            } else if (const Json* content = part->content_field()) {
                total += utils::count_tokens(content->get_ref<const std::string&>());
            }
        }
    }
    return total;
}

constexpr int RUNS = 5;

// One conversation and its paired CPU times.
struct Sample {
    int count = 0;
    MessagesPtr messages;
    std::int64_t estimate = 0;
    std::int64_t budget = 0;
    long long counted = 0;
    MessagesPtr fitted;
    std::vector<double> pass, fit, ratio;
};

Sample prepare(int count, Workload workload) {
    Sample sample;
    sample.count = count;
    sample.messages = generate(count, workload);
    sample.estimate = token_purse::estimate_tokens(sample.messages);
    sample.budget = sample.estimate / 2;
    return sample;
}

// One pair: the count_tokens pass, then fit_messages. The previous result is freed before the
// clock starts, so that freeing it is not timed.
void run_pair(Sample& sample) {
    sample.fitted.reset();
    const double pass = seconds([&] { sample.counted = count_every_part(*sample.messages); });
    const double fit =
        seconds([&] { sample.fitted = token_purse::fit_messages(sample.messages, sample.budget); });
    sample.pass.push_back(pass);
    sample.fit.push_back(fit);
    sample.ratio.push_back(fit / pass);
}

const char* workload_name(Workload workload) {
    return workload == Workload::elide ? "elide" : "truncate";
}

void report(Workload workload, const Sample& sample) {
    std::size_t changed = 0;
    for (std::size_t index = 0; index < sample.messages->size(); ++index) {
        changed += sample.fitted->at(index) != sample.messages->at(index);
    }
    std::printf(
        "%-8s %6d messages: estimate %lld, budget %lld, fitted %lld (%zu messages changed); "
        "count_tokens pass %.3f s (%lld tokens), fit_messages %.3f s: %s (target <= 2)\n",
        workload_name(workload), sample.count, static_cast<long long>(sample.estimate),
        static_cast<long long>(sample.budget),
        static_cast<long long>(token_purse::estimate_tokens(sample.fitted)), changed,
        spread(sample.pass).median, sample.counted, spread(sample.fit).median,
        format_ratio(spread(sample.ratio)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int count = 10000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc) {
            count = std::max(8, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--messages N]\n", argv[0]);
            return 2;
        }
    }
    std::printf("medians of %d paired runs [min-max]\n", RUNS);
    for (const Workload workload : {Workload::elide, Workload::truncate}) {
        Sample base = prepare(count, workload);
        Sample large = prepare(count * 4, workload);
        // Both sizes in every pair, so that the growth compares runs under the same load.
        for (int run = 0; run < RUNS; ++run) {
            run_pair(base);
            run_pair(large);
        }
        report(workload, base);
        report(workload, large);
        std::printf(
            "%-8s 4x messages: fit_messages' growth over the count_tokens pass's growth %s "
            "(target <= 5; fit_messages %.2fx, the pass %.2fx)\n",
            workload_name(workload),
            format_ratio(spread(ratio_growth(base.ratio, large.ratio))).c_str(),
            spread(large.fit).median / spread(base.fit).median,
            spread(large.pass).median / spread(base.pass).median);
    }
    return 0;
}
