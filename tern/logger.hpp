// The transcript of agent sessions. A session is handed an AgentLogger (or none); every log_*
// function takes it first and writes one plain-text record per event. With none the event is
// not written anywhere. Warnings and errors also go to the named logger "quillmere.tern.logger",
// so a user sees them without opening the transcript.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tern/models.hpp"

namespace quillmere::tern::logger {

// The keywords of a metadata record; an unset one is not mentioned.
struct Metadata {
    std::optional<std::string> agent = std::nullopt;
    std::optional<std::string> model = std::nullopt;
    std::optional<std::string> session = std::nullopt;
};

class AgentLogger {
public:
    // Keeps the transcript in memory only (lines()).
    AgentLogger();
    // Also appends every line to the file at `path` (created with its folder when missing).
    explicit AgentLogger(const std::string& path);
    // Also writes every line to `stream`, which must outlive the logger.
    explicit AgentLogger(std::ostream& stream);
    AgentLogger(const AgentLogger&) = delete;
    AgentLogger& operator=(const AgentLogger&) = delete;

    void info(const std::string& text);
    void warn(const std::string& text);
    void error(const std::string& text);

    // Every transcript record written so far, oldest first (a record may span several lines).
    std::vector<std::string> lines() const;
    // The transcript file, when there is one.
    const std::optional<std::string>& path() const { return path_; }

    // One transcript record (already rendered): the log_* functions call this.
    void write(const std::string& line);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> path_;
    std::ofstream file_;
    std::ostream* stream_ = nullptr;
    std::vector<std::string> lines_;
};

using AgentLoggerPtr = std::shared_ptr<AgentLogger>;

void log_metadata(AgentLogger* logger, const Metadata& metadata);
void log_user_message(AgentLogger* logger, const std::string& text);
void log_text(AgentLogger* logger, const models::TextBlock& block);
void log_thinking(AgentLogger* logger, const models::ThinkingBlock& block);
void log_tool_call(AgentLogger* logger, const models::ToolUse& block);
void log_tool_result(AgentLogger* logger, const models::ToolUse& block);
void log_turn_end(AgentLogger* logger, const models::UsageStats& usage, std::int64_t duration_ms);

// The same, for the shared pointer a session keeps.
inline void log_metadata(const AgentLoggerPtr& logger, const Metadata& metadata) {
    log_metadata(logger.get(), metadata);
}
inline void log_user_message(const AgentLoggerPtr& logger, const std::string& text) {
    log_user_message(logger.get(), text);
}
inline void log_text(const AgentLoggerPtr& logger, const models::TextBlock& block) {
    log_text(logger.get(), block);
}
inline void log_thinking(const AgentLoggerPtr& logger, const models::ThinkingBlock& block) {
    log_thinking(logger.get(), block);
}
inline void log_tool_call(const AgentLoggerPtr& logger, const models::ToolUse& block) {
    log_tool_call(logger.get(), block);
}
inline void log_tool_result(const AgentLoggerPtr& logger, const models::ToolUse& block) {
    log_tool_result(logger.get(), block);
}
inline void log_turn_end(const AgentLoggerPtr& logger, const models::UsageStats& usage,
                         std::int64_t duration_ms) {
    log_turn_end(logger.get(), usage, duration_ms);
}

}  // namespace quillmere::tern::logger
