// Test fixture around the fake agent programs of tests/fakes (`claude`, `codex`, `harrow`): puts
// them on PATH, gives the fake a scenario and reads back what each run received (argv, stdin,
// environment, the MCP configuration file) and how it ended. The user configuration folder is
// a fresh one, so the user's own price table never reaches a test.
#pragma once

#include <date/date.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "tern/display.hpp"
#include "tern/logger.hpp"
#include "tern/models.hpp"
#include "tern/providers/_child.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::test {

inline const std::string FAKES_DIR = std::string(QM_SOURCE_DIR) + "/tests/fakes";
inline const std::string STREAMS_DIR = FAKES_DIR + "/streams";

// One line of a scenario: a JSON event.
inline std::string event_line(const support::Json& event) {
    return support::dumps(event);
}

// Sets an environment variable for the fixture's lifetime (tests run on one thread, and the
// launcher reads the environment only when it starts a child).
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

using quillmere::test::TempDir;

inline std::vector<std::string> split_nul(const std::string& data) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < data.size()) {
        const std::size_t end = data.find('\0', start);
        parts.push_back(data.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return parts;
}

class FakeProgramTest : public ::testing::Test {
protected:
    // `program`: the fake's name ("claude", "codex"); its variables are FAKE_<NAME>_RECORD and
    // FAKE_<NAME>_SCENARIO.
    explicit FakeProgramTest(const std::string& program)
        : prefix_("FAKE_" + upper(program) + "_"),
          path_(std::string("PATH"),
                FAKES_DIR + ":" +
                    std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
          record_(prefix_ + "RECORD", temp_ / "rec"),
          scenario_env_(prefix_ + "SCENARIO", std::nullopt),
          tmpdir_(std::string("TMPDIR"), temp_.path()),
          config_home_(std::string("XDG_CONFIG_HOME"), temp_ / "config") {}

    // Writes the scenario the fake plays from now on.
    void scenario(const std::string& text) {
        support::write_bytes(temp_ / "scenario", text);
        ::setenv((prefix_ + "SCENARIO").c_str(), (temp_ / "scenario").c_str(), 1);
    }
    static std::string stream(const std::string& name) {
        return "@stream " + STREAMS_DIR + "/" + name + "\n";
    }

    int runs() const {
        const std::string path = temp_ / "rec/runs";
        return std::filesystem::exists(path) ? std::stoi(support::read_bytes(path)) : 0;
    }
    std::vector<std::string> argv(int run) const {
        return split_nul(support::read_bytes(temp_ / ("rec/argv." + std::to_string(run))));
    }
    std::string stdin_of(int run) const {
        return support::read_bytes(temp_ / ("rec/stdin." + std::to_string(run)));
    }
    std::vector<std::string> env_of(int run) const {
        return split_nul(support::read_bytes(temp_ / ("rec/env." + std::to_string(run))));
    }
    // The fake's exit status; none when it was killed by a signal (or is still running).
    std::optional<int> exit_of(int run) const {
        const std::string path = temp_ / ("rec/exit." + std::to_string(run));
        if (!std::filesystem::exists(path)) {
            return std::nullopt;
        }
        return std::stoi(support::read_bytes(path));
    }
    std::string mcp_copy(int run) const {
        return support::read_bytes(temp_ / ("rec/mcp." + std::to_string(run) + ".json"));
    }
    // Files named PREFIX* left in the temporary folder or below it (TMPDIR points into the
    // fixture; the run keeps its files in a private folder there).
    std::vector<std::string> mcp_files(const std::string& prefix = "tern_mcp_") const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.path())) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }

    TempDir temp_;

private:
    static std::string upper(std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return text;
    }

    std::string prefix_;
    ScopedEnv path_;
    ScopedEnv record_;
    ScopedEnv scenario_env_;
    ScopedEnv tmpdir_;
    ScopedEnv config_home_;
};

class FakeClaudeTest : public FakeProgramTest {
protected:
    FakeClaudeTest() : FakeProgramTest("claude") {}
};

