/*
 * Pins properties of the configuration constants, and shows that a default Config adds nothing to
 * a prompt while custom instructions come through unchanged.
 */
#include "src/config.hpp"

#include <gtest/gtest.h>

namespace quillmere::config {
namespace {

// The page operations rely on these properties of the host's constants.
TEST(ConfigTest, ConstantsKeepWhatThePageOperationsRelyOn) {
    EXPECT_NE(LAYOUT_HIERARCHICAL, LAYOUT_FLAT);
    EXPECT_TRUE(DEFAULT_LAYOUT == LAYOUT_HIERARCHICAL || DEFAULT_LAYOUT == LAYOUT_FLAT);
    // ASSERT ends the test here, since a shorter name would make the size subtraction below wrap
    // and substr throw.
    ASSERT_GT(OVERVIEW_FILENAME.size(), 3u);
    EXPECT_EQ(OVERVIEW_FILENAME.substr(OVERVIEW_FILENAME.size() - 3), ".md");
    EXPECT_NE(UNIT_OUTLINE_FILENAME, FIRST_UNIT_OUTLINE_FILENAME);
}

TEST(ConfigTest, PromptAdditionIsTheCustomInstructions) {
    Config config;
    EXPECT_EQ(config.get_prompt_addition(), "");
    EXPECT_FALSE(config.layout.has_value());
    config.custom_instructions = "Write in short sentences.";
    EXPECT_EQ(config.get_prompt_addition(), "Write in short sentences.");
}

}  // namespace
}  // namespace quillmere::config
