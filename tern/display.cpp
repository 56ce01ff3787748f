#include "tern/display.hpp"

#include <cstdio>

#include "support/json.hpp"
#include "support/text.hpp"

namespace quillmere::tern::display {

namespace {

struct GlobalDisplay {
    std::mutex mutex;
    std::shared_ptr<Display> display;
};

GlobalDisplay& global() {
    static GlobalDisplay instance;
    return instance;
}

// The text cut to `limit` code points, line ends shown as " ⏎ " so one event stays one line.
// A tool's output runs to tens of kilobytes of which a few hundred characters are shown: only
// the start that decides what is shown is read and copied.
std::string shorten(std::string_view text, std::size_t limit, bool one_line) {
    if (one_line) {
        text = support::strip_view(text);
    }
    // The first limit + 1 code points say what is shown and whether it is cut (a line end only
    // grows when shown), and they lie within 4 bytes each.
    std::string result = limit < text.size() / 4
                             ? support::cp_slice(text.substr(0, 4 * (limit + 1)), 0,
                                                 static_cast<std::ptrdiff_t>(limit + 1))
                             : std::string(text);
    if (one_line) {
        result = support::replace_all(result, "\n", " ⏎ ");
    }
    if (support::cp_len(result) > limit) {
        result = support::cp_slice(result, 0, static_cast<std::ptrdiff_t>(limit)) + " …";
    }
    return result;
}

std::string seconds_text(std::int64_t duration_ms) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1fs", static_cast<double>(duration_ms) / 1000.0);
    return buffer;
}

std::string cost_text(double cost_usd) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "$%.4f", cost_usd);
    return buffer;
}

}  // namespace

std::shared_ptr<Display> get_global_display() {
    auto& state = global();
    std::lock_guard lock(state.mutex);
    return state.display;
}

std::shared_ptr<Display> set_global_display(std::shared_ptr<Display> display) {
    auto& state = global();
    std::lock_guard lock(state.mutex);
    std::swap(state.display, display);
    return display;
}

PlainTextDisplay::PlainTextDisplay(std::ostream& out, PlainTextOptions options)
    : out_(out), options_(options) {}

void PlainTextDisplay::emit(const std::string& text) {
    std::lock_guard lock(mutex_);
    out_ << text << '\n';
    out_.flush();
}

void PlainTextDisplay::on_metadata(const Metadata& metadata) {
    std::vector<std::string> parts;
    if (metadata.agent && !metadata.agent->empty())
        parts.push_back(*metadata.agent);
    if (metadata.model && !metadata.model->empty())
        parts.push_back("model " + *metadata.model);
    if (metadata.session && !metadata.session->empty()) {
        parts.push_back("session " + *metadata.session);
    }
    if (!parts.empty())
        emit("── " + support::join(parts, " · "));
}

void PlainTextDisplay::on_user_message(const std::string& text) {
    emit("> user: " + shorten(text, options_.max_user_text, false));
}

void PlainTextDisplay::on_text(const models::TextBlock& block) {
    emit("assistant: " + block.text);
}

void PlainTextDisplay::on_thinking(const models::ThinkingBlock& block) {
    if (options_.show_thinking) {
        emit("(thinking) " + shorten(block.text, options_.max_tool_text, true));
    }
}

void PlainTextDisplay::on_tool_call(const models::ToolUse& block) {
    const std::string arguments = support::dumps(block.arguments, {.ensure_ascii = false});
    emit("→ tool " + block.name + " " + shorten(arguments, options_.max_tool_text, true));
}

void PlainTextDisplay::on_tool_result(const models::ToolUse& block) {
    const std::string status = block.is_error ? "error" : "ok";
    const std::string output =
        shorten(block.output ? std::string_view(*block.output) : std::string_view(),
                options_.max_tool_text, true);
    emit("← " + block.name + " " + status + (output.empty() ? "" : ": " + output));
}

void PlainTextDisplay::on_turn_end(const std::string& /*result*/, const models::UsageStats& usage,
                                   std::int64_t duration_ms) {
    // The result text was already shown as the turn's last text block.
    emit("✓ turn done in " + seconds_text(duration_ms) + " · " +
         std::to_string(usage.input_tokens) + " in / " + std::to_string(usage.output_tokens) +
         " out tokens · " + cost_text(usage.cost_usd));
}

void PlainTextDisplay::on_turn_failed(const std::string& reason,
                                      const models::UsageStats& /*usage*/,
                                      std::int64_t duration_ms) {
    emit("✗ turn failed (" + reason + ") after " + seconds_text(duration_ms));
}

}  // namespace quillmere::tern::display
