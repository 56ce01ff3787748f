// The agent library's services: provider base, session options, registry, user configuration,
// health probes, transcript and display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/errors.hpp"
#include "support/logging.hpp"
#include "tern/config.hpp"
#include "tern/display.hpp"
#include "tern/health.hpp"
#include "tern/logger.hpp"
#include "tern/provider.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::tern {
namespace {

namespace fs = std::filesystem;
using models::ModelTier;
using support::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using quillmere::test::TempDir;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // Keeps the pointer itself, so the name must outlive the guard; the tests pass string
    // literals.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because setenv may invalidate the text
        // getenv points to.
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Guards in one test unwind in reverse order, and each one restores its variable before a
    // TempDir declared ahead of it goes away.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    // Empty when the variable was not set at all. That differs from a variable set to "", so the
    // destructor knows whether to unset it or write the text back.
    std::optional<std::string> old_;
};

// ---- provider base ----

class BareProvider : public provider::Provider {
public:
    // This text, not the key a provider is registered under, appears in the warning about unknown
    // options.
    std::string name() const override { return "bare"; }
    std::string binary_name() const override { return "sh"; }
    // The one extra option this provider declares; warn_unknown_options leaves it out of its
    // result.
    std::set<std::string> EXTRA_SESSION_OPTIONS() const override { return {"sandbox"}; }
    health::AuthSignal check_auth() const override { return {}; }
    std::optional<std::string> resolve_model(ModelTier) const override { return std::nullopt; }
    Json resolve_tool_restrictions(models::ToolGroup) const override { return Json::object(); }
    Json _limit_probe_kwargs() const override { return Json::object(); }
    // No test here starts a session, so the null result is never used.
    std::unique_ptr<provider::ProviderSession> start_session(
        const std::vector<models::MCPServer>&, const provider::SessionOptions&) const override {
        return nullptr;
    }
    std::optional<std::string> resume_key_from_trajectory(
        const models::Trajectory&) const override {
        return std::nullopt;
    }
    std::unique_ptr<provider::ProviderSession> resume_session(
        const std::vector<models::MCPServer>&, const std::string&, const std::string&,
        const models::Trajectory*, const provider::SessionOptions&) const override {
        return nullptr;
    }
    models::InteractiveResult start_interactive(const std::string&,
                                                const std::vector<models::MCPServer>&, std::size_t,
                                                const provider::SessionOptions&) const override {
        return {};
    }
};

TEST(SessionOptions, CommonNamesFillFieldsAndOthersKeepTheirOrder) {
    // "sandbox" stands before "model" on purpose: names() must still put the common field first
    // and then the extras in the order given.
    const auto options =
        provider::SessionOptions::from_json(Json{{"sandbox", "read-only"},
                                                 {"model", "m"},
                                                 {"disallowed_tools", {"Bash", "Write"}},
                                                 {"cwd", nullptr}});
    EXPECT_EQ(options.model, "m");
    // A null value leaves the field unset, and "cwd" shows up neither in extra nor in names().
    EXPECT_EQ(options.cwd, std::nullopt);
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(options.extra.dump(),
              R"({"sandbox":"read-only","disallowed_tools":["Bash","Write"]})");
    EXPECT_EQ(options.get_text("sandbox"), "read-only");
    EXPECT_EQ(options.get_text_list("disallowed_tools"),
              (std::vector<std::string>{"Bash", "Write"}));
    // An absent option gives nullopt, while one that is present with the wrong type throws, as the
    // text under "sandbox" does when it is read as a list.
    EXPECT_EQ(options.get_text("absent"), std::nullopt);
    EXPECT_THAT(options.names(), ElementsAre("model", "sandbox", "disallowed_tools"));
    EXPECT_THROW(options.get_text_list("sandbox"), support::TypeError);

    provider::SessionOptions refused;
    // Setting a common field checks the type: model takes text, so the number 3 is refused.
    EXPECT_THROW(refused.set("model", 3), support::TypeError);
    EXPECT_THROW(refused.update(Json::array()), support::TypeError);
}

TEST(ProviderBase, WarnsAboutUnknownOptionsOnly) {
    support::LogCapture capture;
    BareProvider bare;
    provider::SessionOptions options;
    options.model = "m";
    // Of the three extras, "sandbox" is declared by BareProvider, which leaves "colour" and
    // "size". They are reported in the order given, joined into one warning.
    options.update(Json{{"sandbox", "x"}, {"colour", "red"}, {"size", 2}});
    EXPECT_THAT(bare.warn_unknown_options(options), ElementsAre("colour", "size"));
    EXPECT_THAT(capture.messages(support::LogLevel::warning),
                ElementsAre("Provider bare ignores unknown session option(s): colour, size"));
    // The common field model is not an extra, so nothing is left to report.
    EXPECT_TRUE(bare.warn_unknown_options(provider::SessionOptions{.model = "m"}).empty());
}

