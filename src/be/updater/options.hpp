// The hyperparameters of the incremental update method and its ablation ladder: every threshold
// and switch the update reads, with its default, and the rungs "0" .. "3b" as presets over them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace quillmere::be::updater::options {

using support::Json;

// The rungs `UpdateOptions::from_rung` accepts, in ladder order.
inline const std::vector<std::string> VALID_RUNGS = {"0", "1", "2", "3", "3b"};

// One named override of `from_rung`, kept in call order.
using Override = std::pair<std::string, Json>;

// Every field holds the value it was given, unconverted (the types are declared, not enforced):
// a text `k_hop` stays a text.
struct UpdateOptions {
    Json rung = "3";
    Json tau_ren = 0.95;
    Json max_diff_tokens = 8000;
    Json tau_nb = 0.5;
    Json tau_grow = 0.33;
    Json k_hop = 1;
    Json use_ownership_closure = true;
    Json tau_full = 0.5;
    Json tau_tree = 0.3;
    Json use_routing_agent = true;
    Json use_growth_recluster = true;
    Json use_up = true;
    Json agent_may_patch_leaf = true;
    Json agent_patches_related = true;
    Json use_drift_probe = true;
    Json extra = Json::object();

    // A record of the rung's preset with the overrides applied one by one, in order. ValueError
    // "unknown update rung '9'; expected one of ('0', '1', '2', '3', '3b')" for a rung outside
    // VALID_RUNGS (a whole number is taken as its decimal text, anything else as Python's str);
    // an override whose value is null is skipped before its name is looked at; any other name
    // that is not a field (the record's own operations included) fails with ValueError
    // "unknown update option 'x'".
    static UpdateOptions from_rung(const Json& rung, const std::vector<Override>& overrides = {});

    // True when `rung` is the text "0".
    bool is_legacy() const;
    // Field name -> value, the 16 fields in order; a deep copy.
    Json to_dict() const;

    friend bool operator==(const UpdateOptions&, const UpdateOptions&) = default;
};

// The check a caller applies to values that come from a user before `from_rung` stores them:
// ValueError "update option 'k_hop' takes a whole number of at least 0, got 'many'" when the
// value is not of the option's declared type and range. The thresholds take a number from 0 to
// 1, `max_diff_tokens` and `k_hop` a whole number of at least 0, the switches true or false,
// `extra` a JSON object and `rung` one of VALID_RUNGS. A null value and a name that is no
// option pass: `from_rung` skips the one and refuses the other.
void check_override(const std::string& name, const Json& value);

// The field names, in field order.
const std::vector<std::string>& field_names();

// "UpdateOptions(rung='3', tau_ren=0.95, ...)", as the record's text form names its fields.
std::string repr(const UpdateOptions& options);

}  // namespace quillmere::be::updater::options
