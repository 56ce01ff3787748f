/*
 * Turns token counts into dollars by laying the user's price entries over the shipped ones, and
 * edits the user's entries. A lookup puts the agent key in canonical form, finds the pair in both
 * tables, merges the two entries and keeps the numeric rates. The shipped table is cached for the
 * whole process, while the user section is read again for each call, so a saved change shows in
 * the next lookup. The editing functions load the whole configuration, change that copy in memory
 * and save it as their last step, so an error on the way leaves the stored configuration as it
 * was.
 */
#include "tern/pricing.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "tern/config.hpp"

#ifndef QM_DATA_DIR
// Without a value from the build, the source-tree path is relative to the working directory.
#define QM_DATA_DIR "."
#endif

namespace quillmere::tern::pricing {

namespace {

const support::Logger& logger() {
    return support::get_logger("quillmere.tern.pricing");
}

bool is_rate_field(std::string_view name) {
    return std::find(detail::RATE_FIELDS.begin(), detail::RATE_FIELDS.end(), name) !=
           detail::RATE_FIELDS.end();
}

// Python counts a boolean as the integer 1 or 0 wherever a number is expected.
bool is_numeric(const Json& value) {
    return value.is_number() || value.is_boolean();
}

double as_double(const Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    return value.get<double>();
}

// The directory holding the running program, or "" when the system does not say.
std::string executable_dir() {
    std::string buffer(4096, '\0');
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink adds no terminator and cuts a long path without an error. A result that fills all
    // 4096 bytes may therefore be incomplete and counts as unknown; 4095 bytes is the longest path
    // accepted.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return "";
    }
    buffer.resize(static_cast<std::size_t>(length));
    return support::dirname(buffer);
}

// Reads a price table file; unreadable or broken files read as an empty table with one warning.
Json load_table(const std::string& path) {
    auto warn = [&path](const support::PyError& error) {
        logger().warning("Could not read baked pricing at %s", path);
        logger().debug("%s", support::describe(error));
    };
    std::string text;
    try {
        text = support::read_text(path);
    } catch (const support::OSError& error) {
        warn(error);
        return Json::object();
    }
    // A text that is not UTF-8 is not a read failure of the kinds above: it propagates, and the
    // next lookup tries again.
    try {
        // Python's reader refuses a text that starts with a byte-order mark.
        Json table = support::loads(text, {.refuse_bom = true});
        if (!table.is_object()) {
            throw support::JSONDecodeError("the price table is not a JSON object");
        }
        return table;
    } catch (const support::JSONDecodeError& error) {
        warn(error);
        return Json::object();
    }
}

// The user configuration as a mapping; anything else cannot hold a "pricing" section.
Json load_config_mapping() {
    Json config = config::_load_user_config();
    // _user_pricing reads such a configuration as having no prices, but the callers here save the
    // result, and going on from an empty object would overwrite whatever the user had stored.
    if (!config.is_object()) {
        throw support::TypeError("the user configuration is not a mapping");
    }
    return config;
}

// parent[key] as an object, created empty when missing.
Json& object_level(Json& parent, const std::string& key) {
    // A key that holds null is present, so it is refused below and not replaced by an empty
    // object. The returned reference points into parent, which lets calls be nested to walk down
    // several levels, and parent must outlive it.
    if (!parent.contains(key)) {
        parent[key] = Json::object();
    }
    Json& level = parent[key];
    if (!level.is_object()) {
        throw support::TypeError("user pricing entry " + support::py_repr(key) +
                                 " is not a mapping");
    }
    return level;
}

}  // namespace

