/*
 * Turns requested module names into unique file stems, and finds the pages those names lead to. On
 * the naming side each name is sanitised first and made unique second, against a `taken` set that
 * every call builds afresh; a chosen name joins the set before the next is looked at, so request
 * order decides who keeps a contested name. On the lookup side a page is sought at its place in
 * the tree first and under spelling variants in the docs root second. Apart from the logger no
 * state outlives a call, so results follow from the tree passed in and the files on disk.
 */
#include "src/be/title_smith.hpp"

#include <algorithm>
#include <deque>

#include "src/be/agent_tools/str_replace_editor.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quillmere::be::title_smith {

namespace {

const char* const RENAMED_MESSAGE =
    "Sub-module name '%s' collides with an existing module or file; renamed to '%s'.";

// A report's name or reason: text as it is, none as "None"; anything else is a caller error.
std::string report_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // A null gets no error because it is printed as a value inside a sentence the agent reads.
    if (value.is_null()) {
        return "None";
    }
    throw support::TypeError("expected str instance, " + support::py_type_name(value) + " found");
}

// The requested names of a sub-module request: the keys of an object, in order (a list of
// names is read as the names themselves).
std::vector<std::string> requested_names(const Json& sub_module_specs) {
    std::vector<std::string> names;
    if (sub_module_specs.is_object()) {
        for (const auto& [name, spec] : sub_module_specs.items()) {
            names.push_back(name);
        }
    } else if (sub_module_specs.is_array()) {
        for (const Json& name : sub_module_specs) {
            if (!name.is_string()) {
                throw support::TypeError("expected str instance, " + support::py_type_name(name) +
                                         " found");
            }
            names.push_back(name.get<std::string>());
        }
    } else {
        // Null, numbers and plain strings all end here; a single name must still come wrapped in a
        // list or an object.
        throw support::TypeError("'" + support::py_type_name(sub_module_specs) +
                                 "' object is not iterable");
    }
    return names;
}

// Joins three sources: names at any depth of the tree, stems of pages already on disk, and the
// reserved stems. The caller gets its own set and must insert each name it hands out, or two
// requests of one batch could receive the same name.
std::set<std::string> taken_names(const Json& unit_outline, const std::string& working_dir) {
    std::set<std::string> taken = collect_unit_outline_names(unit_outline);
    taken.merge(_existing_doc_stems(working_dir));
    taken.insert(RESERVED_STEMS.begin(), RESERVED_STEMS.end());
    return taken;
}

// Appends a key known to be absent; the ordered object's own insertion searches every key first,
// which large trees cannot afford.
void append_new_key(Json& object, std::string key, Json value) {
    // Writes straight to the end of the underlying sequence, so a key that is already present
    // would end up in the object twice. Callers have to guarantee distinct keys.
    object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

// An empty parent counts as none. Without this test it would be sanitised to "module", and a
// top-level clash would come out as "module_<name>".
bool has_parent(std::optional<std::string_view> parent_name) {
    return parent_name && !parent_name->empty();
}

// The docs-root variants of a module name that sub-agents tend to save under: spaces kept,
// turned into "_" or "-", or dropped, each also in lower case.
std::optional<std::string> find_name_variant(const std::string& working_dir,
                                             std::string_view module_name) {
    const std::string name(module_name);
    // A vector rather than a set, because the order is the priority: the first existing file wins.
    // "Data Store" yields "Data Store", "data store", "Data_Store", "data_store", "Data-Store",
    // "data-store", "DataStore", "datastore"; "core" yields a single candidate, so no path is
    // probed twice.
    std::vector<std::string> candidates;
    for (const std::string& base :
         {name, support::replace_all(name, " ", "_"), support::replace_all(name, " ", "-"),
          support::replace_all(name, " ", "")}) {
        for (std::string candidate : {base, support::lower(base)}) {
            if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
                candidates.push_back(std::move(candidate));
            }
        }
    }
    for (const std::string& candidate : candidates) {
        std::string path = support::join(working_dir, candidate + ".md");
        // Only a regular file is a page: a folder of that name would hide a missing page.
        if (support::is_file(path)) {
            return path;
        }
    }
    return std::nullopt;
}

