// Language names, tags, the output-language block and the language of an update.
#include "src/language.hpp"

#include <gtest/gtest.h>

#include "support/errors.hpp"

namespace quillmere::language {
namespace {

using None = std::optional<std::string_view>;

// The expected table is a vector of pairs, so the comparison pins the order as well as the
// content. Its 22 lower-case names stand against 24 known codes, so the two tables do not match
// one to one.
TEST(Language, Tables) {
    // This must hold before front() and back() are called, which are undefined on an empty
    // container.
    ASSERT_EQ(detail::KNOWN_LANGUAGES.size(), 24u);
    EXPECT_EQ(detail::KNOWN_LANGUAGES.front().first, "en");
    EXPECT_EQ(detail::KNOWN_LANGUAGES.back().first, "hi");
    const std::vector<std::pair<std::string, std::string_view>> expected = {
        {"english", "en"},
        {"japanese", "ja"},
        {"chinese (simplified)", "zh-hans"},
        {"chinese (traditional)", "zh-hant"},
        {"korean", "ko"},
        {"vietnamese", "vi"},
        {"thai", "th"},
        {"indonesian", "id"},
        {"french", "fr"},
        {"german", "de"},
        {"spanish", "es"},
        {"portuguese", "pt"},
        {"portuguese (brazil)", "pt-br"},
        {"italian", "it"},
        {"dutch", "nl"},
        {"polish", "pl"},
        {"russian", "ru"},
        {"ukrainian", "uk"},
        {"turkish", "tr"},
        {"arabic", "ar"},
        {"hindi", "hi"},
        {"chinese", "zh"},
    };
    EXPECT_EQ(detail::NAME_TO_CODE(), expected);
}

TEST(Language, NormalizeAndTag) {
    struct Case {
        std::optional<std::string_view> input;
        // No value here means English, whether asked for by name, by code, or by giving nothing.
        std::optional<std::string> name;
        std::string tag;
    };
    // Case, outer white space and the choice of '_' or '-' do not matter for a listed language:
    // "zh_cn" and "ZH-CN" both give "Chinese (Simplified)". A name that is not listed keeps its
    // own spelling, stripped, and gets the tag "en", as " Klingon " shows.
    const Case cases[] = {
        {"ja", "Japanese", "ja"},
        {"JA", "Japanese", "ja"},
        {" ja ", "Japanese", "ja"},
        {"Japanese", "Japanese", "ja"},
        {"japanese", "Japanese", "ja"},
        {"zh_cn", "Chinese (Simplified)", "zh-CN"},
        {"ZH-CN", "Chinese (Simplified)", "zh-CN"},
        {"zh-hans", "Chinese (Simplified)", "zh-CN"},
        {"zh", "Chinese (Simplified)", "zh-CN"},
        {"chinese", "Chinese (Simplified)", "zh-CN"},
        {"zh-TW", "Chinese (Traditional)", "zh-TW"},
        {"Chinese (Traditional)", "Chinese (Traditional)", "zh-TW"},
        {"pt_BR", "Portuguese (Brazil)", "pt-BR"},
        {"portuguese", "Portuguese", "pt"},
        {"en", std::nullopt, "en"},
        {"EN", std::nullopt, "en"},
        {"English", std::nullopt, "en"},
        {"english", std::nullopt, "en"},
        {std::nullopt, std::nullopt, "en"},
        {"", std::nullopt, "en"},
        {" \t\x1c ", std::nullopt, "en"},    // Python's white space, U+001C included
        {"\u3000fr\u3000", "French", "fr"},  // ideographic space is white space too
        {" Klingon ", "Klingon", "en"},
        {"en_US", "en_US", "en"},
        {"\xC4\xB0", "\xC4\xB0", "en"},  // 'İ' lower-cases to two code points
    };
    for (const Case& c : cases) {
        // An absent input has no text to print, so failures for it are labelled "None", which
        // keeps it apart from the empty string.
        const std::string label = c.input ? std::string(*c.input) : "None";
        EXPECT_EQ(normalize_language(c.input), c.name) << label;
        EXPECT_EQ(language_tag(c.input), c.tag) << label;
        // The directive is empty exactly when there is no name, so English output adds no block.
        EXPECT_EQ(format_language_directive(c.input).empty(), !c.name) << label;
    }
    EXPECT_EQ(_lookup("Portuguese (Brazil)"), LanguagePair("Portuguese (Brazil)", "pt-BR"));
    // Unlike normalize_language, which hands an unknown name back, the lookup reports it as
    // absent.
    EXPECT_EQ(_lookup("klingon"), std::nullopt);
}

// Compares the whole block, because its wording is the result; the language name is filled in at
// two places, near the start and in the heading rule.
TEST(Language, DirectiveForFrench) {
    const std::string expected =
        "<OUTPUT_LANGUAGE>\n"
        "Write ALL documentation prose in French: page titles, headings, paragraphs, lists, table "
        "text, Mermaid node/edge labels and captions.\n"
        "Keep code, identifiers, file paths, CLI commands and API names exactly as they are.\n"
        "Filenames, module names and link targets are fixed identifiers: never translate or "
        "rename them. Save the page under exactly the `.md` path named above, even when it "
        "differs from a package or directory name; keep sub-module names as given; link to other "
        "pages by their exact `<module name>.md` file name (with its relative folder path when "
        "pages live in folders), e.g. `[text](<exact module name>.md)`. Only the visible link "
        "text may be translated.\n"
        "Start each page with a single `# ` heading that is the page title in French.\n"
        "</OUTPUT_LANGUAGE>";
    EXPECT_EQ(format_language_directive("fr"), expected);
    // Unknown names are filled in as given (stripped), braces in them left alone.
    const std::string klingon = format_language_directive(" Klingon {language} ");
    // The name itself holds "{language}", so a second round of filling in would change it; both
    // places must show it untouched.
    EXPECT_NE(klingon.find("prose in Klingon {language}: page"), std::string::npos);
    EXPECT_NE(klingon.find("page title in Klingon {language}.\n"), std::string::npos);
}

// Both sides are normalized before they are compared, so "Japanese" and "JA" agree. With nothing
// requested the stored language stays, and agreement on English gives no value.
TEST(Language, ResolveUpdate) {
    EXPECT_EQ(resolve_update_language("ja", None()), "Japanese");
    EXPECT_EQ(resolve_update_language(None(), "en"), std::nullopt);
    EXPECT_EQ(resolve_update_language("Japanese", "JA"), "Japanese");
    EXPECT_EQ(resolve_update_language("", "  "), std::nullopt);
    // The spaces are stripped on both sides, so an unlisted name can still match itself.
    EXPECT_EQ(resolve_update_language(" Klingon", "Klingon "), "Klingon");

    struct Refusal {
        std::optional<std::string_view> stored, requested;
        std::string message;
    };
    const std::string tail =
        ". An incremental update cannot switch language; rerun without --update to regenerate "
        "the docs in the new language.";
    // An empty request counts as asking for English and is refused for Japanese docs, while an
    // absent request is accepted. Unlisted names are compared with their case, so "klingon" and
    // "Klingon" differ here, although listed names ignore case.
    const Refusal refusals[] = {
        {None(), "fr",
         "These docs were generated in English, but --language asks for French" + tail},
        {"ja", "", "These docs were generated in Japanese, but --language asks for English" + tail},
        {"zh", "zh-TW",
         "These docs were generated in Chinese (Simplified), but --language asks for Chinese "
         "(Traditional)" +
             tail},
        {"klingon", "Klingon",
         "These docs were generated in klingon, but --language asks for Klingon" + tail},
    };
    for (const Refusal& refusal : refusals) {
        try {
            resolve_update_language(refusal.stored, refusal.requested);
            // ADD_FAILURE records the miss and lets the loop go on to the other refusals, where
            // FAIL would leave the test.
            ADD_FAILURE() << refusal.message;
        } catch (const support::ValueError& error) {
            EXPECT_EQ(error.message(), refusal.message);
        }
    }
}

}  // namespace
}  // namespace quillmere::language
