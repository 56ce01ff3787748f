// Runs the quillmere program on the example shop with the fake agent programs first on PATH.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::test {

inline const std::string EXAMPLES = std::string(QM_SOURCE_DIR) + "/examples";

class QuillmereRun {
public:
    explicit QuillmereRun(const std::string& prefix) : tmp(prefix) {}

    // The environment of a run: the fakes on PATH, a private HOME, the scenario of both fakes
    // (FILE below the temporary folder) and their records under rec/.
    std::map<std::string, std::string> env(const std::string& scenario_file = "scenario") const {
        const char* path = ::getenv("PATH");
        return {{"PATH", std::string(QM_SOURCE_DIR) + "/tests/fakes:" + (path ? path : "")},
                {"HOME", tmp.path()},
                {"FAKE_CLAUDE_SCENARIO", tmp / scenario_file},
                {"FAKE_CODEX_SCENARIO", tmp / scenario_file},
                {"FAKE_CLAUDE_RECORD", tmp / "rec"},
                {"FAKE_CODEX_RECORD", tmp / "rec"}};
    }
    std::vector<std::string> argv(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), QM_BINARY_DIR "/quillmere");
        return arguments;
    }
    // `quillmere document` on the example shop into docs/, plus `extra` arguments.
    std::vector<std::string> document_argv(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> arguments = {
            "document", EXAMPLES + "/shop",           "--graph", EXAMPLES + "/shop-graph.json",
            "--tree",   EXAMPLES + "/shop-tree.json", "--docs",  tmp / "docs"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return argv(arguments);
    }
    support::RunResult run(const std::vector<std::string>& full_argv,
                           const std::string& scenario) const {
        tmp.write("scenario", scenario);
        return support::run({.argv = full_argv, .env = env()});
    }

    TempDir tmp;
};

// How many times `needle` occurs in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace quillmere::test