TEST(ProviderBase, ResolvesTheWorkingDirectory) {
    TempDir dir;
    BareProvider bare;
    // No value and an empty text both mean that no directory was chosen, which is not an error.
    EXPECT_EQ(bare.resolve_cwd(std::nullopt), std::nullopt);
    EXPECT_EQ(bare.resolve_cwd(""), std::nullopt);
    // The result is normalised: a trailing "/." disappears. Comparing with dir.path() works
    // because that path is already in its resolved form.
    EXPECT_EQ(bare.resolve_cwd(dir.path() + "/."), dir.path());
    // The test never creates "sub", yet the path still reduces to its parent.
    EXPECT_EQ(bare.resolve_cwd(dir.path() + "/sub/.."), dir.path());
    // A directory that was asked for but does not exist throws instead of quietly falling back to
    // nullopt.
    EXPECT_THROW(bare.resolve_cwd(dir.file("missing")), support::ValueError);
    EXPECT_TRUE(bare.find_binary().has_value());  // sh is on every PATH
}

TEST(ProviderBase, SessionRestoresTurnsAndTotalsFromATrajectory) {
    // The overrides return empty values, since the test looks only at state held by the
    // ProviderSession base.
    class Bare : public provider::ProviderSession {
    public:
        models::Turn send(const std::string&) override { return {}; }
        std::optional<int> detect_usage_limit(const models::Turn&) override { return std::nullopt; }
        models::Trajectory trajectory() const override { return {}; }
        models::Trajectory end() override { return {}; }
    };
    // Turns, usage and duration get distinct values that differ from the defaults, so a total that
    // was not restored shows up.
    models::Trajectory stored{.agent = "a", .model = "m", .session_id = "s", .created_at = "t"};
    stored.turns = {models::Turn{.input = "one"}, models::Turn{.input = "two"}};
    stored.usage = models::UsageStats{.input_tokens = 7, .cost_usd = 1.5};
    stored.duration_ms = 99;
    Bare session;
    session._restore_from_trajectory(stored);
    ASSERT_EQ(session._turns.size(), 2u);
    EXPECT_EQ(session._turns[1].input, "two");
    EXPECT_EQ(session._total_usage, stored.usage);
    EXPECT_EQ(session._total_duration_ms, 99);
}

TEST(ProviderRegistry, FindsProvidersByKeyOrCanonicalKey) {
    // The registry keeps a factory, not an instance.
    provider::register_provider("keelson", [] { return std::make_unique<BareProvider>(); });
    EXPECT_EQ(provider::get_provider("keelson")->name(), "bare");
    // The alias is turned into its canonical key, "keelson", before the lookup, so it reaches the
    // same factory.
    EXPECT_EQ(provider::get_provider("claude-code")->name(), "bare");
    EXPECT_THAT(provider::provider_keys(), ::testing::Contains("keelson"));
    // The registry is shared by the whole process, so the entry has to be removed again. After
    // that the same key throws rather than returning null.
    provider::unregister_provider("keelson");
    EXPECT_THROW(provider::get_provider("keelson"), support::ValueError);
}

// ---- user configuration ----

TEST(UserConfig, MissingFileReadsEmptyAndSavesRoundTrip) {
    TempDir dir;
    // Points the configuration at the temporary folder, so the test neither reads nor overwrites
    // the real user's file.
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path());
    EXPECT_EQ(config::user_config_path(), dir.file("tern/config.json"));
    // A missing file counts as an empty configuration, so callers need no check for its existence.
    EXPECT_EQ(config::_load_user_config(), Json::object());

    Json data = {{"pricing", {{"codex", {{"gpt-x", {{"input", 1.5}}}}}}}, {"other", "ü"}};
    // Nothing has created the "tern" folder yet, so saving has to create it too.
    config::_save_user_config(data);
    EXPECT_EQ(config::_load_user_config(), data);
    std::ifstream in(config::user_config_path());
    std::stringstream text;
    text << in.rdbuf();
    // The file is written for people to read: two spaces of indent, and non-ASCII text such as ü
    // as it is, not as an escape.
    EXPECT_THAT(text.str(), HasSubstr("{\n  \"pricing\": {"));
    EXPECT_THAT(text.str(), HasSubstr("\"ü\""));

    // Valid JSON is not enough. The top level must be an object, and an array raises the same
    // ValueError as text that does not parse.
    dir.write("tern/config.json", "[1, 2]");
    EXPECT_THROW(config::_load_user_config(), support::ValueError);
    dir.write("tern/config.json", "{broken");
    EXPECT_THROW(config::_load_user_config(), support::ValueError);
}

