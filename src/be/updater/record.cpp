/*
 * Collects the agent calls and page verdicts of one run and turns them into JSON. Entries are
 * appended as they arrive and keep that order, and the total cost is worked out anew at each
 * conversion instead of being kept as a running sum.
 */
#include "src/be/updater/record.hpp"

#include <utility>

namespace quillmere::be::updater::record {

Json CallCost::to_dict() const {
    // Absent optionals are written as JSON null, so the keys are the same for successful and
    // failed calls.
    return Json{{"kind", kind},
                {"page", page},
                {"seconds", seconds},
                {"usage", usage ? *usage : Json(nullptr)},
                {"error", error ? Json(*error) : Json(nullptr)}};
}

Json PageVerdict::to_dict() const {
    return Json{{"page", page},
                {"verdict", verdict},
                {"reason", reason},
                {"source", source},
                {"changed", changed}};
}

void UpdateRecord::add_call(CallCost cost) {
    calls.push_back(std::move(cost));
}

void UpdateRecord::add_verdict(PageVerdict verdict) {
    verdicts.push_back(std::move(verdict));
}

Json UpdateRecord::to_dict() const {
    Json result = Json::object();
    Json& call_list = result["calls"] = Json::array();
    double cost_usd = 0.0;
    for (const CallCost& call : calls) {
        call_list.push_back(call.to_dict());
        // Calls without a usage object or without a numeric cost add nothing but are still listed:
        // costs of 0.02, none and 0.03 total 0.05.
        if (call.usage && call.usage->is_object()) {
            const Json& cost = support::json_get(*call.usage, "cost_usd");
            if (cost.is_number()) {
                cost_usd += cost.get<double>();
            }
        }
    }
    Json& verdict_list = result["verdicts"] = Json::array();
    for (const PageVerdict& verdict : verdicts) {
        verdict_list.push_back(verdict.to_dict());
    }
    result["pages_written"] = pages_written;
    result["cost_usd"] = cost_usd;
    return result;
}

}  // namespace quillmere::be::updater::record
