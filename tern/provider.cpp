/*
 * Holds what the agent providers share: session options by name, tool deny lists, the start and
 * resume settings, and a process-wide registry of factories. Options from JSON pass through
 * SessionOptions::set, which sends each one to a common field or to the extra mapping. The start
 * and resume helpers then warn about extra names the provider does not declare and resolve the
 * working folder. A factory must be registered before get_provider can build from it, and registry
 * access goes through one mutex.
 */
#include "tern/provider.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "support/errors.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "tern/config.hpp"

namespace quillmere::tern::provider {

std::string last_lines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines;
    for (const std::string& line : support::splitlines(text)) {
        std::string stripped = support::strip(line);
        if (!stripped.empty()) {
            lines.push_back(std::move(stripped));
        }
    }
    // The comparison guards the unsigned subtraction, which would wrap around for short output: 8
    // lines with a count of 5 start at index 3, while 3 lines start at 0.
    const std::size_t first = lines.size() > count ? lines.size() - count : 0;
    return support::join(std::vector<std::string>(lines.begin() + first, lines.end()), "\n");
}

namespace {

const support::Logger& module_logger() {
    return support::get_logger("quillmere.tern.provider");
}

// Gives the field a common option name stands for, or null for other names. The names here must
// stay in step with COMMON_OPTIONS and with the list in to_json.
std::optional<std::string>* common_field(SessionOptions& options, const std::string& name) {
    if (name == "model")
        return &options.model;
    if (name == "system_prompt")
        return &options.system_prompt;
    if (name == "session_id")
        return &options.session_id;
    if (name == "reasoning")
        return &options.reasoning;
    if (name == "cwd")
        return &options.cwd;
    return nullptr;
}

// The map is to be touched only with the mutex held. Its sorted order is what provider_keys and
// the error text of get_provider rely on.
struct Registry {
    std::mutex mutex;
    std::map<std::string, ProviderFactory> factories;
};

Registry& registry() {
    // Built on first use, so a registration made during static initialisation elsewhere still
    // finds a constructed registry.
    static Registry instance;
    return instance;
}

}  // namespace

// ---- SessionOptions ----

void SessionOptions::set(const std::string& name, Json value) {
    // A refused value throws before the field is assigned, so the old value stays. An empty text
    // is stored as given, and is_set later reads it as not set.
    if (auto* field = common_field(*this, name)) {
        if (value.is_null()) {
            *field = std::nullopt;
        } else if (value.is_string()) {
            *field = value.get<std::string>();
        } else {
            throw support::TypeError("session option " + support::py_repr(name) +
                                     " must be a text or None");
        }
        return;
    }
    // Any JSON type is accepted here, since the typed getters check only when the option is read.
    // A null is stored too: has() calls it absent, but names() and to_json() still list it.
    extra[name] = std::move(value);
}

void SessionOptions::update(const Json& mapping) {
    if (mapping.is_null())
        return;
    if (!mapping.is_object())
        throw support::TypeError("session options must be a mapping");
    // Entries set before a refused one stay set. from_json works on a local object, so there the
    // partial result is dropped.
    for (const auto& [name, value] : mapping.items())
        set(name, value);
}

SessionOptions SessionOptions::from_json(const Json& mapping) {
    SessionOptions options;
    options.update(mapping);
    return options;
}

bool SessionOptions::has(const std::string& name) const {
    // Only the extra mapping is searched, so a common option such as "model" that was given
    // through set() is not found here; read its field.
    auto found = extra.find(name);
    return found != extra.end() && !found->is_null();
}

Json SessionOptions::get(const std::string& name) const {
    auto found = extra.find(name);
    return found == extra.end() ? Json(nullptr) : *found;
}

std::optional<std::string> SessionOptions::get_text(const std::string& name) const {
    Json value = get(name);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string()) {
        throw support::TypeError("session option " + support::py_repr(name) + " must be a text");
    }
    return value.get<std::string>();
}

