/*
 * Defines small tool kits and checks how each becomes a server whose tools call back into the kit.
 * A kit describes itself in a static ToolKitClass table that points to its base's table;
 * as_server() reads the settings and marked methods along that chain and returns a handle. Calls
 * go through call(), which builds a Context from the server's state instance so that the tool can
 * find its kit. The last tests hold calls open on several threads to see whether the kit's lock,
 * shared by its handles, keeps them apart.
 */
#include "tern/toolkit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <regex>
#include <thread>

#include "support/errors.hpp"

namespace quillmere::tern::toolkit {
namespace {

using ::testing::ElementsAre;

// A plain method that answers with its name and the arguments it got, and whether it got ctx.
Method echo_method(const std::string& name,
                   std::vector<Parameter> parameters = {{.name = "self"}}) {
    // The lambda copies the name, because the method ends up in a static class table and outlives
    // the argument.
    return Method{
        .name = name,
        .doc = "Doc of " + name + ".",
        .parameters = std::move(parameters),
        .plain = [name](ToolKit&, const Json& kwargs, mcp::Context* ctx) -> Json {
            return Json{{"method", name}, {"kwargs", kwargs}, {"got_ctx", ctx != nullptr}};
        },
    };
}

class PlainKit : public ToolKit {
public:
    // The virtual method gives the table for an object's real type, while the static klass() lets
    // a derived table name its base without an object.
    const ToolKitClass& toolkit_class() const override { return klass(); }
    static const ToolKitClass& klass() {
        // Built once on first use, so its address stays valid for tables that point to it as their
        // base. The methods are listed out of order on purpose: sorted by method name the tools
        // are first_tool, beta, zeta, but sorted by tool name beta would come first.
        static const ToolKitClass k(
            "PlainKit", &ToolKit::root_class(), {},
            {
                tool()(echo_method("zeta")),
                tool("first_tool", {.description = "Custom."})(echo_method("alpha")),
                echo_method("middle"),  // not marked
                tool()(echo_method("beta")),
            });
        return k;
    }
};

// Overrides a marked method with an unmarked one: that tool is dropped for this class only.
class OverridingKit : public PlainKit {
public:
    const ToolKitClass& toolkit_class() const override { return klass(); }
    static const ToolKitClass& klass() {
        // Neither entry goes through tool(), so each hides the marked method of the same name in
        // PlainKit and only alpha's tool remains. The bare "beta" needs no function, as it never
        // becomes a tool.
        static const ToolKitClass k("OverridingKit", &PlainKit::klass(), {},
                                    {echo_method("zeta"), Method{.name = "beta"}});
        return k;
    }
};

// The settings arrive as variadic arguments because the preprocessor splits a braced list at its
// commas. The C++ parent is ToolKit even when Base is another kit, so settings are inherited
// through the table pointer and not through C++ inheritance.
#define DECLARE_KIT(Name, Base, ...)                                                               \
    class Name : public ToolKit {                                                                  \
    public:                                                                                        \
        const ToolKitClass& toolkit_class() const override { return klass(); }                     \
        static const ToolKitClass& klass() {                                                       \
            static const ToolKitClass k(#Name, &Base, __VA_ARGS__, {tool()(echo_method("ping"))}); \
            return k;                                                                              \
        }                                                                                          \
    }

DECLARE_KIT(NamedKit, ToolKit::root_class(), {.server_name = "notes"});
DECLARE_KIT(FullKit, ToolKit::root_class(), {.server_name = "srv", .display_name = "Nice Server"});
// Sets nothing, so both names come from FullKit's table.
DECLARE_KIT(FullChild, FullKit::klass(), {});
// An empty server name counts as not set, so "srv" is still inherited.
DECLARE_KIT(FullChildEmptyName, FullKit::klass(), {.server_name = ""});
DECLARE_KIT(OnlyDisplay, ToolKit::root_class(), {.display_name = "Shown"});
DECLARE_KIT(SafeKit, ToolKit::root_class(), {.thread_safe = true});
// Tries to switch the setting off again; the parent's true still wins.
DECLARE_KIT(SafeChild, SafeKit::klass(), {.thread_safe = false});

// Keeps the server's own order, which the registration tests compare.
std::vector<std::string> tool_names(const mcp::MCPServerHandle& handle) {
    std::vector<std::string> names;
    for (const auto& function : handle.server->tools())
        names.push_back(function.name);
    return names;
}

// The Context carries the kit instance, which is how the tool finds the object to run on. Errors
// thrown by the tool pass through to the caller.
Json call(const mcp::MCPServerHandle& handle, const std::string& tool_name, const Json& arguments) {
    mcp::Context ctx(handle.server->state_instance());
    return handle.server->call_tool(tool_name, arguments, ctx);
}

TEST(ToolKitNaming, ServerIdAndDisplayNameFollowTheClassSettings) {
    struct Case {
        std::shared_ptr<ToolKit> kit;
        std::string id_prefix;
        std::string display_name;
    };
    // The id starts with the server name, or the class name when there is none. The display name
    // falls back in the same way, so NamedKit shows "notes" while OnlyDisplay keeps its class name
    // in the id.
    const std::vector<Case> cases = {
        {std::make_shared<PlainKit>(), "PlainKit", "PlainKit"},
        {std::make_shared<NamedKit>(), "notes", "notes"},
        {std::make_shared<FullKit>(), "srv", "Nice Server"},
        {std::make_shared<FullChild>(), "srv", "Nice Server"},
        {std::make_shared<FullChildEmptyName>(), "srv", "Nice Server"},
        {std::make_shared<OnlyDisplay>(), "OnlyDisplay", "Shown"},
    };
    for (const auto& c : cases) {
        // A missing id and an empty one both ask for a generated id.
        for (const std::optional<std::string>& given :
             {std::optional<std::string>(), std::optional<std::string>("")}) {
            auto handle = c.kit->as_server(given);
            // The match covers the whole id: prefix, underscore and exactly six lower-case hex
            // digits, so neither a longer suffix nor capitals would pass.
            EXPECT_TRUE(
                std::regex_match(handle->server_id(), std::regex(c.id_prefix + "_[0-9a-f]{6}")))
                << handle->server_id();
            EXPECT_EQ(handle->display_name(), c.display_name);
        }
    }
    auto kit = std::make_shared<FullKit>();
    // An explicit id is used as given, without a suffix.
    EXPECT_EQ(kit->as_server("explicit-id")->server_id(), "explicit-id");
}

TEST(ToolKitNaming, ThreadSafeInheritsAndOneLockServesEveryHandle) {
    EXPECT_TRUE(SafeChild::klass()._thread_safe());
    EXPECT_FALSE(FullChild::klass()._thread_safe());

    auto safe = std::make_shared<SafeChild>();
    // The lock does not exist until the kit is first served.
    EXPECT_EQ(safe->_toolkit_lock(), nullptr);
    auto first = safe->as_server();
    auto lock = safe->_toolkit_lock();
    ASSERT_NE(lock, nullptr);
    auto second = safe->as_server();
    // Each call to as_server() makes a separate handle with its own id, but both lead to the same
    // kit. They must therefore share one lock, or calls through different handles could overlap.
    EXPECT_NE(first->server_id(), second->server_id());
    EXPECT_EQ(safe->_toolkit_lock(), lock);
    EXPECT_EQ(first->server->state_instance(), second->server->state_instance());

    auto plain = std::make_shared<PlainKit>();
    plain->as_server();
    // Without the setting, serving the kit creates no lock, so callers of _toolkit_lock() must
    // expect null.
    EXPECT_EQ(plain->_toolkit_lock(), nullptr);
}

TEST(ToolKitRegistration, AscendingMethodNamesInheritedIncludedOverridesDropped) {
    auto base = std::make_shared<PlainKit>();
    // Method-name order (alpha, beta, zeta), not tool-name order.
    EXPECT_THAT(tool_names(*base->as_server()), ElementsAre("first_tool", "beta", "zeta"));

    auto child = std::make_shared<OverridingKit>();
    // The overriding methods take zeta and beta away here, while the check above shows that
    // PlainKit itself still offers them.
    EXPECT_THAT(tool_names(*child->as_server()), ElementsAre("first_tool"));

    // The handle is kept in a variable because tools is a reference into its server and would
    // dangle once a temporary handle was gone.
    const auto handle = base->as_server();
    const auto& tools = handle->server->tools();
    // A description given to tool() wins over the method's doc text, which is used when none was
    // given.
    EXPECT_EQ(tools[0].description, "Custom.");
    EXPECT_EQ(tools[1].description, "Doc of beta.");
}

TEST(ToolKitRegistration, NeedsASharedInstance) {
    // An object on the stack has no shared owner that a server could hold on to, so as_server()
    // throws.
    PlainKit on_stack;
    EXPECT_THROW(on_stack.as_server(), support::RuntimeError);
}

TEST(ToolFunction, ParametersDropSelfAndEndWithKeywordOnlyCtx) {
    const Json path_schema = {{"type", "string"}};
    struct Case {
        std::string label;
        std::vector<Parameter> declared;
        std::vector<std::string> offered;  // tool parameter names in order
        bool user_has_ctx;
    };
    // "self" is dropped by name, not by position: "this_one" stands first and stays. A declared
    // ctx moves to the end wherever it stood, and user_has_ctx remembers whether the method asked
    // for it.
    const std::vector<Case> cases = {
        {"self, path, ctx",
         {{.name = "self"}, {.name = "path", .annotation = path_schema}, {.name = "ctx"}},
         {"path", "ctx"},
         true},
        {"self, items", {{.name = "self"}, {.name = "items"}}, {"items", "ctx"}, false},
        {"ctx first with a default",
         {{.name = "self"}, {.name = "ctx", .default_value = Json(nullptr)}, {.name = "path"}},
         {"path", "ctx"},
         true},
        {"first parameter not self",
         {{.name = "this_one"}, {.name = "path"}},
         {"this_one", "path", "ctx"},
         false},
    };
    for (const auto& c : cases) {
        const ToolFunction function = _make_tool_func(echo_method("m", c.declared), ToolInfo{});
        std::vector<std::string> offered;
        for (const auto& parameter : function.parameters)
            offered.push_back(parameter.name);
        EXPECT_EQ(offered, c.offered) << c.label;
        EXPECT_EQ(function.user_has_ctx, c.user_has_ctx) << c.label;
        // The closing ctx has the same form whether it was declared or added. In the third case
        // its null default is dropped, which makes it required.
        const Parameter& ctx = function.parameters.back();
        EXPECT_EQ(ctx.kind, ParamKind::KEYWORD_ONLY) << c.label;
        EXPECT_FALSE(ctx.default_value.has_value()) << c.label;
        EXPECT_EQ(ctx.annotation, Json("Context")) << c.label;
    }
}

TEST(ToolFunction, NameDescriptionAnnotationsAndToolInfo) {
    Method method = echo_method("read", {{.name = "self"},
                                         {.name = "path", .annotation = {{"type", "string"}}},
                                         {.name = "limit", .default_value = Json(10)}});

    // Empty texts count as not given, so the name and description come from the method itself.
    const ToolFunction plain = _make_tool_func(method, ToolInfo{.name = "", .description = ""});
    EXPECT_EQ(plain.name, "read");
    EXPECT_EQ(plain.qualname, "read");
    EXPECT_EQ(plain.doc, "Doc of read.");
    // Only annotated parameters; ctx last; no "return" without a return annotation.
    EXPECT_EQ(plain.annotations.dump(), R"({"path":{"type":"string"},"ctx":"Context"})");
    EXPECT_EQ(plain._mcp_tool_info.dump(),
              R"({"name":"read","title":null,"description":"Doc of read.","annotations":null,)"
              R"("structured_output":null})");
    // ctx is left out of the schema, since the server supplies it and the client does not. "limit"
    // has a default and so is not required; without an annotation, that default is all its entry
    // holds.
    EXPECT_EQ(plain.input_schema().dump(),
              R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"default":10}},)"
              R"("required":["path"]})");

