/*
 * Assembles the text given to the agent that repairs stale mentions on one page. The system prompt
 * sets the editing rules and the form of the verdict, while the user prompt turns each JSON item
 * into one instruction and names the file to edit. The two depend on each other through the label
 * of that last line.
 */
#include "src/be/updater/prompts.hpp"

namespace quillmere::be::updater::prompts {

namespace {

using support::Json;

// Strings are used as they are, without quotes; other JSON values go through py_str so that a
// malformed item still yields text.
std::string text_of(const Json& value) {
    return value.is_string() ? value.get<std::string>() : support::py_str(value);
}

std::string item_line(const Json& item) {
    const std::string kind = text_of(support::json_get(item, "kind"));
    const std::string old = text_of(support::json_get(item, "old"));
    if (kind == "renamed") {
        return "- renamed: `" + old + "` is now `" + text_of(support::json_get(item, "new")) +
               "`; update the mention.";
    }
    if (kind == "deleted") {
        return "- deleted: `" + old +
               "` no longer exists; remove the mention or say what replaced it.";
    }
    // Here `old` and `replacement` are stems, so the extension is added: `ledger` is shown as
    // `ledger.md`. Without a string replacement there is no target to suggest, and the agent is
    // told to unlink or choose a page itself.
    if (kind == "deleted_page") {
        const Json& replacement = support::json_get(item, "replacement");
        if (replacement.is_string()) {
            return "- link to a page that is gone: `" + old + ".md`; point it at `" +
                   replacement.get<std::string>() + ".md`.";
        }
        return "- link to a page that is gone: `" + old +
               ".md`; unlink it and keep its text, or link a page that exists.";
    }
    // A kind not handled above still gets a plain line, so no item is silently dropped from the
    // prompt.
    return "- " + kind + ": `" + old + "`";
}

}  // namespace

std::string format_stale_fix_system_prompt(const std::string& custom_instructions) {
    // The quoted label "Page to fix" must stay the same as the one format_stale_prompt writes, or
    // the rule would refer to a line the agent never sees.
    std::string prompt =
        "You maintain one page of a documentation wiki after the code base changed. The user "
        "names the page and lists the mentions on it that the change made stale: components "
        "that were renamed or deleted, and links to pages that are gone.\n"
        "\n"
        "Rules:\n"
        "- Change only the page named on the line \"Page to fix\". Edit it with the "
        "`str_replace_editor` tool (working_dir \"docs\", command \"str_replace\"); view it first "
        "when you need its exact text. Any other file is refused.\n"
        "- Make the smallest edit that fixes each listed mention; keep everything else as it "
        "is. Do not rewrite the page.\n"
        "- When a mention needs no change (it is an example, or history on purpose), leave it.\n"
        "\n"
        "End your answer with a verdict block, a JSON object in a ```json fence:\n"
        "```json\n"
        "{\"verdicts\": {\"<page path>\": {\"verdict\": \"patch\", \"reason\": \"<one line>\"}}, "
        "\"notes\": \"<anything the maintainers should know>\"}\n"
        "```\n"
        "The verdict is \"patch\" when you changed the page, \"no-op\" when nothing needed "
        "changing, \"skip\" when you could not fix it.\n";
    if (!custom_instructions.empty()) {
        prompt += "\nAdditional instructions:\n" + custom_instructions + "\n";
    }
    return prompt;
}

std::string format_stale_prompt(const std::string& stem, const Json& items,
                                const std::string& page_rel) {
    std::string prompt = "The page `" + stem + "` has stale mentions:\n";
    // If items is not an array, the prompt has just its heading and the page line.
    if (items.is_array()) {
        for (const Json& item : items) {
            prompt += item_line(item) + "\n";
        }
    }
    // The heading gives the stem, but this line gives the docs-relative path, which is what tells
    // the agent which file to open.
    prompt += "\nPage to fix: `" + page_rel + "`\n";
    return prompt;
}

}  // namespace quillmere::be::updater::prompts
