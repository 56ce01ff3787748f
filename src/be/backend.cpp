/*
 * Flattens optional token usage into a JSON object; absent usage still yields every key, filled
 * from a default-constructed UsageStats.
 */
#include "src/be/backend.hpp"

namespace quillmere::be::backend {

Json usage_to_dict(const std::optional<tern::models::UsageStats>& usage) {
    const tern::models::UsageStats stats = usage.value_or(tern::models::UsageStats{});
    Json dict = Json::object();
    dict["input_tokens"] = stats.input_tokens;
    dict["output_tokens"] = stats.output_tokens;
    dict["cache_read_tokens"] = stats.cache_read_tokens;
    dict["cache_write_tokens"] = stats.cache_write_tokens;
    // Cache tokens stay out of the sum: input 100, output 20, cache read 50 gives 120.
    dict["total_tokens"] = stats.input_tokens + stats.output_tokens;
    dict["cost_usd"] = stats.cost_usd;
    return dict;
}

}  // namespace quillmere::be::backend
