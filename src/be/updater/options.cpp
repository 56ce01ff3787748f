/*
 * Ties option names to the members of UpdateOptions through one table, and builds, checks and
 * prints option records from it. from_rung starts from the defaults, applies the rung's preset and
 * then the overrides, storing values without looking at their type. check_override is the separate
 * type and range test, so a caller with outside values has to run it before from_rung.
 */
#include "src/be/updater/options.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "support/errors.hpp"
#include "support/text.hpp"

namespace quillmere::be::updater::options {

namespace {

// What a field's value must be for the driver to read it as meant.
enum class Kind { rung, fraction, count, switch_, mapping };

struct Field {
    const char* name;
    Json UpdateOptions::*member;
    Kind kind;
};

// The order here is the order of field_names, to_dict and repr, and a member left out would be
// unknown to overrides, checks and output. The array size must equal the number of rows, because a
// spare slot would carry a null name into the comparison in find_field.
constexpr std::array<Field, 16> FIELDS = {{
    {"rung", &UpdateOptions::rung, Kind::rung},
    {"tau_ren", &UpdateOptions::tau_ren, Kind::fraction},
    {"max_diff_tokens", &UpdateOptions::max_diff_tokens, Kind::count},
    {"tau_nb", &UpdateOptions::tau_nb, Kind::fraction},
    {"tau_grow", &UpdateOptions::tau_grow, Kind::fraction},
    {"k_hop", &UpdateOptions::k_hop, Kind::count},
    {"use_ownership_closure", &UpdateOptions::use_ownership_closure, Kind::switch_},
    {"tau_full", &UpdateOptions::tau_full, Kind::fraction},
    {"tau_tree", &UpdateOptions::tau_tree, Kind::fraction},
    {"use_routing_agent", &UpdateOptions::use_routing_agent, Kind::switch_},
    {"use_growth_recluster", &UpdateOptions::use_growth_recluster, Kind::switch_},
    {"use_up", &UpdateOptions::use_up, Kind::switch_},
    {"agent_may_patch_leaf", &UpdateOptions::agent_may_patch_leaf, Kind::switch_},
    {"agent_patches_related", &UpdateOptions::agent_patches_related, Kind::switch_},
    {"use_drift_probe", &UpdateOptions::use_drift_probe, Kind::switch_},
    {"extra", &UpdateOptions::extra, Kind::mapping},
}};

const Field* find_field(const std::string& name) {
    const auto field = std::find_if(FIELDS.begin(), FIELDS.end(),
                                    [&](const Field& candidate) { return name == candidate.name; });
    return field == FIELDS.end() ? nullptr : &*field;
}

// The text a rung is looked up by: a text as it is, a whole number in decimal, else str().
std::string rung_key(const Json& rung) {
    // The number 3 and the text "3" both give "3", while 3.0 gives "3.0", which is no rung.
    return support::py_str(rung);
}

std::string valid_rungs_text() {
    std::string text = "(";
    for (std::size_t i = 0; i < VALID_RUNGS.size(); ++i) {
        text += (i == 0 ? "" : ", ") + support::py_repr(VALID_RUNGS[i]);
    }
    return text + ")";
}

// What values of a kind are, for the message; empty when the value is one.
std::string expected_of(Kind kind, const Json& value) {
    switch (kind) {
        case Kind::rung:
            // Only text passes here: the number 3, which from_rung takes as its rung argument, is
            // refused as an override value.
            if (value.is_string() &&
                std::find(VALID_RUNGS.begin(), VALID_RUNGS.end(),
                          value.get_ref<const std::string&>()) != VALID_RUNGS.end()) {
                return "";
            }
            return "one of " + valid_rungs_text();
        case Kind::fraction:
            // Written so that NaN fails too.
            if (value.is_number() && value.get<double>() >= 0.0 && value.get<double>() <= 1.0) {
                return "";
            }
            return "a number from 0 to 1";
        case Kind::count:
            // Unsigned values are accepted before the signed read, since one above the int64
            // range, such as 2^63, could turn negative in it. A float such as 2.0 is not a whole
            // number here.
            if (value.is_number_unsigned() ||
                (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
                return "";
            }
            return "a whole number of at least 0";
        case Kind::switch_:
            return value.is_boolean() ? "" : "true or false";
        case Kind::mapping:
            return value.is_object() ? "" : "a JSON object";
    }
    return "";
}

}  // namespace

void check_override(const std::string& name, const Json& value) {
    const Field* field = find_field(name);
    if (field == nullptr || value.is_null()) {
        return;
    }
    const std::string expected = expected_of(field->kind, value);
    if (!expected.empty()) {
        throw support::ValueError("update option " + support::py_repr(name) + " takes " + expected +
                                  ", got " + support::py_repr_json(value));
    }
}

const std::vector<std::string>& field_names() {
    // Built once on the first call, so the returned reference stays valid for later callers.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> result;
        for (const Field& field : FIELDS) {
            result.emplace_back(field.name);
        }
        return result;
    }();
    return names;
}

UpdateOptions UpdateOptions::from_rung(const Json& rung, const std::vector<Override>& overrides) {
    const std::string key = rung_key(rung);
    if (std::find(VALID_RUNGS.begin(), VALID_RUNGS.end(), key) == VALID_RUNGS.end()) {
        throw support::ValueError("unknown update rung " + support::py_repr(key) +
                                  "; expected one of " + valid_rungs_text());
    }
    UpdateOptions options;
    // Stores the text form, so a rung given as the number 0 still satisfies is_legacy, which
    // compares text.
    options.rung = key;
    // Only "1", "2" and "3b" depart from the defaults; "0" and "3" keep them all, and "0" is told
    // apart by its rung text alone.
    if (key == "1") {
        for (Json UpdateOptions::*member :
             {&UpdateOptions::use_routing_agent, &UpdateOptions::use_growth_recluster,
              &UpdateOptions::use_up, &UpdateOptions::agent_may_patch_leaf,
              &UpdateOptions::agent_patches_related, &UpdateOptions::use_drift_probe,
              &UpdateOptions::use_ownership_closure}) {
            options.*member = false;
        }
    } else if (key == "2") {
        options.agent_may_patch_leaf = false;
    } else if (key == "3b") {
        options.k_hop = 2;
    }
    // Overrides come after the preset and so win over it: rung "3b" sets k_hop to 2, and an
    // override of 1 leaves it at 1. When a name is repeated the last value stays. An override of
    // rung itself changes the stored text, not the preset already applied.
    for (const auto& [name, value] : overrides) {
        if (value.is_null()) {
            continue;
        }
        const Field* field = find_field(name);
        if (field == nullptr) {
            throw support::ValueError("unknown update option " + support::py_repr(name));
        }
        options.*(field->member) = value;
    }
    return options;
}

bool UpdateOptions::is_legacy() const {
    // An override can leave a value that is not text in rung, so the type is tested before the
    // text is read; the number 0 stored that way does not count as legacy.
    return rung.is_string() && rung.get_ref<const std::string&>() == "0";
}

Json UpdateOptions::to_dict() const {
    Json dict = Json::object();
    for (const Field& field : FIELDS) {
        dict[field.name] = this->*(field.member);
    }
    return dict;
}

std::string repr(const UpdateOptions& options) {
    std::string text = "UpdateOptions(";
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::string(FIELDS[i].name) + "=" +
                support::py_repr_json(options.*(FIELDS[i].member));
    }
    return text + ")";
}

}  // namespace quillmere::be::updater::options
