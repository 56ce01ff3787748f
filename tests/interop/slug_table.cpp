// Prints the link weaver's heading slugs for the interoperability test against github-slugger
// (slug_compare.mjs): one JSON document with
//   "slugs":     [[heading text, github_slug], ...] for every code point assigned by Unicode 13
//                (the package's tables) but controls and surrogates, between two letters, and a
//                few whole headings;
//   "sequences": [[[heading, ...], [slug, ...]], ...], the numbered slugs of parse_headings.
#include <unicode/uchar.h>

#include <iostream>
#include <string>
#include <vector>

#include "src/be/pagebinder.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace pagebinder = quillmere::be::pagebinder;
using quillmere::support::Json;

namespace {

bool assigned_by_unicode_13(UChar32 code_point) {
    UVersionInfo age;
    u_charAge(code_point, age);
    const bool assigned = age[0] != 0 || age[1] != 0;
    return assigned && (age[0] < 13 || (age[0] == 13 && age[1] == 0));
}

}  // namespace

int main() {
    Json slugs = Json::array();
    const auto add = [&slugs](const std::string& text) {
        slugs.push_back(Json::array({text, pagebinder::github_slug(text)}));
    };
    for (UChar32 code_point = 0; code_point <= 0x10FFFF; ++code_point) {
        const auto type = static_cast<UCharCategory>(u_charType(code_point));
        if (type == U_CONTROL_CHAR || type == U_SURROGATE || !assigned_by_unicode_13(code_point)) {
            continue;
        }
        add("a" + quillmere::support::encode_utf8(static_cast<char32_t>(code_point)) + "b");
    }
    for (const std::string heading :
         {"ΣΑΣ ΟΔΟΣ", "Όσος", "İstanbul İI", "Emoji 🎉 party 👩‍💻", "Hello World!",
          "Q&A Guide", "Step 2.0 — notes", "Ünïcödé Straße", "a‿b＿c", "ⓐ 🅐", "½ ² ①", "C++ / C#",
          "_under_score_", "Ǆemal ǅ", "ﬃ ligature", "Ⅻ", "ʰ modifier", "x_-_y"}) {
        add(heading);
    }

    const std::vector<std::vector<std::string>> sequences = {
        {"echo", "echo", "echo 1", "echo-1", "echo"},
        {"A", "A", "A-1"},
        {"A-1", "A", "A", "A-2"},
        {"Usage", "usage", "USAGE", "usage-1", "Usage 1"},
        {"?", "!", "-1", ""},
        {"x", "x-1", "x", "x-1", "x-1-1", "x"},
    };
    Json numbered = Json::array();
    for (const auto& titles : sequences) {
        std::string page;
        for (const std::string& title : titles) {
            page += "## " + title + "\n";
        }
        Json got = Json::array();
        for (const pagebinder::Heading& heading : pagebinder::parse_headings(page)) {
            got.push_back(heading.slug);
        }
        numbered.push_back(Json::array({titles, got}));
    }
    std::cout << Json{{"slugs", slugs}, {"sequences", numbered}}.dump() << "\n";
    return 0;
}