class FakeCodexTest : public FakeProgramTest {
protected:
    FakeCodexTest() : FakeProgramTest("codex") {}
};

class FakeHarrowTest : public FakeProgramTest {
protected:
    FakeHarrowTest() : FakeProgramTest("harrow") {}

    // The copy of the HARROW_CONFIG file the run saw, and its mode ("600").
    std::string config_copy(int run) const {
        return support::read_bytes(temp_ / ("rec/config." + std::to_string(run) + ".json"));
    }
    std::string config_mode(int run) const {
        return support::strip(
            support::read_bytes(temp_ / ("rec/config." + std::to_string(run) + ".mode")));
    }
};

// Runs `quillmere agent ARGS...` (the program built beside the tests) to its end.
inline support::RunResult run_quillmere_agent(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(QM_BINARY_DIR) + "/quillmere", "agent"};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run({.argv = argv});
}

// An instant given as a UTC date and time.
inline std::chrono::system_clock::time_point utc(date::year_month_day day, int hour, int minute,
                                                 int second = 0) {
    return date::sys_days(day) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

// The day the usage-limit cases are set on.
inline constexpr date::year_month_day DEC_17 = date::year(2026) / 12 / 17;

// A usage-limit text, the instant it is read at (on the wall clock of `zone`, where the
// provider takes one), and the wait it gives in minutes.
struct LimitCase {
    std::string text;
    std::chrono::system_clock::time_point now;
    std::optional<int> minutes;
    const char* zone = "UTC";
};

// The provider's session behind the interface a provider hands out.
template <class Session>
Session& session_as(const std::unique_ptr<tern::provider::ProviderSession>& session) {
    return dynamic_cast<Session&>(*session);
}

// A session with the id "s1" unless `options` names one, writing into `transcript`; `own` are
// the provider's own options, when it has any.
template <class Session, class... Own>
std::unique_ptr<Session> make_session(const std::shared_ptr<tern::logger::AgentLogger>& transcript,
                                      tern::provider::CommonSessionOptions options,
                                      std::vector<tern::models::MCPServer> servers, Own&&... own) {
    if (!options.session_id)
        options.session_id = "s1";
    auto session = std::make_unique<Session>(std::move(servers), std::move(options),
                                             std::forward<Own>(own)...);
    session->set_logger(transcript);
    return session;
}

// The warnings of a transcript, without their "[warning] " mark.
inline std::vector<std::string> warnings(const tern::logger::AgentLogger& transcript) {
    std::vector<std::string> found;
    for (const std::string& line : transcript.lines()) {
        if (line.starts_with("[warning] "))
            found.push_back(line.substr(10));
    }
    return found;
}

// A turn's blocks as readable lines: "text T", "thinking T", "tool ID NAME ARGS -> OUTPUT" with
// " !" for a failed tool (an id drawn at random shows as <uuid>, a missing output as <none>).
inline std::vector<std::string> render_blocks(
    const std::vector<tern::models::ContentBlock>& blocks) {
    std::vector<std::string> lines;
    for (const tern::models::ContentBlock& block : blocks) {
        if (const auto* text = std::get_if<tern::models::TextBlock>(&block)) {
            lines.push_back("text " + text->text);
        } else if (const auto* thinking = std::get_if<tern::models::ThinkingBlock>(&block)) {
            lines.push_back("thinking " + thinking->text);
        } else {
            const auto& tool = *std::get<std::shared_ptr<tern::models::ToolUse>>(block);
            lines.push_back("tool " + (tool.id.size() == 36 ? "<uuid>" : tool.id) + " " +
                            tool.name + " " + tool.arguments.dump() + " -> " +
                            tool.output.value_or("<none>") + (tool.is_error ? " !" : ""));
        }
    }
    return lines;
}

// The text of the support::RuntimeError that `send` raises; "" when it returns.
template <class Session>
std::string runtime_error_of(Session& session, const std::string& message) {
    try {
        session.send(message);
    } catch (const support::RuntimeError& error) {
        return error.message();
    }
    return "";
}

using ChildPtr = std::shared_ptr<tern::providers::_child::ChildHandle>;

// A provider module's registry and exit hook: the hook kills the registered children still
// running and leaves the reaped ones alone; removing a child twice is no error.
inline void expect_exit_hook_kills_only_running_children(
    void (*register_process)(const ChildPtr&), void (*unregister_process)(const ChildPtr&),
    std::vector<ChildPtr> (*active_processes)(), void (*cleanup_processes)()) {
    const ChildPtr running = tern::providers::_child::spawn_child({"sleep", "1000"}, {});
    const ChildPtr finished = tern::providers::_child::spawn_child({"true"}, {});
    EXPECT_EQ(finished->wait(), 0);
    register_process(running);
    register_process(finished);
    EXPECT_EQ(active_processes().size(), 2u);

    cleanup_processes();
    EXPECT_EQ(running->wait(), -SIGTERM);  // the stop's first stage was enough
    EXPECT_EQ(finished->wait(), 0);

    unregister_process(running);
    unregister_process(finished);
    unregister_process(finished);
    EXPECT_TRUE(active_processes().empty());
}

// Records display calls into the transcript, so one list shows both in the order they came.
class RecordingDisplay : public tern::display::Display {
public:
    explicit RecordingDisplay(tern::logger::AgentLogger& transcript) : transcript_(transcript) {}
    void on_metadata(const tern::logger::Metadata& metadata) override {
        std::string line = "{display} metadata";
        if (metadata.agent)
            line += " agent=" + *metadata.agent;
        if (metadata.model)
            line += " model=" + *metadata.model;
        if (metadata.session)
            line += " session=" + *metadata.session;
        transcript_.write(line);
    }
    void on_user_message(const std::string& text) override {
        transcript_.write("{display} user " + text);
    }
    void on_text(const tern::models::TextBlock& block) override {
        transcript_.write("{display} text " + block.text);
    }
    void on_thinking(const tern::models::ThinkingBlock& block) override {
        transcript_.write("{display} thinking " + block.text);
    }
    void on_tool_call(const tern::models::ToolUse& block) override {
        transcript_.write("{display} tool_call " + block.id);
    }
    void on_tool_result(const tern::models::ToolUse& block) override {
        transcript_.write("{display} tool_result " + block.id + " " + block.output.value_or(""));
    }
    void on_turn_end(const std::string& result, const tern::models::UsageStats& usage,
                     std::int64_t duration_ms) override {
        transcript_.write("{display} turn_end " + result + " " +
                          std::to_string(usage.input_tokens) + " " + std::to_string(duration_ms));
    }

private:
    tern::logger::AgentLogger& transcript_;
};

// Feeds single events to a session of its own, without running the program, and keeps the
// turn's blocks and what the display and the transcript were told.
template <class Session>
class EventsFixture : public ::testing::Test {
protected:
    std::shared_ptr<tern::logger::AgentLogger> transcript =
        std::make_shared<tern::logger::AgentLogger>();
    RecordingDisplay shown{*transcript};
    Session session{{}, {.session_id = "s1"}};
    std::vector<tern::models::ContentBlock> blocks;
    typename Session::ToolBlocks tool_blocks;

    EventsFixture() { session.set_logger(transcript); }

    auto feed(const support::Json& event) {
        return session._process_event(event, blocks, tool_blocks, &shown);
    }
    std::vector<std::string> rendered() const { return render_blocks(blocks); }
};

// Installs a display for a scope.
class ScopedDisplay {
public:
    explicit ScopedDisplay(std::shared_ptr<tern::display::Display> display)
        : previous_(tern::display::set_global_display(std::move(display))) {}
    ~ScopedDisplay() { tern::display::set_global_display(previous_); }
    ScopedDisplay(const ScopedDisplay&) = delete;
    ScopedDisplay& operator=(const ScopedDisplay&) = delete;

private:
    std::shared_ptr<tern::display::Display> previous_;
};

}  // namespace quillmere::test
