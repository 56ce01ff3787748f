// Stand-in for the host updater's run record: the cost of every agent call, the verdict on every
// page and the pages written, kept by the update driver and handed to the steps that add to it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace quillmere::be::updater::record {

using support::Json;

// The cost of one agent call.
struct CallCost {
    std::string kind;                          // "stale_fix", ...
    std::string page;                          // the page stem the call worked on
    double seconds = 0.0;                      // wall-clock time of the call
    std::optional<Json> usage = std::nullopt;  // the reply's usage mapping; none when it failed
    std::optional<std::string> error = std::nullopt;  // "Type: message" of a failed call

    Json to_dict() const;
};

// The outcome for one page.
struct PageVerdict {
    std::string page;
    std::string verdict;  // "patch", "no-op", "skip", "error", or the agent's own word
    std::string reason;
    std::string source;  // the step that judged the page ("drift_probe", ...)
    bool changed = false;

    Json to_dict() const;
};

// The record of one update run. Not locked: the steps that write to it run one at a time.
struct UpdateRecord {
    std::vector<CallCost> calls = {};
    std::vector<PageVerdict> verdicts = {};
    std::vector<std::string> pages_written = {};  // stems, in the order written

    void add_call(CallCost cost);
    void add_verdict(PageVerdict verdict);
    // {"calls": [...], "verdicts": [...], "pages_written": [...], "cost_usd": total of the
    // calls' usage}.
    Json to_dict() const;
};

}  // namespace quillmere::be::updater::record
