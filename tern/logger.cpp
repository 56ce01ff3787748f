/*
 * Records agent session events as text lines in memory and, depending on the constructor, in a
 * file or a caller's stream as well. The log_* functions render one event each, do nothing for a
 * null logger, and pass the finished text to AgentLogger::write. That method is the single point
 * where records are stored, and its mutex keeps their order the same in memory and in the output.
 * info, warn and error go the same way, and the last two also reach the module logger.
 */
#include "tern/logger.hpp"

#include <cerrno>
#include <cstdio>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"

namespace quillmere::tern::logger {

namespace {

const support::Logger& module_logger() {
    return support::get_logger("quillmere.tern.logger");
}

std::string one_line_json(const support::Json& value) {
    return support::dumps(value, {.ensure_ascii = false});
}

// Four decimals keep small amounts visible: 0.01234 becomes "0.0123".
std::string format_cost(double cost_usd) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.4f", cost_usd);
    return buffer;
}

}  // namespace

AgentLogger::AgentLogger() = default;

AgentLogger::AgentLogger(const std::string& path) : path_(path) {
    // Opening a file for output does not create missing directories, so the folder has to come
    // first.
    const std::string folder = support::dirname(path);
    if (!folder.empty())
        support::make_dirs(folder);
    // Append mode keeps the records of earlier runs in the same file.
    file_.open(path, std::ios::app | std::ios::binary);
    if (!file_)
        support::raise_os_error(errno, path);
}

AgentLogger::AgentLogger(std::ostream& stream) : stream_(&stream) {}

void AgentLogger::write(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    if (file_.is_open()) {
        file_ << line << '\n';
        // Flushing per record lets someone follow the file live and leaves finished records out of
        // the process's own buffer if it dies.
        file_.flush();
    }
    if (stream_ != nullptr) {
        *stream_ << line << '\n';
        stream_->flush();
    }
}

// Returns a copy made under the lock, so callers can walk it while other threads keep writing.
std::vector<std::string> AgentLogger::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void AgentLogger::info(const std::string& text) {
    write("[info] " + text);
}

void AgentLogger::warn(const std::string& text) {
    write("[warning] " + text);
    // The text is passed as an argument, not as the format, so a % in it is printed literally.
    // write has already released the mutex here.
    module_logger().warning("%s", text);
}

void AgentLogger::error(const std::string& text) {
    write("[error] " + text);
    module_logger().error("%s", text);
}

void log_metadata(AgentLogger* logger, const Metadata& metadata) {
    if (logger == nullptr)
        return;
    // With only agent set to "keelson", the record is "[metadata] agent=keelson".
    std::string line = "[metadata]";
    if (metadata.agent)
        line += " agent=" + *metadata.agent;
    if (metadata.model)
        line += " model=" + *metadata.model;
    if (metadata.session)
        line += " session=" + *metadata.session;
    logger->write(line);
}

void log_user_message(AgentLogger* logger, const std::string& text) {
    if (logger != nullptr)
        logger->write("[user] " + text);
}

void log_text(AgentLogger* logger, const models::TextBlock& block) {
    if (logger != nullptr)
        logger->write("[assistant] " + block.text);
}

void log_thinking(AgentLogger* logger, const models::ThinkingBlock& block) {
    if (logger != nullptr)
        logger->write("[thinking] " + block.text);
}

void log_tool_call(AgentLogger* logger, const models::ToolUse& block) {
    if (logger == nullptr)
        return;
    logger->write("[tool_call] " + block.name + " id=" + block.id + " " +
                  one_line_json(block.arguments));
}

void log_tool_result(AgentLogger* logger, const models::ToolUse& block) {
    if (logger == nullptr)
        return;
    // A tool use without output still gets a record, which then ends after the status and a space.
    logger->write("[tool_result] " + block.name + " id=" + block.id +
                  (block.is_error ? " error" : " ok") + " " + block.output.value_or(""));
}

void log_turn_end(AgentLogger* logger, const models::UsageStats& usage, std::int64_t duration_ms) {
    if (logger == nullptr)
        return;
    logger->write("[turn_end] duration_ms=" + std::to_string(duration_ms) +
                  " input_tokens=" + std::to_string(usage.input_tokens) +
                  " output_tokens=" + std::to_string(usage.output_tokens) +
                  " cache_read_tokens=" + std::to_string(usage.cache_read_tokens) +
                  " cache_write_tokens=" + std::to_string(usage.cache_write_tokens) +
                  " cost_usd=" + format_cost(usage.cost_usd));
}

}  // namespace quillmere::tern::logger