std::optional<std::vector<std::string>> SessionOptions::get_text_list(
    const std::string& name) const {
    Json value = get(name);
    if (value.is_null())
        return std::nullopt;
    // This always throws, so the code after each check can rely on the type. One item that is not
    // a text, null included, refuses the whole list.
    const auto refuse = [&] {
        throw support::TypeError("session option " + support::py_repr(name) +
                                 " must be a list of texts");
    };
    if (!value.is_array())
        refuse();
    std::vector<std::string> items;
    for (const auto& item : value) {
        if (!item.is_string())
            refuse();
        items.push_back(item.get<std::string>());
    }
    return items;
}

std::vector<std::string> SessionOptions::names() const {
    std::vector<std::string> result;
    const Json mapping = to_json();  // items() must not outlive the mapping it walks
    for (const auto& [name, value] : mapping.items())
        result.push_back(name);
    return result;
}

Json SessionOptions::to_json() const {
    Json mapping = Json::object();
    // This order is the one in which the common options are added, and names() takes its result
    // from the same mapping.
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"model", &model},
        {"system_prompt", &system_prompt},
        {"session_id", &session_id},
        {"reasoning", &reasoning},
        {"cwd", &cwd},
    };
    for (const auto& [name, field] : fields) {
        if (*field)
            mapping[name] = **field;
    }
    if (extra.is_object()) {
        // Extras are written last, so a common name put straight into extra, past set(), would
        // replace the value of the field.
        for (const auto& [name, value] : extra.items())
            mapping[name] = value;
    }
    return mapping;
}

// ---- ProviderSession ----

void ProviderSession::_restore_from_trajectory(const Trajectory& trajectory) {
    // The stored totals replace the session's own and are not added to them, so this belongs
    // before the first new turn; turns already recorded would be lost.
    _turns = trajectory.turns;
    _total_usage = trajectory.usage;
    _total_duration_ms = trajectory.duration_ms;
}

// ---- Provider ----

std::optional<std::string> Provider::find_binary() const {
    return support::which(binary_name());
}

std::vector<std::string> Provider::warn_unknown_options(const SessionOptions& options) const {
    const auto extra_names = EXTRA_SESSION_OPTIONS();
    std::vector<std::string> unknown;
    if (options.extra.is_object()) {
        for (const auto& [name, value] : options.extra.items()) {
            // The test for common names matters only when extra was filled directly, because set()
            // sends those names to their fields.
            if (!extra_names.contains(name) && !SessionOptions::COMMON_OPTIONS.contains(name)) {
                unknown.push_back(name);
            }
        }
    }
    if (!unknown.empty()) {
        module_logger().warning("Provider %s ignores unknown session option(s): %s", name(),
                                support::join(unknown, ", "));
    }
    return unknown;
}

std::optional<std::string> Provider::resolve_cwd(const std::optional<std::string>& cwd) const {
    if (!cwd || cwd->empty())
        return std::nullopt;
    std::string path = *cwd;
    // Only the caller's own home is expanded: with HOME=/home/u, "~/work" becomes /home/u/work, as
    // substr(1) keeps the slash. A form such as "~name/work", or any "~" while HOME is unset or
    // empty, is taken as an ordinary relative path.
    if (path == "~" || path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home != nullptr && *home != '\0')
            path = std::string(home) + path.substr(1);
    }
    path = support::abspath(path);
    if (!support::is_dir(path)) {
        throw support::ValueError("Working directory does not exist: " + path);
    }
    return path;
}

std::optional<Json> Provider::_common_tool_restrictions(ToolGroup tools) {
    // An empty object means no restriction and ends the caller's work, while none tells the caller
    // to map the groups itself.
    if (tools == ToolGroup::ALL) {
        return Json::object();
    }
    if (!tools) {
        throw support::ValueError("ToolGroup must not be empty — at least one group is required.");
    }
    return std::nullopt;
}

