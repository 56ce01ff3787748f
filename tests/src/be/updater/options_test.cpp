/*
 * Pins how update options are built and checked. A rung picks a preset, from_rung then lays the
 * overrides over it, and to_dict and repr write the record out in field order. from_rung refuses
 * unknown rungs and unknown option names but stores override values as given; type and range are
 * the business of check_override, which in turn lets null and unknown names through. A caller who
 * wants both kinds of checking therefore needs both functions. Messages are mostly compared whole,
 * so rewording one means changing the expectations here.
 */
#include "src/be/updater/options.hpp"

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "support/json.hpp"

namespace {

using quillmere::be::updater::options::check_override;
using quillmere::be::updater::options::field_names;
using quillmere::be::updater::options::Override;
using quillmere::be::updater::options::repr;
using quillmere::be::updater::options::UpdateOptions;
using quillmere::be::updater::options::VALID_RUNGS;
using quillmere::support::Json;
using quillmere::support::ValueError;

// Turns the outcome of from_rung into text, so one comparison covers both the throw and its
// wording. A call that returns gives "(no error)", which shows up as a plain mismatch; an
// exception of another type leaves the helper and fails the test.
std::string value_error_of(const Json& rung, const std::vector<Override>& overrides = {}) {
    try {
        UpdateOptions::from_rung(rung, overrides);
    } catch (const ValueError& error) {
        return error.what();
    }
    return "(no error)";
}

// The boolean options that rung "1" turns off together. The loops below cover just the names
// listed here, so a new switch in that preset has to be added to be tested.
const std::vector<std::string> SWITCHES = {
    "use_routing_agent",     "use_growth_recluster",  "use_up",
    "agent_may_patch_leaf",  "agent_patches_related", "use_drift_probe",
    "use_ownership_closure",
};

TEST(UpdateOptions, DefaultsAndFieldOrder) {
    const UpdateOptions defaults;
    const Json dict = defaults.to_dict();
    // Comparing the dumped text pins the order of the keys and the way numbers are written,
    // besides the values.
    EXPECT_EQ(dict.dump(),
              R"({"rung":"3","tau_ren":0.95,"max_diff_tokens":8000,"tau_nb":0.5,"tau_grow":0.33,)"
              R"("k_hop":1,"use_ownership_closure":true,"tau_full":0.5,"tau_tree":0.3,)"
              R"("use_routing_agent":true,"use_growth_recluster":true,"use_up":true,)"
              R"("agent_may_patch_leaf":true,"agent_patches_related":true,)"
              R"("use_drift_probe":true,"extra":{}})");
    EXPECT_EQ(field_names().size(), 16u);
    EXPECT_EQ(VALID_RUNGS, (std::vector<std::string>{"0", "1", "2", "3", "3b"}));
    // The 47 characters end in the middle of the name max_diff_tokens; together with the next
    // check this pins both ends of the text without repeating all fields.
    EXPECT_EQ(repr(defaults).substr(0, 47), "UpdateOptions(rung='3', tau_ren=0.95, max_diff_");
    EXPECT_TRUE(repr(defaults).ends_with("use_drift_probe=True, extra={})"));
}

TEST(UpdateOptions, RungPresets) {
    // 3 and "3" are one rung; "0" differs from "3" only in the rung and its legacy flag.
    for (const Json& rung : {Json(3), Json("3")}) {
        const UpdateOptions options = UpdateOptions::from_rung(rung);
        EXPECT_EQ(options, UpdateOptions{}) << rung.dump();
        EXPECT_EQ(options.rung, Json("3"));
        EXPECT_FALSE(options.is_legacy());
    }
    UpdateOptions legacy = UpdateOptions::from_rung("0");
    EXPECT_TRUE(legacy.is_legacy());
    // Resetting the rung alone makes the record equal to the defaults, which proves that preset
    // "0" touches no other field.
    legacy.rung = "3";
    EXPECT_EQ(legacy, UpdateOptions{});

    const Json one = UpdateOptions::from_rung(1).to_dict();
    for (const std::string& name : SWITCHES) {
        EXPECT_EQ(one[name], Json(false)) << name;
    }
    // k_hop is a number, not a switch, and stays at its default of 1 under rung "1".
    EXPECT_EQ(one["k_hop"], Json(1));

    const UpdateOptions two = UpdateOptions::from_rung("2");
    EXPECT_EQ(two.agent_may_patch_leaf, Json(false));
    EXPECT_EQ(two.use_up, Json(true));
    EXPECT_EQ(UpdateOptions::from_rung("3b").k_hop, Json(2));
}

TEST(UpdateOptions, UnknownRungsQuoteTheKeyAfterConversion) {
    const std::string expected_tail = "; expected one of ('0', '1', '2', '3', '3b')";
    // The key becomes text in Python spelling before the lookup: true reads as True, null as None
    // and 3.0 as 3.0. So the integer 3 finds rung "3" but the float 3.0 does not. Case and spaces
    // count as well, hence the refusal of "3B" and " 3".
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(9), "'9'"},       {Json("3B"), "'3B'"}, {Json(" 3"), "' 3'"},      {Json(4), "'4'"},
        {Json(true), "'True'"}, {Json(3.0), "'3.0'"}, {Json(nullptr), "'None'"},
    };
    for (const auto& [rung, quoted] : cases) {
        EXPECT_EQ(value_error_of(rung), "unknown update rung " + quoted + expected_tail)
            << rung.dump();
    }
}

