/*
 * Finds docs pages that still mention renamed or deleted components or link to pages that are
 * gone, and has an agent repair them one at a time. GoneMentions turns the graph diff into lookup
 * tables once; stale_items then checks a page's text against those tables and its links against a
 * PageLookup. DriftProber::run walks the pages and passes those with hits inside the docs folder
 * to fix_page, which runs the agent with that single page as its allowed write path. Calls,
 * verdicts and written pages collect in the shared record, and page hashes, not the agent's reply,
 * decide whether a page changed.
 */
#include "src/be/updater/drift_probe.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "src/be/agent_tools/deps.hpp"
#include "src/be/agent_tools/str_replace_editor.hpp"
#include "src/be/updater/citation_ledger.hpp"
#include "src/be/updater/pages.hpp"
#include "src/be/updater/prompts.hpp"
#include "src/be/updater/verdicts.hpp"
#include "support/errors.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quillmere::be::updater::drift_probe {

namespace P = pages;

namespace {

constexpr std::size_t npos = std::string_view::npos;
// A gram must fit the std::uint64_t that gram_at fills, hence eight bytes at most.
constexpr std::size_t MAX_GRAM = 8;

// Matches from the "](" onwards, so brackets inside the link text do not matter.
// "](guide.md#setup)" gives "guide.md" as group 1, the fragment being left out. The static is
// built on the first call and shared after that.
const support::Regex& link_re() {
    // [^)\s>#]: PY_SPACE's members inside a negated class.
    const std::string_view spaces = support::PY_SPACE.substr(1, support::PY_SPACE.size() - 2);
    static const support::Regex regex("\\]\\(" + std::string(support::PY_SPACE) + "*<?([^)" +
                                      std::string(spaces) + ">#]+\\.md)(?:#[^)]*)?>?" +
                                      std::string(support::PY_SPACE) + "*\\)");
    return regex;
}

// The first `length` bytes (at most 8) as one number; the same bytes give the same number.
std::uint64_t gram_at(const char* bytes, std::size_t length) {
    // Starting from zero gives the bytes beyond a short gram a fixed value; otherwise two equal
    // grams of three bytes could compare unequal.
    std::uint64_t gram = 0;
    std::memcpy(&gram, bytes, length);
    return gram;
}

// Multiplicative hashing: the high bits of the product are the best mixed, so the shift keeps
// those. With a shift of 64 - bits the result is below 2^bits, which is the number of bits in the
// tables.
std::size_t bloom_slot(std::uint64_t gram, unsigned shift) {
    return static_cast<std::size_t>((gram * 0x9E3779B97F4A7C15ULL) >> shift);
}

// The part of an id after its first "::"; the whole id without one.
std::string short_name(const std::string& id) {
    const std::size_t separator = id.find("::");
    return separator == std::string::npos ? id : id.substr(separator + 2);
}

// An unknown id and a component without a name both give the empty string, which the GoneMentions
// constructor takes as "no name to search for".
std::string name_of(const ComponentGraph& graph, const std::string& id) {
    const auto* node = graph.find(id);
    return node != nullptr && node->name ? *node->name : std::string();
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

const support::Logger& logger() {
    return support::get_logger("quillmere.src.be.updater.drift_probe");
}

namespace detail {

const support::Regex& LINK_RE = link_re();

GoneMentions::GoneMentions(const GraphDiff& diff, const ComponentGraph& old_graph) {
    std::vector<std::string> gone_ids;
    for (const auto& [old_id, new_id] : diff.renamed) {
        gone_ids.push_back(old_id);
    }
    gone_ids.insert(gone_ids.end(), diff.deleted.begin(), diff.deleted.end());
    // A bare name counts as a mention only if exactly one component of the old graph bore it. If
    // two components were called "Parser", the word alone would not tell which of them a page
    // means.
    const std::set<std::string> unique_names =
        citation_ledger::unique_names_of(old_graph, gone_ids);

    const auto add = [&](std::vector<Gone>& list, const std::string& old_id,
                         const std::string& new_id, bool renamed) {
        Gone gone{.old_id = old_id, .new_id = new_id, .old_name = name_of(old_graph, old_id)};
        gone.id_pattern = intern_id(old_id);
        if (renamed) {
            // The new name is cut from the new id because only the old graph is at hand:
            // "src/b.py::Widget" gives "Widget".
            gone.new_name = short_name(new_id);
        }
        // A component that moved but kept its name, such as "src/a.py::Widget" to
        // "src/b.py::Widget", gets no name pattern: text that says `Widget` is still right, and
        // only the full old id is stale.
        if (!gone.old_name.empty() && unique_names.count(gone.old_name) != 0 &&
            (!renamed || gone.old_name != gone.new_name)) {
            gone.name_pattern = intern_name(gone.old_name);
        }
        list.push_back(std::move(gone));
    };
    for (const auto& [old_id, new_id] : diff.renamed) {
        add(renamed_, old_id, new_id, true);
    }
    for (const std::string& id : diff.deleted) {
        add(deleted_, id, "", false);
    }
    build_id_filter();

    for (std::size_t index = 0; index < names_.size(); ++index) {
        const std::string& name = names_[index];
        // find_names looks up the text between neighbouring backticks, which can never contain a
        // backtick itself. Names that do contain one are kept apart and searched for directly.
        if (name.find('`') != std::string::npos) {
            backticked_names_.push_back(index);
            continue;
        }
        plain_names_.emplace(name, index);
        // The first name sets the minimum outright, since a minimum taken against the starting
        // value could not be relied on. The two bounds let find_names skip spans of impossible
        // length without hashing them.
        plain_min_ = plain_names_.size() == 1 ? name.size() : std::min(plain_min_, name.size());
        plain_max_ = std::max(plain_max_, name.size());
    }
}

// Equal ids share one index, and that index is also the id's place in the `found` vector of
// find_ids. The vector must therefore be as long as ids_.
std::size_t GoneMentions::intern_id(const std::string& id) {
    const auto known = id_index_.find(id);
    if (known != id_index_.end()) {
        return known->second;
    }
    ids_.push_back(id);
    id_index_.emplace(ids_.back(), ids_.size() - 1);
    return ids_.size() - 1;
}

std::size_t GoneMentions::intern_name(const std::string& name) {
    const auto [place, added] = name_index_.emplace(name, names_.size());
    if (added) {
        names_.push_back(name);
    }
    return place->second;
}

// Prepares the search for all ids in one pass over a text. It must run after the last intern_id,
// because the gram length and the stride depend on the shortest id and the tables cover just the
// ids known by then.
void GoneMentions::build_id_filter() {
    for (std::size_t index = 0; index < ids_.size(); ++index) {
        const std::size_t length = ids_[index].size();
        if (length == 0) {
            empty_ids_.push_back(index);
        } else if (min_id_ == 0 || length < min_id_) {
            min_id_ = length;
        }
    }
    if (min_id_ == 0) {
        return;
    }
    gram_ = std::min(min_id_, MAX_GRAM);
    // The stride is the number of grams that fit in the shortest id, so wherever an id starts, one
    // of its first stride_ grams falls on a sampled position. With a shortest id of 12 bytes the
    // gram is 8 and the stride 5: positions 0, 5, 10 are sampled, and an id starting at 7 is met
    // at 10 with offset 3. A larger stride would miss occurrences.
    stride_ = min_id_ - gram_ + 1;
    for (std::size_t index = 0; index < ids_.size(); ++index) {
        const std::string& id = ids_[index];
        if (id.empty()) {
            continue;
        }
        for (std::size_t offset = 0; offset < stride_; ++offset) {
            std::vector<GramPlace>& places = grams_[gram_at(id.data() + offset, gram_)];
            const GramPlace place{static_cast<std::uint32_t>(offset),
                                  static_cast<std::uint32_t>(id.size())};
            // Ids with a common beginning produce the same offset and length again and again. One
            // entry is enough, because find_ids looks the whole text up by content and so tells
            // such ids apart itself.
            if (std::find(places.begin(), places.end(), place) == places.end()) {
                places.push_back(place);
            }
        }
    }
    // About 16 bits per gram: few text grams pass the bit table without being an id's.
    unsigned bits = 12;
    // Doubles the table until it has 16 bits per gram, within 2^12 and 2^26 bits. For 1000 grams
    // the target is 16000, so it stops at 14 bits: 16384 slots in 256 words, with a shift of 50.
    while (bits < 26 && (std::size_t{1} << bits) < grams_.size() * 16) {
        ++bits;
    }
    bloom_.assign((std::size_t{1} << bits) / 64, 0);
    bloom_shift_ = 64 - bits;
    tail_bloom_.assign(bloom_.size(), 0);
    const auto set_bit = [this](std::vector<std::uint64_t>& table, std::uint64_t gram) {
        const std::size_t slot = bloom_slot(gram, bloom_shift_);
        table[slot / 64] |= std::uint64_t{1} << (slot % 64);
    };
    for (const auto& [gram, places] : grams_) {
        set_bit(bloom_, gram);
    }
    for (const std::string& id : ids_) {
        if (!id.empty()) {
            // The last gram of every id goes into a second table of the same size, so one shift
            // serves both. It rejects candidates whose beginning fits but whose end does not,
            // before a whole id is hashed.
            set_bit(tail_bloom_, gram_at(id.data() + id.size() - gram_, gram_));
        }
    }
}

// Reads the gram_ bytes before `end`, so the caller must have checked that the candidate lies
// within the text. A yes may be a chance collision; a no is certain.
bool GoneMentions::may_end_an_id(const char* end) const {
    const std::size_t slot = bloom_slot(gram_at(end - gram_, gram_), bloom_shift_);
    return (tail_bloom_[slot / 64] >> (slot % 64) & 1) != 0;
}

bool GoneMentions::find_ids(std::string_view text, std::vector<char>& found) const {
    bool any = false;
    for (const std::size_t index : empty_ids_) {
        found[index] = any = true;  // the empty text is in every text
    }
    if (gram_ == 0 || text.size() < gram_) {
        return any;
    }
    const char* data = text.data();
    const std::size_t size = text.size();
    // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. For a gram
    // of 3 the mask is 0xFFFFFF, which on a little-endian machine keeps the first three bytes of
    // the text.
    const std::uint64_t mask =
        gram_ == MAX_GRAM ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * gram_)) - 1;
    for (std::size_t pos = 0; pos + gram_ <= size; pos += stride_) {
        // Reading a full eight bytes and masking is used while they fit; near the end of the text
        // just gram_ bytes are read, so that nothing beyond it is touched.
        const std::uint64_t gram = pos + MAX_GRAM <= size ? gram_at(data + pos, MAX_GRAM) & mask
                                                          : gram_at(data + pos, gram_);
        const std::size_t slot = bloom_slot(gram, bloom_shift_);
        if ((bloom_[slot / 64] >> (slot % 64) & 1) == 0) {
            continue;
        }
        const auto places = grams_.find(gram);
        if (places == grams_.end()) {
            continue;
        }
        for (const GramPlace& place : places->second) {
            // The order matters: the first test keeps the unsigned subtraction from wrapping, the
            // second keeps the candidate inside the text, and only then may its last bytes be
            // read.
            if (place.offset > pos || pos - place.offset + place.length > size ||
                !may_end_an_id(data + pos - place.offset + place.length)) {
                continue;
            }
            // This exact lookup decides. The bit tables and grams before it can let a wrong
            // candidate through but never drop a real id.
            const auto id = id_index_.find(text.substr(pos - place.offset, place.length));
            if (id != id_index_.end()) {
                found[id->second] = any = true;
            }
        }
    }
    return any;
}

bool GoneMentions::find_names(std::string_view text, std::vector<char>& found) const {
    bool any = false;
    if (!plain_names_.empty()) {
        std::size_t open = text.find('`');
        while (open != npos) {
            const std::size_t close = text.find('`', open + 1);
            if (close == npos) {
                break;
            }
            const std::size_t length = close - open - 1;
            if (length >= plain_min_ && length <= plain_max_) {
                const auto name = plain_names_.find(text.substr(open + 1, length));
                if (name != plain_names_.end()) {
                    found[name->second] = any = true;
                }
            }
            // The closing backtick also opens the next span, so the text between two code spans is
            // tried too. In "`a` b `c`" the candidates are "a", " b " and "c", which gives the
            // same answer as searching for each name wrapped in backticks.
            open = close;
        }
    }
    for (const std::size_t index : backticked_names_) {
        if (text.find("`" + names_[index] + "`") != npos) {
            found[index] = any = true;
        }
    }
    return any;
}

PageLookup::PageLookup(const PageSet& existing_pages, const PageSet& removed_pages,
                       const PageReplacements& page_replacements)
    : existing(existing_pages.begin(), existing_pages.end()),
      removed(removed_pages.begin(), removed_pages.end()),
      replacements(page_replacements) {}

Json GoneMentions::stale_items(std::string_view text, const PageLookup& pages) const {
    std::vector<Json> items;
    std::vector<char> ids_found(ids_.size(), false);
    std::vector<char> names_found(names_.size(), false);
    const bool any_id = find_ids(text, ids_found);
    // find_names stands first so that it runs even when an id was found. Swapped, the short
    // circuit would leave names_found empty and lose the name matches.
    if (find_names(text, names_found) || any_id) {
        for (const Gone& gone : renamed_) {
            // The full id takes precedence over the bare name, so a component gives one item at
            // most, and `old` holds the form that the page really uses.
            if (ids_found[gone.id_pattern]) {
                items.push_back({{"kind", "renamed"}, {"old", gone.old_id}, {"new", gone.new_id}});
            } else if (gone.name_pattern && names_found[*gone.name_pattern]) {
                items.push_back(
                    {{"kind", "renamed"}, {"old", gone.old_name}, {"new", gone.new_name}});
            }
        }
        for (const Gone& gone : deleted_) {
            if (ids_found[gone.id_pattern]) {
                items.push_back({{"kind", "deleted"}, {"old", gone.old_id}});
            } else if (gone.name_pattern && names_found[*gone.name_pattern]) {
                items.push_back({{"kind", "deleted"}, {"old", gone.old_name}});
            }
        }
    }
    for (const std::string_view target : citation_ledger::detail::paren_link_targets(text)) {
        const std::string_view stem = citation_ledger::detail::link_stem(target);
        // A removed page makes any link to it stale. A merely unknown page counts only when the
        // target has no "/": "guide.md" is reported, while "../other/guide.md" may point outside
        // the known pages and is left alone.
        const bool stale =
            pages.removed.count(stem) != 0 ||
            (pages.existing.count(stem) == 0 && target.find('/') == std::string_view::npos);
        if (!stale) {
            continue;
        }
        const auto replacement = pages.replacements.find(std::string(stem));
        items.push_back(
            {{"kind", "deleted_page"},
             {"old", stem},
             {"replacement", replacement != pages.replacements.end() && replacement->second
                                 ? Json(*replacement->second)
                                 : Json(nullptr)}});
    }

    Json result = Json::array();
    std::set<std::pair<std::string, std::string>> seen;
    for (Json& item : items) {
        // Items are unique by kind and old text, and the first one stays. A page that links to the
        // same missing file three times reports it once.
        if (seen.emplace(item["kind"].get<std::string>(), item["old"].get<std::string>()).second) {
            result.push_back(std::move(item));
        }
    }
    return result;
}

}  // namespace detail