    method.return_annotation = {{"type", "string"}};
    // With neither a doc text nor a description, both the function's doc and the description in
    // the tool info stay empty.
    method.doc = std::nullopt;
    const ToolFunction named = _make_tool_func(method, ToolInfo{.name = "read_file",
                                                                .title = "Reader",
                                                                .annotations = {{"ro", true}},
                                                                .structured_output = false});
    EXPECT_EQ(named.name, "read_file");
    EXPECT_EQ(named.doc, std::nullopt);
    // The return annotation is added after ctx, so it is the last entry.
    EXPECT_EQ(named.annotations.back(), (Json{{"type", "string"}}));
    EXPECT_EQ(std::prev(named.annotations.end()).key(), "return");
    EXPECT_EQ(
        named._mcp_tool_info.dump(),
        R"({"name":"read_file","title":"Reader","description":null,"annotations":{"ro":true},)"
        R"("structured_output":false})");
}

TEST(ToolFunction, RefusesAParameterListThatCannotTakeCtx) {
    // ctx has to go last as a keyword-only parameter, but nothing may follow a catch-all keyword
    // parameter, so no valid order exists.
    Method method =
        echo_method("m", {{.name = "self"}, {.name = "kw", .kind = ParamKind::VAR_KEYWORD}});
    // Caught by hand instead of with EXPECT_THROW, so that the exact message can be compared.
    try {
        _make_tool_func(method, ToolInfo{});
        FAIL() << "a catch-all keyword parameter cannot be a tool";
    } catch (const support::ValueError& error) {
        EXPECT_EQ(
            error.message(),
            "wrong parameter order: variadic keyword parameter before keyword-only parameter");
    }
}