TEST(UserConfig, ModelsComeFromTheUserFileThenTheBuiltInTable) {
    TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path());
    // No user file exists yet, so these answers come from the built-in table.
    EXPECT_EQ(config::get_model("keelson", ModelTier::POWERFUL), "opus");
    EXPECT_EQ(config::get_model("codex", ModelTier::FAST), "gpt-5.1-codex-mini");
    // An unknown provider gives nullopt, not an error.
    EXPECT_EQ(config::get_model("unknown", ModelTier::FAST), std::nullopt);
    config::_save_user_config(
        Json{{"models", {{"keelson", {{"powerful", "claude-opus-4-6"}, {"fast", ""}}}}}});
    // The alias "claude" leads to the user's entry under "keelson", which now wins over the
    // built-in "opus".
    EXPECT_EQ(config::get_model("claude", ModelTier::POWERFUL), "claude-opus-4-6");
    EXPECT_EQ(config::get_model("keelson", ModelTier::FAST), "haiku");  // empty text: built-in
}

TEST(UserConfig, CanonicalProviderKeys) {
    // Case and surrounding spaces do not matter, and several spellings of one name share a key. A
    // name without an alias passes through in lower case, as "Other" becomes "other".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"claude", "keelson"},  {"Claude-Code", "keelson"}, {"claude_code", "keelson"},
        {"keelson", "keelson"}, {" codex ", "codex"},       {"harrow", "harrow"},
        {"Other", "other"},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(config::canonical_provider(given), expected) << given;
    }
}

// ---- health ----

TEST(Health, ProbeNeedsTheProgramAndACredentialsFile) {
    TempDir dir;
    // An empty object is enough here: probe looks for the file, not for particular contents.
    dir.write("creds.json", "{}");
    // The candidates are tried in turn; the missing first path is skipped and the second is
    // reported.
    const auto found = health::probe("sh", {dir.file("absent.json"), dir.file("creds.json")});
    EXPECT_TRUE(found.ok());
    EXPECT_EQ(found.credentials_path, dir.file("creds.json"));

    const auto no_creds = health::probe("sh", {dir.file("absent.json")});
    // ok() needs both halves, so finding the program alone does not pass, and the summary says
    // which half is missing.
    EXPECT_TRUE(no_creds.binary_found);
    EXPECT_FALSE(no_creds.ok());
    EXPECT_THAT(no_creds.summary, HasSubstr("no credentials found"));

    const auto no_program = health::probe("no-such-program-tern", {dir.file("creds.json")});
    EXPECT_FALSE(no_program.ok());
    EXPECT_THAT(no_program.summary, HasSubstr("not on PATH"));
}

TEST(Health, ProgramProbesLookInTheirLoginFolders) {
    TempDir dir;
    // Three redirected variables keep a real login on the machine from changing the outcome. None
    // of the folders holds a credentials file yet.
    ScopedEnv home("HOME", dir.path());
    ScopedEnv codex_home("CODEX_HOME", dir.file("codex-home"));
    ScopedEnv claude_dir("CLAUDE_CONFIG_DIR", dir.file("claude-dir"));
    EXPECT_FALSE(health::claude_auth_signal().credentials_found);
    EXPECT_FALSE(health::codex_auth_signal().credentials_found);

    // ~/.claude.json counts only with a signed-in account.
    dir.write(".claude.json", R"({"numStartups": 3})");
    EXPECT_FALSE(health::claude_auth_signal().credentials_found);
    dir.write(".claude.json", R"({"oauthAccount": {"emailAddress": "a@b"}})");
    EXPECT_EQ(health::claude_auth_signal().credentials_path, dir.file(".claude.json"));
    // The older .claude.json still names an account, so this also shows that the file in
    // CLAUDE_CONFIG_DIR takes precedence.
    dir.write("claude-dir/.credentials.json", "{}");
    EXPECT_EQ(health::claude_auth_signal().credentials_path,
              dir.file("claude-dir/.credentials.json"));

    dir.write("codex-home/auth.json", "{}");
    EXPECT_EQ(health::codex_auth_signal().credentials_path, dir.file("codex-home/auth.json"));
    dir.write(".local/share/harrow/auth.json", "{}");
    // XDG_DATA_HOME names a folder that does not exist, so the probe must go on to the default
    // place under HOME.
    ScopedEnv data_home("XDG_DATA_HOME", dir.file("nothing-here"));
    EXPECT_EQ(health::harrow_auth_signal().credentials_path,
              dir.file(".local/share/harrow/auth.json"));
}

// ---- transcript and display ----