namespace {

// Where the page really lies when a link (the page's own, or a folder's on its way) takes it out
// of the docs folder; none when it lies inside.
std::optional<std::string> outside_target(const std::string& docs_dir, const std::string& page) {
    namespace editor = agent_tools::str_replace_editor;
    // Both sides are resolved before they are compared; otherwise a docs folder that is itself
    // reached through a link would make its own pages look as if they lay outside.
    const std::string resolved = editor::resolve_path(support::abspath(page));
    if (editor::is_within(resolved, editor::resolve_path(support::abspath(docs_dir)))) {
        return std::nullopt;
    }
    return resolved;
}

}  // namespace

// Builds the tables for a single text. For many pages, build GoneMentions and PageLookup once and
// reuse them, as DriftProber::run does.
Json find_stale_items(std::string_view text, const GraphDiff& diff, const ComponentGraph& old_graph,
                      const PageSet& existing_pages, const PageSet& removed_pages,
                      const PageReplacements& page_replacements) {
    return detail::GoneMentions(diff, old_graph)
        .stale_items(text, detail::PageLookup(existing_pages, removed_pages, page_replacements));
}

DriftProber::DriftProber(config::Config config, std::shared_ptr<backend::LLMBackend> backend,
                         std::string docs_dir, std::shared_ptr<const ComponentGraph> graph,
                         std::shared_ptr<Json> tree, std::shared_ptr<record::UpdateRecord> record)
    : config(std::move(config)),
      backend(std::move(backend)),
      docs_dir(std::move(docs_dir)),
      graph(std::move(graph)),
      tree(std::move(tree)),
      record(std::move(record)) {}

