#include "src/be/updater/options.hpp"

#include <algorithm>
#include <array>

#include "support/errors.hpp"
#include "support/text.hpp"

namespace quillmere::be::updater::options {

namespace {

struct Field {
    const char* name;
    Json UpdateOptions::*member;
};

constexpr std::array<Field, 16> FIELDS = {{
    {"rung", &UpdateOptions::rung},
    {"tau_ren", &UpdateOptions::tau_ren},
    {"max_diff_tokens", &UpdateOptions::max_diff_tokens},
    {"tau_nb", &UpdateOptions::tau_nb},
    {"tau_grow", &UpdateOptions::tau_grow},
    {"k_hop", &UpdateOptions::k_hop},
    {"use_ownership_closure", &UpdateOptions::use_ownership_closure},
    {"tau_full", &UpdateOptions::tau_full},
    {"tau_tree", &UpdateOptions::tau_tree},
    {"use_routing_agent", &UpdateOptions::use_routing_agent},
    {"use_growth_recluster", &UpdateOptions::use_growth_recluster},
    {"use_up", &UpdateOptions::use_up},
    {"agent_may_patch_leaf", &UpdateOptions::agent_may_patch_leaf},
    {"agent_patches_related", &UpdateOptions::agent_patches_related},
    {"use_drift_probe", &UpdateOptions::use_drift_probe},
    {"extra", &UpdateOptions::extra},
}};

// The text a rung is looked up by: a text as it is, a whole number in decimal, else str().
std::string rung_key(const Json& rung) {
    return support::py_str(rung);
}

std::string valid_rungs_text() {
    std::string text = "(";
    for (std::size_t i = 0; i < VALID_RUNGS.size(); ++i) {
        text += (i == 0 ? "" : ", ") + support::py_repr(VALID_RUNGS[i]);
    }
    return text + ")";
}

}  // namespace

const std::vector<std::string>& field_names() {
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
    options.rung = key;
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
    for (const auto& [name, value] : overrides) {
        if (value.is_null()) {
            continue;
        }
        const auto field = std::find_if(FIELDS.begin(), FIELDS.end(), [&](const Field& candidate) {
            return name == candidate.name;
        });
        if (field == FIELDS.end()) {
            throw support::ValueError("unknown update option " + support::py_repr(name));
        }
        options.*(field->member) = value;
    }
    return options;
}

bool UpdateOptions::is_legacy() const {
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