TEST(ToolFunction, CallsFindTheInstanceAndPassCtxOnlyWhenAsked) {
    class CtxKit : public ToolKit {
    public:
        // Comes back in each answer and so proves that the call reached this very object.
        std::string label = "kit-42";
        const ToolKitClass& toolkit_class() const override { return klass(); }
        static const ToolKitClass& klass() {
            static const ToolKitClass k(
                "CtxKit", &ToolKit::root_class(), {},
                {tool()(Method{
                     .name = "with_ctx",
                     .parameters = {{.name = "self"}, {.name = "path"}, {.name = "ctx"}},
                     .plain =
                         handler<CtxKit>([](CtxKit& kit, const Json& kwargs, mcp::Context* ctx) {
                             return Json{
                                 {"label", kit.label}, {"kwargs", kwargs}, {"ctx", ctx != nullptr}};
                         }),
                 }),
                 tool()(Method{
                     .name = "without_ctx",
                     .parameters = {{.name = "self"}, {.name = "items"}},
                     .coroutine = coroutine_handler<CtxKit>(
                         [](CtxKit& kit, const Json& kwargs, mcp::Context* ctx) {
                             // The answer is built before the task starts and then copied into it,
                             // so the task holds no reference to the kit or the arguments.
                             Json answer = {
                                 {"label", kit.label}, {"kwargs", kwargs}, {"ctx", ctx != nullptr}};
                             return std::async(std::launch::async, [answer] { return answer; });
                         }),
                 })});
            return k;
        }
    };
    auto kit = std::make_shared<CtxKit>();
    auto handle = kit->as_server();
    // The caller passes no ctx among the arguments. The method that declares it gets a non-null
    // pointer, the other gets null, and kwargs holds just what was sent.
    EXPECT_EQ(call(*handle, "with_ctx", {{"path", "a.md"}}),
              (Json{{"label", "kit-42"}, {"kwargs", {{"path", "a.md"}}}, {"ctx", true}}));
    EXPECT_EQ(call(*handle, "without_ctx", {{"items", {1, 2}}}),
              (Json{{"label", "kit-42"}, {"kwargs", {{"items", {1, 2}}}}, {"ctx", false}}));

    // Calls the function directly, without a server. Without a Context it cannot find its kit and
    // throws KeyError; with one, the arguments must still be an object, so an array throws
    // TypeError.
    const ToolFunction function = _make_tool_func(*CtxKit::klass().lookup("with_ctx"), ToolInfo{});
    EXPECT_THROW(function(Json{{"path", "a"}}, nullptr), support::KeyError);
    mcp::Context ctx(handle->server->state_instance());
    EXPECT_THROW(function(Json::array({"a"}), &ctx), support::TypeError);
}