TEST(UpdateOptions, OverridesComeAfterThePresetInCallOrder) {
    const UpdateOptions one = UpdateOptions::from_rung("1", {{"use_up", true}});
    for (const std::string& name : SWITCHES) {
        // The preset sets all seven switches to false and the override then raises one, so the
        // expected value is true for use_up and false for the other six.
        EXPECT_EQ(one.to_dict()[name], Json(name == "use_up")) << name;
    }
    // A none override keeps the preset.
    EXPECT_EQ(UpdateOptions::from_rung("2", {{"k_hop", nullptr}}).k_hop, Json(1));
    // Rung "3b" tells the preset apart from the default: null leaves the preset's 2, while a fall
    // back to the default would give 1.
    EXPECT_EQ(UpdateOptions::from_rung("3b", {{"k_hop", nullptr}}).k_hop, Json(2));
    EXPECT_EQ(UpdateOptions::from_rung("3b", {{"k_hop", 3}}).k_hop, Json(3));
    // Values are stored as given; the later of two overrides of one field wins.
    const UpdateOptions given =
        UpdateOptions::from_rung("3", {{"k_hop", "2"}, {"tau_ren", 1}, {"tau_ren", "x"}});
    EXPECT_EQ(given.k_hop, Json("2"));
    EXPECT_EQ(given.tau_ren, Json("x"));
    EXPECT_EQ(UpdateOptions::from_rung("3", {{"extra", {{"a", 1}}}}).extra, (Json{{"a", 1}}));
}

TEST(UpdateOptions, UnknownOverrideNames) {
    // Skipped before its name is looked at when none.
    EXPECT_EQ(UpdateOptions::from_rung("3", {{"x", nullptr}}), UpdateOptions{});
    // Names of the record's own functions are refused like any other word, because an override has
    // to name a field.
    for (const std::string name : {"x", "to_dict", "is_legacy", "from_rung", "__class__"}) {
        EXPECT_EQ(value_error_of("3", {{name, 1}}), "unknown update option '" + name + "'");
    }
    // The first unknown name ends the call, whatever follows.
    EXPECT_EQ(value_error_of("3", {{"use_up", false}, {"y", 1}, {"z", 1}}),
              "unknown update option 'y'");
}