// The task captures its arguments and `this` by reference, so the caller must keep them all alive
// until the future is ready.
std::future<Json> DriftProber::run(const GraphDiff& diff, const ComponentGraph& old_graph,
                                   const PageSet& skip_pages, const PageSet& removed_pages,
                                   const PageReplacements& page_replacements) {
    return std::async(std::launch::async, [this, &diff, &old_graph, &skip_pages, &removed_pages,
                                           &page_replacements] {
        const P::PageList listed = P::list_page_paths(docs_dir);
        PageSet existing;
        for (const auto& [stem, relpath] : listed) {
            existing.insert(stem);
        }
        const detail::GoneMentions mentions(diff, old_graph);
        const detail::PageLookup lookup(existing, removed_pages, page_replacements);
        long long scanned = 0;
        Json hits = Json::object();
        Json fixed = Json::array();
        for (const std::string& stem : existing) {
            if (skip_pages.count(stem) != 0) {
                continue;
            }
            const std::string text = P::read_page(docs_dir, stem, &listed);
            ++scanned;
            Json items = mentions.stale_items(text, lookup);
            if (items.empty()) {
                continue;
            }
            // Hits are noted before the check for outside pages, so the summary also shows pages
            // that no agent is allowed to fix.
            hits[stem] = items;
            if (const auto target =
                    outside_target(docs_dir, P::page_path(docs_dir, stem, &listed))) {
                // The agent could not write it (nothing outside the docs folder is written), so
                // no agent runs and the page is not listed as fixed.
                logger().warning("Not fixing %s: the page leads to %s, outside the docs folder",
                                 stem, *target);
                record->add_verdict({stem, "error",
                                     "not fixed: the page is a link to " +
                                         support::py_repr(*target) +
                                         " outside the docs folder; nothing was written",
                                     "drift_probe", false});
                continue;
            }
            // Waiting here keeps the fixes of this loop one after another, so that they do not
            // write to the record at the same time. It also passes on an exception from fix_page,
            // such as a cancellation, which ends the scan.
            _fix(stem, items).get();
            fixed.push_back(stem);
        }
        Json summary = {{"scanned", scanned},
                        {"pages_with_hits", std::move(hits)},
                        {"fixed", std::move(fixed)}};
        logger().info("Drift probe: %d pages scanned, %d with hits", scanned,
                      summary["pages_with_hits"].size());
        return summary;
    });
}