// A kit whose coroutine tool records how many calls run at once and waits until released.
class GateKit : public ToolKit {
public:
    // Guards the fields below, which tool threads and the test thread share.
    std::mutex mutex;
    std::condition_variable changed;
    int active = 0;
    // The highest value active has reached; 1 at the end means that no two calls were ever inside
    // together.
    int max_active = 0;
    // Never goes down, unlike active, so a test can tell that a call has arrived even after it has
    // left.
    int entered = 0;
    bool released = false;
    std::vector<std::string> events;

    // Returns false after 20 seconds, so a broken test fails instead of hanging. The condition
    // runs with the mutex held and must not lock it again.
    bool wait_for(const std::function<bool()>& ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), ready);
    }

    Json enter_and_wait(const Json& kwargs) {
        const std::string who = kwargs.value("who", "?");
        std::unique_lock lock(mutex);
        ++active;
        ++entered;
        max_active = std::max(max_active, active);
        events.push_back("enter " + who);
        // Wakes both a test waiting for this call to arrive and an earlier call waiting for
        // company. The wait below gives up the mutex, which lets a second call get in at all.
        changed.notify_all();
        // Proceeds when released, or as soon as a second call runs beside it.
        changed.wait_for(lock, std::chrono::seconds(20),
                         [&] { return released || max_active > 1; });
        // The failing path also lowers active before it throws, so the count stays right for later
        // calls.
        if (kwargs.value("fail", false)) {
            --active;
            events.push_back("fail " + who);
            changed.notify_all();
            throw support::ValueError("tool failed");
        }
        --active;
        events.push_back("exit " + who);
        changed.notify_all();
        return who;
    }

    // Shared by both gate kits, so their thread_safe setting is the one difference between their
    // tables.
    static std::vector<Method> methods() {
        return {tool()(Method{
            .name = "gate",
            .parameters = {{.name = "self"}, {.name = "who"}},
            .coroutine =
                coroutine_handler<GateKit>([](GateKit& kit, const Json& kwargs, mcp::Context*) {
                    // The arguments are copied because the task may outlive the reference it was
                    // given. The kit is captured by reference and must stay alive until the task
                    // ends.
                    return std::async(std::launch::async,
                                      [&kit, kwargs] { return kit.enter_and_wait(kwargs); });
                }),
        })};
    }
};