TEST(UpdateOptions, CheckOverrideHoldsValuesToTheirOptionsTypeAndRange) {
    // NaN is not standard JSON, but loads reads it, so a threshold can arrive as NaN. It compares
    // false with both bounds, and a test for "below 0 or above 1" alone would let it pass.
    const Json nan = quillmere::support::loads("NaN");
    // Types are strict: 1.0 is no whole number, true and false are no numbers, and 1 is no switch
    // value. The integer 3 is refused as a rung here, although from_rung accepts it.
    const std::vector<std::pair<Override, std::string>> refused = {
        {{"k_hop", "many"}, "update option 'k_hop' takes a whole number of at least 0, got 'many'"},
        {{"k_hop", -1}, "update option 'k_hop' takes a whole number of at least 0, got -1"},
        {{"k_hop", 1.0}, "update option 'k_hop' takes a whole number of at least 0, got 1.0"},
        {{"max_diff_tokens", true},
         "update option 'max_diff_tokens' takes a whole number of at least 0, got True"},
        {{"tau_ren", "x"}, "update option 'tau_ren' takes a number from 0 to 1, got 'x'"},
        {{"tau_nb", 1.5}, "update option 'tau_nb' takes a number from 0 to 1, got 1.5"},
        {{"tau_grow", -0.01}, "update option 'tau_grow' takes a number from 0 to 1, got -0.01"},
        {{"tau_full", false}, "update option 'tau_full' takes a number from 0 to 1, got False"},
        {{"use_up", 1}, "update option 'use_up' takes true or false, got 1"},
        {{"use_drift_probe", Json{{"a", {1}}}},
         "update option 'use_drift_probe' takes true or false, got {'a': [1]}"},
        {{"extra", Json::array({1})}, "update option 'extra' takes a JSON object, got [1]"},
        {{"rung", "9"}, "update option 'rung' takes one of ('0', '1', '2', '3', '3b'), got '9'"},
        {{"rung", 3}, "update option 'rung' takes one of ('0', '1', '2', '3', '3b'), got 3"},
    };
    for (const auto& [override_, message] : refused) {
        try {
            check_override(override_.first, override_.second);
            // Reached only when check_override returned. ADD_FAILURE records the case and lets the
            // loop go on to the next one.
            ADD_FAILURE() << override_.first << "=" << override_.second << " passed";
        } catch (const ValueError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
    EXPECT_THROW(check_override("tau_tree", nan), ValueError);

    // The bounds themselves, integers for thresholds, null (skipped) and unknown names (left to
    // from_rung) pass.
    const std::vector<Override> accepted = {
        {"k_hop", 0},          {"k_hop", 18446744073709551615u},
        {"tau_ren", 0},        {"tau_ren", 1},
        {"tau_tree", 0.0},     {"tau_tree", 1.0},
        {"use_up", false},     {"extra", Json::object()},
        {"rung", "3b"},        {"k_hop", nullptr},
        {"no_such_option", 5},
    };
    // The largest k_hop in the list is the top unsigned 64-bit value; a check that read it as
    // signed would see -1 and refuse it.
    for (const auto& [name, value] : accepted) {
        EXPECT_NO_THROW(check_override(name, value)) << name << "=" << value;
    }
}

TEST(UpdateOptions, RecordsOwnTheirExtraAndToDictCopiesDeeply) {
    UpdateOptions first;
    const UpdateOptions second;
    first.extra["note"] = Json::array({1});
    EXPECT_TRUE(second.extra.empty());

    Json dict = first.to_dict();
    // The change goes two levels deep on purpose: a shallow copy would share the note array, and
    // the 2 would appear in first.extra.
    dict["extra"]["note"].push_back(2);
    dict["extra"]["other"] = true;
    EXPECT_EQ(first.extra, (Json{{"note", {1}}}));

    // Legacy means exactly the text "0".
    UpdateOptions zero;
    // Assigning the field directly skips the conversion to text that from_rung does, so the
    // integer 0 stays an integer and does not count as legacy.
    zero.rung = 0;
    EXPECT_FALSE(zero.is_legacy());
}

}  // namespace