TEST(Transcript, WritesOneRecordPerEventAndIgnoresNone) {
    support::LogCapture capture;
    auto tool = models::make_tool_use("t1", "Read", Json{{"path", "a.py"}});
    logger::AgentLogger transcript;
    // The model is left out of the metadata, and its field is left out of the line too.
    logger::log_metadata(&transcript, {.agent = "keelson", .session = "s1"});
    logger::log_user_message(&transcript, "hello");
    logger::log_text(&transcript, models::TextBlock{"answer"});
    logger::log_tool_call(&transcript, *tool);
    // One block serves both records: the call is logged before it has an output, the result after.
    // With is_error unset the result reads "ok".
    tool->output = "done";
    logger::log_tool_result(&transcript, *tool);
    // Token counts that were not given print as 0, and the cost has four decimals, so 0.5 becomes
    // 0.5000.
    logger::log_turn_end(&transcript, models::UsageStats{.input_tokens = 3, .cost_usd = 0.5}, 1200);
    transcript.warn("careful");
    EXPECT_THAT(transcript.lines(),
                ElementsAre("[metadata] agent=keelson session=s1", "[user] hello",
                            "[assistant] answer", R"([tool_call] Read id=t1 {"path": "a.py"})",
                            "[tool_result] Read id=t1 ok done",
                            "[turn_end] duration_ms=1200 input_tokens=3 output_tokens=0 "
                            "cache_read_tokens=0 cache_write_tokens=0 cost_usd=0.5000",
                            "[warning] careful"));
    // A warning goes two ways: into the transcript and into the general log.
    EXPECT_THAT(capture.messages(support::LogLevel::warning), ElementsAre("careful"));

    // A null logger, raw or as an empty AgentLoggerPtr, turns logging into a no-op. Reaching the
    // end of the test is the check.
    logger::log_text(static_cast<logger::AgentLogger*>(nullptr), models::TextBlock{"x"});
    logger::log_turn_end(logger::AgentLoggerPtr(), {}, 0);
}

TEST(Transcript, AppendsToItsFile) {
    TempDir dir;
    {
        // The inner block destroys this logger before the second one opens the same path, as in a
        // later run. The logger also has to create the "logs" folder.
        logger::AgentLogger transcript(dir.file("logs/session.log"));
        logger::log_user_message(&transcript, "one");
    }
    logger::AgentLogger again(dir.file("logs/session.log"));
    again.error("two");
    // The second logger is still alive here, so its line must reach the file at once and not wait
    // for the destructor.
    std::ifstream in(dir.file("logs/session.log"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[user] one\n[error] two\n");
}

TEST(Display, IsOffUntilTheHostInstallsOne) {
    // The display is one global, so this holds only while no earlier test in the process has left
    // one installed.
    EXPECT_EQ(display::get_global_display(), nullptr);
    std::ostringstream out;
    auto shown = std::make_shared<display::PlainTextDisplay>(out);
    // Installing returns the display that was there before: null the first time, then shown. The
    // final null removes it again, which leaves the global as it was found.
    EXPECT_EQ(display::set_global_display(shown), nullptr);
    EXPECT_EQ(display::get_global_display(), shown);
    EXPECT_EQ(display::set_global_display(nullptr), shown);
    EXPECT_EQ(display::get_global_display(), nullptr);
}

TEST(Display, PlainTextPrintsAReadableLiveTranscript) {
    std::ostringstream out;
    // Cuts tool text after 12 characters: {"path": "a.py"} keeps {"path": "a. and gets an
    // ellipsis. In the result, line one ⏎ l is also 12, with the line break mark counted as one
    // character.
    display::PlainTextDisplay shown(out, {.max_tool_text = 12});
    auto tool = models::make_tool_use("t1", "Read", Json{{"path", "a.py"}});
    // An empty model is left out of the heading, so the later call that brings only the model
    // prints a line of its own.
    shown.on_metadata({.agent = "keelson", .model = "", .session = "s1"});
    shown.on_metadata({.model = "sonnet"});
    shown.on_user_message("Document the module.");
    shown.on_thinking(models::ThinkingBlock{"plan\nfirst"});
    shown.on_tool_call(*tool);
    tool->output = "line one\nline two";
    tool->is_error = true;
    shown.on_tool_result(*tool);
    shown.on_text(models::TextBlock{"Done."});
    // 12345 ms prints as 12.3s. The answer text is passed again here but not printed twice, since
    // on_text has already shown it.
    shown.on_turn_end("Done.", models::UsageStats{1200, 300, 0, 0, 0.0123}, 12345);
    EXPECT_EQ(out.str(),
              "── keelson · session s1\n"
              "── model sonnet\n"
              "> user: Document the module.\n"
              "(thinking) plan ⏎ first\n"
              "→ tool Read {\"path\": \"a. …\n"
              "← Read error: line one ⏎ l …\n"
              "assistant: Done.\n"
              "✓ turn done in 12.3s · 1200 in / 300 out tokens · $0.0123\n");
}

}  // namespace
}  // namespace quillmere::tern