// The same two-step lookup as `resolve_module_doc_path`, for callers that resolve many names: they
// build the place index once and pass it in. `existing` may be null, which selects the `find_doc`
// overload without it.
std::optional<std::string> resolve_with_places(const std::string& working_dir,
                                               std::string_view module_name,
                                               const page_atlas::PlaceIndex& places,
                                               page_atlas::ExistingPages* existing = nullptr) {
    auto found = existing ? page_atlas::find_doc(working_dir, module_name, places, *existing)
                          : page_atlas::find_doc(working_dir, module_name, places);
    if (found) {
        return found;
    }
    return find_name_variant(working_dir, module_name);
}

}  // namespace

const support::Logger& logger() {
    static const support::Logger& instance = support::get_logger("quillmere.src.be.title_smith");
    return instance;
}

// ---- Names and plans ----

std::string sanitize_module_name(std::string_view name) {
    // Surrounding white space goes first, so that it is dropped rather than turned into
    // underscores: " Data Store. " becomes "Data Store.", then "Data_Store.", then "Data_Store".
    // Different inputs can meet in one result ("a b" and "a_b"), which is why callers follow up
    // with a uniqueness step.
    std::string result = support::strip(name);
    for (char& c : result) {
        if (detail::UNSAFE_FILENAME_CHARS.find(c) != std::string_view::npos || c == ' ') {
            c = '_';
        }
    }
    // Trimming dots and underscores from both ends also removes names such as "." and "..", which
    // would otherwise address a folder. If nothing is left, "module" stands in, so the result is
    // never empty.
    result = support::strip(result, "._");
    return result.empty() ? "module" : result;
}

std::string sanitize_module_name(std::int64_t name) {
    return sanitize_module_name(std::to_string(name));
}

// Walks with its own stack, so deep nesting does not use up the call stack. The visiting order
// does not matter because a set collects the names: callers see them sorted and without repeats. A
// tree that is not an object, null included, gives an empty set.
std::set<std::string> collect_unit_outline_names(const Json& unit_outline) {
    std::set<std::string> names;
    std::vector<const Json*> stack{&unit_outline};
    while (!stack.empty()) {
        const Json* level = stack.back();
        stack.pop_back();
        if (!level->is_object()) {
            continue;
        }
        for (const auto& [name, entry] : level->items()) {
            names.insert(name);
            if (const Json* children = module_tree::children_of(entry)) {
                stack.push_back(children);
            }
        }
    }
    return names;
}

// Checks names as they stand, without sanitising, and returns the first fault or nothing. The
// file-name rule covers every depth, while the protected folders are compared with top-level keys
// alone.
std::optional<std::string> module_name_fault(const Json& unit_outline) {
    for (const std::string& name : collect_unit_outline_names(unit_outline)) {
        // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
        // view would end before it.
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            return "Invalid module name " + support::py_repr(name) +
                   ": a module name must be a plain file name (not empty, not . or .., no slash, "
                   "backslash or NUL character).";
        }
    }
    if (!unit_outline.is_object()) {
        return std::nullopt;
    }
    for (const std::string& folder : agent_tools::str_replace_editor::PROTECTED_FOLDERS) {
        if (unit_outline.contains(folder)) {
            return "Invalid module name " + support::py_repr(folder) + ": " + folder +
                   "/ belongs to quillmere, so no top-level module may take its name (the pages "
                   "of its sub-modules could not be written there).";
        }
    }
    return std::nullopt;
}

// Tries the plain name, then the parent-prefixed one, then numbers from 2 upwards. With "utils"
// taken and parent "core" the result is "core_utils"; if that is taken too, "core_utils_2".
// Without a parent it is "utils_2". The name itself is not sanitised here, and the result is not
// added to `taken`: both are left to the caller.
std::string resolve_unique_name(std::string_view name, std::optional<std::string_view> parent_name,
                                const std::set<std::string>& taken) {
    std::string base(name);
    if (!taken.contains(base)) {
        return base;
    }
    if (has_parent(parent_name)) {
        std::string prefixed = sanitize_module_name(*parent_name) + "_" + base;
        if (!taken.contains(prefixed)) {
            return prefixed;
        }
        // Numbering continues from the prefixed form, so the parent stays visible in the final
        // name.
        base = std::move(prefixed);
    }
    for (long long n = 2;; ++n) {
        std::string numbered = base + "_" + std::to_string(n);
        if (!taken.contains(numbered)) {
            return numbered;
        }
    }
}

std::set<std::string> _existing_doc_stems(const std::string& working_dir) {
    std::set<std::string> stems;
    for (const auto& [stem, path] : page_atlas::list_doc_files(working_dir)) {
        stems.insert(stem);
    }
    return stems;
}