class SafeGateKit : public GateKit {
public:
    const ToolKitClass& toolkit_class() const override { return klass(); }
    static const ToolKitClass& klass() {
        // The table's base is the root class because GateKit has no table of its own; it lends its
        // fields and functions through C++ inheritance.
        static const ToolKitClass k("SafeGateKit", &ToolKit::root_class(), {.thread_safe = true},
                                    methods());
        return k;
    }
};

class OpenGateKit : public GateKit {
public:
    const ToolKitClass& toolkit_class() const override { return klass(); }
    static const ToolKitClass& klass() {
        static const ToolKitClass k("OpenGateKit", &ToolKit::root_class(), {}, methods());
        return k;
    }
};

TEST(ThreadSafeToolKit, OverlappingCallsRunOneAtATimeAcrossHandles) {
    auto kit = std::make_shared<SafeGateKit>();
    auto first_handle = kit->as_server();
    auto second_handle = kit->as_server();
    auto other = std::make_shared<OpenGateKit>();
    auto other_handle = other->as_server();

    std::thread first([&] { call(*first_handle, "gate", {{"who", "1"}}); });
    // Once the first call is inside the tool, it holds the kit's lock and stays there until
    // released.
    ASSERT_TRUE(kit->wait_for([&] { return kit->entered == 1; }));
    std::atomic<bool> second_started = false;
    std::thread second([&] {
        second_started = true;
        call(*second_handle, "gate", {{"who", "2"}});
    });
    // The flag shows that the second thread is running, not that it has reached the lock. An
    // overlap that comes later is still caught by max_active and the event list below.
    while (!second_started)
        std::this_thread::yield();

    // Other kits are not held up while the first call holds this kit's lock.
    {
        // Released in advance, or the lone call on this kit would sit out its 20 second wait.
        std::lock_guard lock(other->mutex);
        other->released = true;
    }
    EXPECT_EQ(call(*other_handle, "gate", {{"who", "other"}}), "other");
    // The first call is still waiting inside the tool, so the lock must be taken.
    EXPECT_FALSE(kit->_toolkit_lock()->try_lock());
    {
        std::lock_guard lock(kit->mutex);
        EXPECT_EQ(kit->entered, 1);
        // Stays true, so the second call passes straight through once it gets the lock.
        kit->released = true;
        kit->changed.notify_all();
    }
    first.join();
    second.join();
    EXPECT_EQ(kit->max_active, 1);
    // "enter 2" after "exit 1" shows that the lock covers the whole run of the task, not just its
    // start.
    EXPECT_THAT(kit->events, ElementsAre("enter 1", "exit 1", "enter 2", "exit 2"));
}

TEST(ThreadSafeToolKit, WithoutTheSettingCallsOverlap) {
    auto kit = std::make_shared<OpenGateKit>();
    auto handle = kit->as_server();
    // Each call waits until the other runs beside it: only possible without a lock.
    std::thread first([&] { call(*handle, "gate", {{"who", "1"}}); });
    // Nobody sets released here. The second call to enter raises max_active to 2 and wakes the
    // first; with a lock each would wait alone until its timeout and the maximum would stay 1.
    std::thread second([&] { call(*handle, "gate", {{"who", "2"}}); });
    first.join();
    second.join();
    EXPECT_EQ(kit->max_active, 2);
}

TEST(ThreadSafeToolKit, AnErrorReleasesTheLock) {
    auto kit = std::make_shared<SafeGateKit>();
    // No other thread uses the kit yet, so this needs no lock. It lets both calls below run
    // without waiting.
    kit->released = true;
    auto handle = kit->as_server();
    EXPECT_THROW(call(*handle, "gate", {{"who", "1"}, {"fail", true}}), support::ValueError);
    auto lock = kit->_toolkit_lock();
    // Must stop the test on failure, since unlocking a mutex that was not acquired is undefined.
    ASSERT_TRUE(lock->try_lock());
    // Given back before the next call, which needs the same lock and would otherwise block.
    lock->unlock();
    EXPECT_EQ(call(*handle, "gate", {{"who", "2"}}), "2");
}

}  // namespace
}  // namespace quillmere::tern::toolkit