Json Provider::_deny_list(ToolGroup tools, const ToolGroupMap& map, const std::string& key) {
    if (std::optional<Json> common = _common_tool_restrictions(tools)) {
        return *common;
    }
    std::vector<std::string> denied;
    for (const auto& [group, names] : map) {
        // A group is denied when it shares nothing with the granted set. With A: [x] and B: [y,
        // z], granting A denies y and z. A tool listed under both a granted and a denied group
        // ends up denied.
        if (!(tools & group)) {
            denied.insert(denied.end(), names.begin(), names.end());
        }
    }
    Json options = Json::object();
    if (!denied.empty()) {
        options[key] = denied;
    }
    return options;
}

Json Provider::_deny_all(const ToolGroupMap& map, const std::string& key) {
    std::vector<std::string> names;
    for (const auto& [group, tools] : map) {
        names.insert(names.end(), tools.begin(), tools.end());
    }
    Json options = Json::object();
    // The key is set even for an empty map, unlike in _deny_list, which leaves the key out when
    // nothing is denied.
    options[key] = names;
    return options;
}

CommonSessionOptions Provider::_start_options(const SessionOptions& options) const {
    // The warning comes before the folder is resolved, so unknown options are reported even when a
    // bad folder then throws.
    warn_unknown_options(options);
    return CommonSessionOptions{
        .model = options.model,
        .system_prompt = options.system_prompt,
        .session_id = options.session_id,
        .reasoning = options.reasoning,
        .cwd = resolve_cwd(options.cwd),
    };
}

CommonSessionOptions Provider::_resume_options(const SessionOptions& options,
                                               const std::string& session_id,
                                               const Trajectory* trajectory) const {
    warn_unknown_options(options);
    // Reads one text field of the trajectory, chosen by member pointer, and turns a null
    // trajectory or an empty text into none.
    const auto stored = [trajectory](const std::string Trajectory::*field) {
        return trajectory != nullptr && !(trajectory->*field).empty()
                   ? std::optional<std::string>(trajectory->*field)
                   : std::nullopt;
    };
    std::optional<std::string> model = options.model;
    // An empty model option falls back like a missing one. The trajectory's model is passed on
    // even when empty, which is_set() still reads as not set.
    if (!is_set(model)) {
        model = trajectory != nullptr ? std::optional(trajectory->model) : std::nullopt;
    }
    // A system prompt, reasoning or session id in the options has no effect here: the first two
    // come from the trajectory and the id from the parameter.
    return CommonSessionOptions{
        .model = std::move(model),
        .system_prompt = stored(&Trajectory::system_prompt),
        .session_id = session_id,
        .reasoning = stored(&Trajectory::reasoning),
        .cwd = resolve_cwd(options.cwd),
    };
}

// ---- registry ----

void register_provider(const std::string& key, ProviderFactory factory) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.factories[key] = std::move(factory);
}

void unregister_provider(const std::string& key) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.factories.erase(key);
}

std::unique_ptr<Provider> get_provider(const std::string& key) {
    // The factory is copied under the lock and called after its release, so a slow factory does
    // not hold up other threads, and one that uses the registry itself does not deadlock on the
    // non-recursive mutex.
    ProviderFactory factory;
    std::vector<std::string> known;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        auto found = reg.factories.find(key);
        // The exact key is tried first, so a provider registered under an alias wins over the
        // canonical one. canonical_provider runs with the lock held and must not call back into
        // the registry.
        if (found == reg.factories.end())
            found = reg.factories.find(config::canonical_provider(key));
        if (found != reg.factories.end()) {
            factory = found->second;
        } else {
            for (const auto& [name, unused] : reg.factories)
                known.push_back(support::py_repr(name));
        }
    }
    if (!factory) {
        throw support::ValueError(
            "Unknown provider " + support::py_repr(key) + ". Registered providers: " +
            (known.empty() ? std::string("none") : support::join(known, ", ")));
    }
    return factory();
}

std::vector<std::string> provider_keys() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // The caller gets a copy taken under the lock, so later registrations do not change it.
    std::vector<std::string> keys;
    for (const auto& [name, unused] : reg.factories)
        keys.push_back(name);
    return keys;
}

}  // namespace quillmere::tern::provider