// Gives every request a name, numbering it if need be, whereas `plan_sub_module_specs` may refuse
// one. The result maps each requested name to its final name.
Json normalize_sub_module_specs(const Json& sub_module_specs,
                                std::optional<std::string_view> parent_name,
                                const Json& unit_outline, const std::string& working_dir) {
    std::set<std::string> taken = taken_names(unit_outline, working_dir);
    Json mapping = Json::object();
    for (const std::string& requested : requested_names(sub_module_specs)) {
        std::string final_name =
            resolve_unique_name(sanitize_module_name(requested), parent_name, taken);
        // Claimed at once, so later requests of the same batch see it: with no parent and nothing
        // taken, "a b" becomes "a_b" and a following "a_b" becomes "a_b_2".
        taken.insert(final_name);
        mapping[requested] = final_name;
        if (final_name != requested) {
            logger().info(RENAMED_MESSAGE, requested, final_name);
        }
    }
    return mapping;
}

// Allows one way out of a clash, the parent prefix, and never numbers. With parent "core" and
// "utils" taken, the request becomes "core_utils"; asked again under the same parent, it is
// skipped. Each handled request lands in `name_map` with its final name or in `skipped` with a
// reason.
SubModulePlan plan_sub_module_specs(const Json& sub_module_specs,
                                    std::optional<std::string_view> parent_name,
                                    const Json& unit_outline, const std::string& working_dir) {
    std::set<std::string> taken = taken_names(unit_outline, working_dir);
    SubModulePlan plan;
    for (const std::string& requested : requested_names(sub_module_specs)) {
        const std::string name = sanitize_module_name(requested);
        std::string final_name = name;
        if (taken.contains(name)) {
            // Without a parent the prefixed form equals the plain name, already known to be taken,
            // so the next test succeeds and the request is skipped straight away.
            const std::string prefixed =
                has_parent(parent_name) ? sanitize_module_name(*parent_name) + "_" + name : name;
            if (taken.contains(prefixed)) {
                // A repeat of something already documented: numbering it would let an agent
                // that repeats its requests create the same modules again without end.
                plan.skipped[requested] =
                    "already documented as " + name + ".md; do not request it again";
                logger().info(
                    "Sub-module '%s' already documented as '%s'; skipping duplicate request.",
                    requested, name);
                continue;
            }
            final_name = prefixed;
            logger().info(RENAMED_MESSAGE, requested, final_name);
        }
        // Also makes a later request that sanitises to the same stem count as a clash within this
        // batch.
        taken.insert(final_name);
        plan.name_map[requested] = final_name;
    }
    return plan;
}

// ---- Reports ----

std::string sub_module_report(const Json& name_map, const Json& skipped,
                              const std::string& docs_dir, const Json* unit_outline,
                              std::string_view parent_name, const ModulePath& parent_path,
                              std::optional<std::string_view> layout) {
    // Links in the report are relative to the parent's page, because the agent is told to paste
    // them there. The layout must therefore be the one the pages are written with.
    const std::string parent_doc = page_atlas::module_doc_file(parent_name, parent_path, layout);
    std::vector<std::string> saved;
    std::vector<std::string> missing;
    for (const auto& [requested, final_value] : name_map.items()) {
        const std::string final_name = report_text(final_value);
        ModulePath sub_path = parent_path;
        sub_path.push_back(final_name);
        // The link is computed from the module's path and the layout, not from a file found on
        // disk, so a missing page is still listed under the place where it is expected.
        std::string entry =
            page_atlas::relative_link(parent_doc, page_atlas::module_doc_relpath(sub_path, layout));
        if (final_name != requested) {
            entry += " (requested '" + requested + "', renamed to avoid a collision)";
        }
        // Decides saved or missing by what is on disk after the run, not by what the run claimed.
        // Spelling variants in the docs root are not tried here.
        if (page_atlas::find_doc(docs_dir, final_name, unit_outline)) {
            saved.push_back(std::move(entry));
        } else {
            missing.push_back(std::move(entry));
        }
    }
    std::string report = "Saved documentations (link them from `" + parent_doc + "` as): " +
                         (saved.empty() ? std::string("none") : support::join(saved, ", ")) + ".";
    if (!missing.empty()) {
        const std::string listed = support::join(missing, ", ");
        report += " MISSING (generation did not produce these files): " + listed + ".";
        logger().warning("Sub-module documentation missing after generation: %s", listed);
    }
    // The guard matters: for an empty mapping `skipped_report` answers "No sub-modules were
    // generated.", which would contradict the saved list above.
    if (!skipped.empty()) {
        report += " " + skipped_report(skipped, parent_doc);
    }
    return report;
}