namespace detail {

std::string baked_pricing_path() {
    std::string exe_dir = executable_dir();
    if (!exe_dir.empty()) {
        // normpath folds the ".." away: a program in /opt/q/bin gives
        // /opt/q/share/quillmere/pricing.json.
        std::string installed =
            support::normpath(support::join({exe_dir, "..", "share", "quillmere", "pricing.json"}));
        if (support::is_file(installed)) {
            return installed;
        }
    }
    return support::join({QM_DATA_DIR, "tern", "defaults", "pricing.json"});
}

const Json& OnceTable::get() {
    // call_once leaves the flag unset when the load throws, so a failure that propagates is
    // retried by the next caller, while a loaded (or empty after a warning) table stays.
    std::call_once(loaded_, [this] { table_ = load_table(path_); });
    // Every caller has passed through call_once by now, which orders the finished load before this
    // read, so no further lock is needed as long as nothing else writes table_.
    return table_;
}

const Json* find_entry(const Json& table, const std::string& agent, const std::string& model) {
    if (!table.is_object()) {
        return nullptr;
    }
    auto agent_it = table.find(agent);
    if (agent_it == table.end() || !agent_it->is_object()) {
        return nullptr;
    }
    auto model_it = agent_it->find(model);
    if (model_it == agent_it->end()) {
        return nullptr;
    }
    // The pointer leads into the table and is valid only while that table lives unchanged. The
    // entry itself may be of any JSON type; merged_entry does the checking.
    return &*model_it;
}

Json merged_entry(const Json* baked_entry, const Json* user_entry, const std::string& agent,
                  const std::string& model) {
    Json merged = Json::object();
    if (baked_entry != nullptr) {
        if (!baked_entry->is_object()) {
            throw support::TypeError("shipped price entry for " + support::py_repr(agent) + " " +
                                     support::py_repr(model) + " is not a mapping");
        }
        // This is a copy, because the entry belongs to the cached table shared by the whole
        // process.
        merged = *baked_entry;
    }
    if (user_entry != nullptr && user_entry->is_object()) {
        // Shipped {input: 3, output: 15} under user {output: 12} gives {input: 3, output: 12}. A
        // null or a text from the user also replaces the shipped value.
        for (const auto& [field, value] : user_entry->items()) {
            merged[field] = value;
        }
    }
    return merged;
}

Json rates_of(const Json& baked, const Json& user, const std::string& agent,
              const std::string& model) {
    Json merged =
        merged_entry(find_entry(baked, agent, model), find_entry(user, agent, model), agent, model);
    Json rates = Json::object();
    for (const auto& [field, value] : merged.items()) {
        // The filter runs after the merge, so a user value that is not a number hides the shipped
        // rate and leaves the field unpriced; it does not bring the shipped rate back.
        if (is_rate_field(field) && is_numeric(value)) {
            rates[field] = as_double(value);
        }
    }
    return rates;
}

Json describe(const Json& baked, const Json& user) {
    // Both copies are kept in named variables because the pointers from find_entry and the loops
    // below refer into them.
    Json baked_tables = _agent_tables(baked);
    Json user_tables = _agent_tables(user);

    // std::set<std::string> orders by unsigned bytes: UTF-8 byte order is code-point order.
    std::set<std::string> agents;
    for (const auto& [agent, models] : baked_tables.items()) {
        agents.insert(agent);
    }
    for (const auto& [agent, models] : user_tables.items()) {
        agents.insert(agent);
    }

    Json rows = Json::array();
    for (const std::string& agent : agents) {
        std::set<std::string> model_names;
        // _agent_tables kept only agents whose value is an object, so the keys walked here are
        // model names.
        for (const Json* tables : {&baked_tables, &user_tables}) {
            auto found = tables->find(agent);
            if (found != tables->end()) {
                for (const auto& [model, entry] : found->items()) {
                    model_names.insert(model);
                }
            }
        }
        for (const std::string& model : model_names) {
            const Json* user_entry = find_entry(user_tables, agent, model);
            Json merged =
                merged_entry(find_entry(baked_tables, agent, model), user_entry, agent, model);
            Json row = Json::object();
            row["agent"] = agent;
            row["model"] = model;
            for (std::string_view field : detail::RATE_FIELDS) {
                auto value = merged.find(std::string(field));
                // Values are shown as stored: unlike in rates_of, a boolean or a text is not
                // converted or dropped.
                row[std::string(field)] = value == merged.end() ? Json(nullptr) : *value;
            }
            // An empty or non-object user entry changes no field, so it does not count as the
            // source. A pair known only through such an entry still gets a row, with null rates
            // and the source "baked".
            bool user_holds =
                user_entry != nullptr && user_entry->is_object() && !user_entry->empty();
            row["source"] = user_holds ? "user" : "baked";
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace detail

const Json& _baked_pricing() {
    // A function-local static: the path is worked out once, thread-safely, on first use.
    static detail::OnceTable baked(detail::baked_pricing_path());
    return baked.get();
}

Json _user_pricing() {
    Json config = config::_load_user_config();
    // Lookups are lenient: a malformed configuration means no user prices, not an error.
    if (!config.is_object()) {
        return Json::object();
    }
    auto section = config.find("pricing");
    if (section == config.end() || !section->is_object()) {
        return Json::object();
    }
    return *section;
}

Json _agent_tables(const Json& table) {
    Json tables = Json::object();
    if (!table.is_object()) {
        return tables;
    }
    for (const auto& [agent, models] : table.items()) {
        if (models.is_object()) {
            tables[agent] = models;
        }
    }
    return tables;
}

Json get_pricing(const std::string& agent, const std::string& model) {
    // Only the agent is normalised; the model must match its table key exactly. Table keys have to
    // be in canonical form to be found here.
    std::string canonical = config::canonical_provider(agent);
    const Json& baked = _baked_pricing();
    // The temporary user table lives until the end of this statement, which is enough because
    // rates_of returns a new object.
    return detail::rates_of(baked, _user_pricing(), canonical, model);
}

double compute_cost(const std::string& agent, const std::string& model,
                    const models::UsageStats& usage) {
    Json rates = get_pricing(agent, model);
    // A field without a rate counts as zero, so a partly priced pair gives a partial cost and no
    // error. rates_of stores only doubles, so the conversion cannot fail.
    auto rate = [&rates](const char* field) {
        auto found = rates.find(field);
        return found == rates.end() ? 0.0 : found->get<double>();
    };
    // With rates of 3.0 for input and 15.0 for output, 200,000 input and 10,000 output tokens give
    // 600,000 + 150,000, and the division below makes that 0.75 dollars. Cache reads are added on
    // their own, so they must not be counted in input_tokens as well.
    double total = static_cast<double>(usage.input_tokens) * rate("input");
    total += static_cast<double>(usage.cache_read_tokens) * rate("cached_input");
    total += static_cast<double>(usage.output_tokens) * rate("output");
    return total / 1000000.0;
}

void set_user_pricing(const std::string& agent, const std::string& model, const Json& rates) {
    std::string canonical = config::canonical_provider(agent);
    Json config = load_config_mapping();
    // Missing levels are created before the rates are checked, but only in the local copy, so a
    // later throw discards them. If no rate is kept, the entry is still saved, possibly empty.
    Json& entry = object_level(object_level(object_level(config, "pricing"), canonical), model);

    if (!rates.is_object()) {
        throw support::TypeError("rates must be a mapping");
    }
    // Rates are collected first and applied only once all have passed, so the entry is never half
    // updated.
    std::vector<std::pair<std::string, double>> kept;
    for (const auto& [field, value] : rates.items()) {
        // Null means "leave as it is", not "remove": {input: null, output: 12} over a stored
        // {input: 3} gives {input: 3, output: 12}.
        if (!is_rate_field(field) || value.is_null()) {
            continue;
        }
        if (!is_numeric(value)) {
            throw support::TypeError("rate " + support::py_repr(field) +
                                     " must be a number or None, not " + support::dumps(value));
        }
        kept.emplace_back(field, as_double(value));
    }
    for (const auto& [field, value] : kept) {
        entry[field] = value;
    }
    config::_save_user_config(config);
}

bool unset_user_pricing(const std::string& agent, const std::string& model) {
    std::string canonical = config::canonical_provider(agent);
    Json config = load_config_mapping();

    // The iterators here and below refer into config, so erasing through them edits the very
    // object that is saved at the end.
    auto section = config.find("pricing");
    if (section == config.end()) {
        return false;
    }
    if (!section->is_object()) {
        throw support::TypeError("user pricing is not a mapping");
    }
    auto agent_models = section->find(canonical);
    if (agent_models == section->end()) {
        return false;
    }
    if (!agent_models->is_object()) {
        throw support::TypeError("user pricing entry " + support::py_repr(canonical) +
                                 " is not a mapping");
    }
    // Presence alone counts: an entry that is empty or null is also removed and reported as true.
    if (!agent_models->contains(model)) {
        return false;
    }

    agent_models->erase(model);
    // Levels are pruned from the inside out, since removing the agent may be what empties the
    // section. Each erase makes the iterator to the erased level invalid, so agent_models and then
    // section must not be used after it.
    if (agent_models->empty()) {
        section->erase(canonical);
    }
    if (section->empty()) {
        config.erase("pricing");
    }
    config::_save_user_config(config);
    return true;
}

Json describe_pricing() {
    const Json& baked = _baked_pricing();
    // Agent keys are listed as the tables store them, without the canonical form that get_pricing
    // applies.
    return detail::describe(baked, _user_pricing());
}

}  // namespace quillmere::tern::pricing
