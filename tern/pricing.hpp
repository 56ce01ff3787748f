// Prices of agent models and the cost of a turn's token usage. Prices are US dollars per
// 1,000,000 tokens, kept per agent key and model in two tables of the same shape: the table
// shipped with the program (tern/defaults/pricing.json) and the "pricing" section of the user
// configuration. For one pair the user's entry is laid over the shipped entry field by field.
//
// Where the shipped file is looked for, first match wins:
//   1. <directory of the running program>/../share/quillmere/pricing.json (an installed program);
//   2. <source tree>/tern/defaults/pricing.json (running from a build tree).
// When neither exists the second path is the one reported in the warning.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "tern/models.hpp"

namespace quillmere::tern::pricing {

using support::Json;

namespace detail {

// _RATE_FIELDS: the fields of a rate entry, in the order listings show them.
inline constexpr std::array<std::string_view, 3> RATE_FIELDS = {"input", "cached_input", "output"};

}  // namespace detail

// The shipped table, read once per process (the cached object itself). A missing or unreadable
// file, or one that is not a JSON object, is warned about once and reads as an empty table; a file
// that is not valid UTF-8 raises UnicodeDecodeError and is tried again on the next call.
const Json& _baked_pricing();
// The user section, read anew on every call: an empty object when missing or not an object.
Json _user_pricing();
// The entries of a price table whose value is an object (agent key -> models), in table order;
// metadata such as a "_comment" text is skipped.
Json _agent_tables(const Json& table);

// The effective rates of a pair: rate field -> number, only the fields priced with a number
// (a boolean counts as 1 or 0). Empty when the pair is priced nowhere. Raises TypeError when the
// shipped entry is not an object.
Json get_pricing(const std::string& agent, const std::string& model);
// US dollars for the usage's input, cache-read and output tokens; 0.0 for an unpriced pair.
double compute_cost(const std::string& agent, const std::string& model,
                    const models::UsageStats& usage);

// Merges `rates` (rate field -> number or null; other keys ignored) into the user's entry for the
// pair and saves the user configuration. Raises TypeError for a rate that is neither null nor a
// number, and for a user section level that is not an object; nothing is written then.
void set_user_pricing(const std::string& agent, const std::string& model, const Json& rates);
// Removes the user's entry for the pair (and emptied levels above it) and saves; false, with
// nothing written, when there was no entry.
bool unset_user_pricing(const std::string& agent, const std::string& model);
// Every pair that either table knows, sorted by agent then model: objects with "agent", "model",
// "input", "cached_input", "output" (values as stored, null when absent) and "source" ("user"
// when the user holds a non-empty entry for the pair, else "baked").
Json describe_pricing();

namespace detail {

// Where the shipped price file is looked for (see the top of this file).
std::string baked_pricing_path();

// A table read from one file at most once: the first call reads it; later calls, on any thread,
// get the same object. The process-wide shipped table is one of these.
class OnceTable {
public:
    explicit OnceTable(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    const Json& get();

private:
    std::string path_;
    std::once_flag loaded_;
    Json table_;
};

// The pair's entry in a table: the agent's object, then the model's entry; null when missing at
// either level or when the agent's value is not an object.
const Json* find_entry(const Json& table, const std::string& agent, const std::string& model);
// The shipped entry with the user's fields set over it. Raises TypeError when the shipped entry
// is not an object; a user entry that is not an object contributes nothing.
Json merged_entry(const Json* baked_entry, const Json* user_entry, const std::string& agent,
                  const std::string& model);
// get_pricing on given tables (the agent already in canonical form).
Json rates_of(const Json& baked, const Json& user, const std::string& agent,
              const std::string& model);
// describe_pricing on given tables.
Json describe(const Json& baked, const Json& user);

}  // namespace detail

}  // namespace quillmere::tern::pricing