std::string skipped_report(const Json& skipped, std::string_view parent_doc) {
    if (skipped.empty()) {
        return "No sub-modules were generated.";
    }
    std::vector<std::string> items;
    for (const auto& [name, reason] : skipped.items()) {
        items.push_back("'" + name + "' (" + report_text(reason) + ")");
    }
    return "Skipped sub-modules: " + support::join(items, ", ") +
           ". Do NOT call generate_sub_module_documentation again for these; link the existing "
           "pages from `" +
           std::string(parent_doc) + "` instead.";
}

// ---- De-duplication ----

Json dedupe_unit_outline_names(const Json& unit_outline) {
    // Only the root must be an object. Deeper down, a "children" value of another type is copied
    // along unchanged.
    if (!unit_outline.is_object()) {
        throw support::AttributeError("'" + support::py_type_name(unit_outline) +
                                      "' object has no attribute 'items'");
    }
    // Starts from the reserved stems alone. Unlike in `taken_names`, pages on disk are left out,
    // so a module whose page is already written does not clash with its own file.
    std::set<std::string> taken(RESERVED_STEMS.begin(), RESERVED_STEMS.end());
    // Settles the levels in pre-order (a module, all its descendants, then its next sibling), so
    // an earlier module keeps a contested name. The walk keeps its own stack: a tree may nest
    // deeper than the call stack could follow.
    struct Level {
        // Borrowed from the caller's tree, as is the iterator below; the input must stay unchanged
        // until the walk ends.
        const Json* input;
        Json::const_iterator next;
        std::string parent_name;  // the parent's final name; empty at the top
        Json result = Json::object();
        // The entry whose children this level's child level is settling: its final name, a
        // shallow copy of it, and where "children" stands in the copy.
        std::string pending_name = {};
        Json pending_copy = nullptr;
        std::size_t children_slot = 0;
    };
    // A deque: growing it never moves (or, lacking a non-throwing move, copies) the levels
    // already settled.
    std::deque<Level> stack;
    stack.push_back(Level{&unit_outline, unit_outline.begin(), ""});
    for (;;) {
        Level& level = stack.back();
        if (level.next == level.input->end()) {
            // The result is moved out before the pop, which destroys the level holding it.
            Json settled = std::move(level.result);
            stack.pop_back();
            if (stack.empty()) {
                return settled;
            }
            Level& parent = stack.back();
            auto& copy = parent.pending_copy.get_ref<Json::object_t&>();
            // The cast reaches the underlying sequence, where the index means a position; the
            // ordered object's own operator would look up a key. The finished children replace the
            // null placeholder, and only then does the entry join its parent's result.
            static_cast<Json::object_t::Container&>(copy)[parent.children_slot].second =
                std::move(settled);
            append_new_key(parent.result, std::move(parent.pending_name),
                           std::move(parent.pending_copy));
            continue;
        }
        const std::string& name = level.next.key();
        const Json& entry = level.next.value();
        // Advanced before any child level is pushed, so the walk resumes at the next sibling when
        // that level is done. `name` and `entry` refer into the input tree, not to the iterator,
        // and stay valid.
        ++level.next;
        const std::optional<std::string_view> parent_name =
            stack.size() == 1 ? std::nullopt : std::optional<std::string_view>(level.parent_name);
        std::string final_name =
            resolve_unique_name(sanitize_module_name(name), parent_name, taken);
        // The module claims its name before its children are visited. For a module "a" holding a
        // child "a", neither reserved, the outer one keeps "a" and the inner one becomes "a_a".
        taken.insert(final_name);
        if (final_name != name) {
            logger().info("Module name '%s' collides; renamed to '%s'.", name, final_name);
        }
        if (entry.is_object()) {
            const auto children = entry.find("children");
            if (children != entry.end() && children->is_object()) {
                // A shallow copy: the entry's other keys as they are, its children settled by
                // the level pushed now.
                Json copy = Json::object();
                std::size_t slot = 0;
                // Puts a null where "children" stood, which keeps the key order and avoids copying
                // a whole subtree that is about to be rebuilt.
                for (const auto& [key, value] : entry.items()) {
                    if (key == "children") {
                        slot = copy.size();
                        append_new_key(copy, key, nullptr);
                    } else {
                        append_new_key(copy, key, value);
                    }
                }
                level.pending_name = std::move(final_name);
                level.pending_copy = std::move(copy);
                level.children_slot = slot;
                const Json* child_level = &*children;
                // A copy, since this level still needs `pending_name` to file the entry once the
                // child level is settled.
                std::string child_parent = level.pending_name;
                stack.push_back(Level{child_level, child_level->begin(), std::move(child_parent)});
                continue;
            }
        }
        // Entries without an object under "children" need no second visit and go into the result
        // whole, under their final name.
        append_new_key(level.result, std::move(final_name), entry);
    }
}

