// What every headless provider shares, run over the three of them: the module's registry of live
// children and its exit hook, a program that is not installed, and an observer that fails in the
// middle of a turn. Each provider's own test files keep only what differs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/errors.hpp"
#include "tern/providers/codex.hpp"
#include "tern/providers/harrow.hpp"
#include "tern/providers/keelson.hpp"
#include "tests/tern/providers/fake_program.hpp"

namespace quillmere::tern::providers {
namespace {

using models::ContentBlock;
using test::ChildPtr;

struct Contract {
    std::string program;  // the fake's name
    // "<program> CLI not found..." as the provider words it.
    std::string not_found;
    std::function<std::unique_ptr<provider::ProviderSession>()> make_session;
    // A scenario the fake plays for a complete turn.
    std::string complete_turn;
    void (*register_process)(const ChildPtr&);
    void (*unregister_process)(const ChildPtr&);
    std::vector<ChildPtr> (*active_processes)();
    void (*cleanup_processes)();
};

std::string stream(const std::string& name) {
    return "@stream " + test::STREAMS_DIR + "/" + name + "\n";
}

const Contract KEELSON{
    .program = "claude",
    .not_found = "claude CLI not found. Install it with: npm install -g @anthropic-ai/claude-code",
    .make_session =
        [] {
            return std::make_unique<keelson::KeelsonSession>(
                std::vector<models::MCPServer>{},
                provider::CommonSessionOptions{.session_id = "s1"});
        },
    .complete_turn = stream("claude-2.1.349-scripted-e2e.jsonl"),
    .register_process = keelson::_register_process,
    .unregister_process = keelson::_unregister_process,
    .active_processes = keelson::_active_processes,
    .cleanup_processes = keelson::_cleanup_processes,
};

const Contract CODEX{
    .program = "codex",
    .not_found = "codex CLI not found. Install it with: npm install -g @openai/codex",
    .make_session =
        [] {
            return std::make_unique<codex::CodexSession>(
                std::vector<models::MCPServer>{},
                provider::CommonSessionOptions{.session_id = "s1"});
        },
    .complete_turn = stream("codex-0.177.3-mcp-first-turn.jsonl"),
    .register_process = codex::_register_process,
    .unregister_process = codex::_unregister_process,
    .active_processes = codex::_active_processes,
    .cleanup_processes = codex::_cleanup_processes,
};

const Contract HARROW{
    .program = "harrow",
    .not_found =
        "harrow CLI not found. Install it from https://harrow.example or make sure the "
        "binary is on PATH.",
    .make_session =
        [] {
            return std::make_unique<harrow::HarrowSession>(
                std::vector<models::MCPServer>{},
                provider::CommonSessionOptions{.session_id = "s1"});
        },
    .complete_turn = stream("harrow-one-step.jsonl"),
    .register_process = harrow::_register_process,
    .unregister_process = harrow::_unregister_process,
    .active_processes = harrow::_active_processes,
    .cleanup_processes = harrow::_cleanup_processes,
};

class ProviderContract : public test::FakeProgramTest,
                         public ::testing::WithParamInterface<Contract> {
protected:
    ProviderContract() : FakeProgramTest(GetParam().program) {}
};

TEST_P(ProviderContract, TheExitHookKillsOnlyChildrenStillRunning) {
    const Contract& c = GetParam();
    test::expect_exit_hook_kills_only_running_children(c.register_process, c.unregister_process,
                                                       c.active_processes, c.cleanup_processes);
}

TEST_P(ProviderContract, AMissingProgramIsNamed) {
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path());
    auto session = GetParam().make_session();
    EXPECT_EQ(test::runtime_error_of(*session, "go"), GetParam().not_found);
    EXPECT_FALSE(session->_has_sent);
    EXPECT_TRUE(GetParam().active_processes().empty());
}

TEST_P(ProviderContract, AFailingStepCallbackStopsTheChildAndPropagates) {
    scenario(GetParam().complete_turn + "@sleep 60\n");
    auto session = GetParam().make_session();
    session->set_step_callback(
        [](const std::vector<ContentBlock>&) { throw support::ValueError("observer failed"); });
    EXPECT_THROW(session->send("go"), support::ValueError);
    EXPECT_TRUE(GetParam().active_processes().empty());
    EXPECT_TRUE(session->_turns.empty());
    EXPECT_FALSE(session->_has_sent);
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(exit_of(1), std::nullopt);  // stopped, not finished
}

INSTANTIATE_TEST_SUITE_P(Providers, ProviderContract, ::testing::Values(KEELSON, CODEX, HARROW),
                         [](const ::testing::TestParamInfo<Contract>& info) {
                             return info.param.program;
                         });

}  // namespace
}  // namespace quillmere::tern::providers
