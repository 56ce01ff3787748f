// The live display of agent sessions: sessions fetch it once per turn with get_global_display()
// and announce every event to it as it happens. There is none until the host installs one, so a
// library run prints nothing on its own; PlainTextDisplay is the readable transcript for a
// terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "tern/logger.hpp"
#include "tern/models.hpp"

namespace quillmere::tern::display {

using logger::Metadata;

// A display; every hook does nothing unless a subclass overrides it. Hooks are called on the
// session's thread; sessions on several threads may call one display at once.
class Display {
public:
    virtual ~Display() = default;
    virtual void on_metadata(const Metadata& /*metadata*/) {}
    virtual void on_user_message(const std::string& /*text*/) {}
    virtual void on_text(const models::TextBlock& /*block*/) {}
    virtual void on_thinking(const models::ThinkingBlock& /*block*/) {}
    virtual void on_tool_call(const models::ToolUse& /*block*/) {}
    virtual void on_tool_result(const models::ToolUse& /*block*/) {}
    virtual void on_turn_end(const std::string& /*result*/, const models::UsageStats& /*usage*/,
                             std::int64_t /*duration_ms*/) {}
    // A turn that the program reported as failed (`reason` says how); on_turn_end is not called
    // for it.
    virtual void on_turn_failed(const std::string& /*reason*/, const models::UsageStats& /*usage*/,
                                std::int64_t /*duration_ms*/) {}
};

// The installed display, or none.
std::shared_ptr<Display> get_global_display();
// Installs a display (none switches it off); returns the one installed before.
std::shared_ptr<Display> set_global_display(std::shared_ptr<Display> display);

struct PlainTextOptions {
    // Longest text (code points) shown for a tool's arguments or output, and for the user's
    // message (prompts can be long); the rest is cut with " …".
    std::size_t max_tool_text = 600;
    std::size_t max_user_text = 800;
    bool show_thinking = true;
};

// Prints a readable live transcript, one event after another, e.g.
//   ── keelson · claude-sonnet · session 1b2c…
//   > user: Document the module…
//   assistant: I will read the sources first.
//   → tool Read {"path": "a.py"}
//   ← Read ok: 120 lines
//   ✓ turn done in 12.3s · 1200 in / 300 out tokens · $0.0123
// and for a turn the program reported as failed
//   ✗ turn failed (is_error) after 0.1s
// Lines of one event are written together under a lock, so events of parallel sessions do not
// interleave within a line.
class PlainTextDisplay : public Display {
public:
    // `out` must outlive the display.
    explicit PlainTextDisplay(std::ostream& out, PlainTextOptions options = {});

    void on_metadata(const Metadata& metadata) override;
    void on_user_message(const std::string& text) override;
    void on_text(const models::TextBlock& block) override;
    void on_thinking(const models::ThinkingBlock& block) override;
    void on_tool_call(const models::ToolUse& block) override;
    void on_tool_result(const models::ToolUse& block) override;
    void on_turn_end(const std::string& result, const models::UsageStats& usage,
                     std::int64_t duration_ms) override;
    void on_turn_failed(const std::string& reason, const models::UsageStats& usage,
                        std::int64_t duration_ms) override;

private:
    void emit(const std::string& text);
    std::ostream& out_;
    PlainTextOptions options_;
    std::mutex mutex_;
};

}  // namespace quillmere::tern::display