// ---- Resolution and titles ----

std::optional<std::string> resolve_module_doc_path(const std::string& working_dir,
                                                   std::string_view module_name,
                                                   const Json* unit_outline) {
    if (auto found = page_atlas::find_doc(working_dir, module_name, unit_outline)) {
        return found;
    }
    return find_name_variant(working_dir, module_name);
}

// Names come back sorted, with the overview last if it is required and absent. A module counts as
// present when either its place in the tree or a spelling variant has a page.
std::vector<std::string> find_missing_module_docs(const Json& unit_outline,
                                                  const std::string& working_dir,
                                                  bool overview_required,
                                                  page_atlas::ExistingPages* existing) {
    // One walk of the tree for every name, instead of one walk per name.
    const page_atlas::PlaceIndex places = page_atlas::tree_place_index(unit_outline);
    std::vector<std::string> missing;
    for (const std::string& name : collect_unit_outline_names(unit_outline)) {
        if (!resolve_with_places(working_dir, name, places, existing)) {
            missing.push_back(name);
        }
    }
    // The overview is looked for under its exact file name in the docs root; no variants are tried
    // for it here.
    if (overview_required &&
        !support::exists(support::join(working_dir, page_atlas::OVERVIEW_FILENAME))) {
        missing.push_back(page_atlas::OVERVIEW_STEM);
    }
    return missing;
}

std::optional<std::string> _first_h1(const std::string& path) {
    std::string text;
    try {
        text = support::read_text(path, /*translate_newlines=*/true);
    } catch (const support::OSError&) {
        // An unreadable page, like one that is not valid text, simply has no title, so one bad
        // file does not stop a run over all pages.
        return std::nullopt;
    } catch (const support::UnicodeDecodeError&) {
        return std::nullopt;
    }
    bool in_fence = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::string_view raw_line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        const std::string line = support::strip(raw_line);
        // Each fence line flips the state, whichever marker it uses. Without this, a shell comment
        // such as "# install" inside a code block would be taken for the title.
        if (line.starts_with("```") || line.starts_with("~~~")) {
            in_fence = !in_fence;
            continue;
        }
        // The space is required, so "## Part" and "#tag" do not match. The line was stripped
        // before, so an indented heading counts, and a bare "# " has shrunk to "#" and is passed
        // over.
        if (!in_fence && line.starts_with("# ")) {
            // Removes a closing run of hashes and the space before it: "# Title ##" gives "Title
            // ##", then "Title ", then "Title".
            std::string title = support::strip(support::strip(support::strip(line.substr(2)), "#"));
            // A heading made of hashes alone, such as "# ##", ends the search without a title;
            // later headings are not considered.
            if (title.empty()) {
                return std::nullopt;
            }
            return title;
        }
    }
    return std::nullopt;
}

// Maps stems to titles, the overview first and the modules after it in sorted order. A stem whose
// page is not found or has no usable heading gets no entry, so readers must expect gaps.
Json extract_page_titles(const std::string& working_dir, const Json& unit_outline) {
    const page_atlas::PlaceIndex places = page_atlas::tree_place_index(unit_outline);
    std::vector<std::string> stems{page_atlas::OVERVIEW_STEM};
    for (const std::string& name : collect_unit_outline_names(unit_outline)) {
        // A module named like the overview stem has the overview's page and title already.
        if (name != page_atlas::OVERVIEW_STEM) {
            // Leaving the overview stem out also keeps the stems distinct, as `append_new_key`
            // demands when the titles are filled in.
            stems.push_back(name);
        }
    }
    Json titles = Json::object();
    for (const std::string& stem : stems) {
        const auto path = resolve_with_places(working_dir, stem, places);
        if (!path || path->empty() || !support::exists(*path)) {
            continue;
        }
        if (auto title = _first_h1(*path)) {
            append_new_key(titles, stem, std::move(*title));
        }
    }
    return titles;
}

}  // namespace quillmere::be::title_smith