std::future<void> DriftProber::_fix(const std::string& stem, const Json& items) {
    // The stem and items are copied into the task, so the caller's objects need not outlive this
    // call; the prober itself must.
    return std::async(std::launch::async, [this, stem, items] { fix_page(stem, items); });
}

void DriftProber::fix_page(const std::string& stem, const Json& items) {
    auto deps = std::make_shared<agent_tools::deps::QuillmereDeps>(agent_tools::deps::QuillmereDeps{
        .absolute_docs_path = docs_dir,
        .absolute_repo_path = support::abspath(config.repo_path),
        .registry = std::make_shared<agent_tools::str_replace_editor::Registry>(),
        .components = graph,
        .path_to_current_module = {},
        .current_module_name = stem,
        .unit_outline = tree,
        .max_depth = config.max_depth,
        .current_depth = 1,
        .config = config,
        .custom_instructions = config.get_prompt_addition(),
        .allowed_write_paths = std::vector<std::string>{P::page_path(docs_dir, stem)},
    });
    // Must be taken before the agent starts, as it is the baseline for deciding whether the page
    // changed.
    const P::PageHashes before = P::page_hashes(docs_dir);
    const double started = now_seconds();
    std::optional<std::string> error;
    std::string reply_text;
    std::optional<Json> usage;
    const auto failed = [&](const support::PyError& caught) {
        error = support::describe(caught);
        logger().error("Stale fix for %s failed: %s", stem, caught.message());
    };
    try {
        const std::string system_prompt =
            prompts::format_stale_fix_system_prompt(deps->custom_instructions);
        const std::string user_prompt =
            prompts::format_stale_prompt(stem, items, P::page_rel(docs_dir, stem));
        backend::AgentReply reply =
            backend->run_update_agent(system_prompt, user_prompt, deps).get();
        reply_text = std::move(reply.text);
        usage = std::move(reply.usage);
    } catch (const support::Cancelled&) {
        throw;
    } catch (const support::KeyboardInterrupt&) {
        throw;
    } catch (const support::PyError& caught) {
        failed(caught);
    } catch (const std::exception& caught) {
        failed(support::RuntimeError(caught.what()));
    }
    // Recorded for failed runs as well: the error is then set, and usage stays empty if the agent
    // gave no reply.
    record->add_call({"stale_fix", stem, now_seconds() - started, usage, error});

    const bool changed = P::changed_pages(before, P::page_hashes(docs_dir)).count(stem) != 0;
    const verdicts::ParsedVerdicts parsed = verdicts::parse_verdicts(reply_text);
    const verdicts::Verdict* entry = nullptr;
    // There is no early exit, so the last verdict for this page wins if the reply holds several.
    // Verdicts on other pages are ignored.
    for (const auto& [page, verdict] : parsed.verdicts) {
        if (page == stem) {
            entry = &verdict;
        }
    }
    std::string word = entry != nullptr ? entry->verdict : "no-op";
    std::string reason = entry != nullptr ? entry->reason : "stale-name scan";
    // A changed page counts as "patch" even if the agent said otherwise or failed after writing;
    // the reason is still the agent's, or the default text when it gave none.
    if (changed) {
        word = "patch";
    } else if (error) {
        // A run that failed and left the page as it was fixed nothing: say so, not "no-op".
        word = "error";
        reason = *error;
    }
    record->add_verdict({stem, word, reason, "drift_probe", changed});
    if (changed) {
        record->pages_written.push_back(stem);
    }
}

}  // namespace quillmere::be::updater::drift_probe
