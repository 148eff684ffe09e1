#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/app.hpp"
#include "desktop/shell/ipc.hpp"
#include "platform/json.hpp"
#include "tests/desktop/gui_env.hpp"
#include "tests/desktop/shell_harness.hpp"

namespace vorn::shell {
namespace {

using vorn::testing::GuiTest;
using vorn::testing::pump_until;
using vorn::testing::run_js;
using vorn::testing::ShellHarness;

// Calls invoke in the page and reports {ok, value} or {ok:false, error, type}.
std::string invoke_js(std::string_view cmd, std::string_view args_js) {
  // The command is written as a JSON string, which quotes it for JavaScript. The arguments are
  // pasted in as they are, so a caller can pass an expression such as undefined. The type in the
  // result tells a bare string from an Error object.
  return "try { const v = await window.__ORLIX__.invoke(" + json::write(json::Value::string(std::string(cmd))) +
         ", " + std::string(args_js) +
         "); return {ok: true, value: v}; } catch (e) { return {ok: false, error: e, type: typeof e}; }";
}

class Ipc : public GuiTest {
 protected:
  ShellHarness h;
  std::vector<std::thread> workers;
  void TearDown() override {
    // Destroying a thread that was not joined ends the process, so threads started by handlers are
    // collected and joined here.
    for (auto& t : workers) t.join();
  }
};

TEST_F(Ipc, InvokeResolvesWithTheValueAndRejectsWithTheBareText) {
  std::vector<Invocation> calls;
  h.build(vorn::testing::test_assets(), [&](Builder& b) {
    // The handler is called long after build() returns and captures by reference, so the list it
    // fills is declared outside the callback.
    b.command_handler([&](App&, const Invocation& call, Responder r) {
      calls.push_back(call);
      if (call.command == "echo") return r.resolve(call.args_json);
      if (call.command == "fail") return r.reject("项目不存在: /x \"quoted\"");
      if (call.command == "later") {
        // Answered from another thread, after the handler returned.
        workers.emplace_back([r] { r.resolve(R"({"from":"worker"})"); });
        return;
      }
      if (call.command == "drop") return;  // the Responder goes out of scope unanswered
      // The first answer settles the call; the other two have no effect, and the page gets 1.
      if (call.command == "twice") {
        r.resolve("1");
        r.resolve("2");
        r.reject("3");
        return;
      }
      r.reject("unknown command");
    });
  });
  WebKitWebView* main = h.view("main");

  EXPECT_EQ(run_js(main, invoke_js("echo", R"({projectId: "p1", n: [1, 2.5, null], s: "王"})")),
            R"({"ok":true,"value":{"projectId":"p1","n":[1,2.5,null],"s":"王"}})");
  // Missing arguments reach the handler as an empty object.
  EXPECT_EQ(run_js(main, invoke_js("echo", "undefined")), R"({"ok":true,"value":{}})");
  EXPECT_EQ(run_js(main, invoke_js("fail", "{}")),
            R"({"ok":false,"error":"项目不存在: /x \"quoted\"","type":"string"})");
  EXPECT_EQ(run_js(main, invoke_js("later", "{}")), R"({"ok":true,"value":{"from":"worker"}})");
  // When the last copy of a Responder goes away unanswered, the call is rejected with a fixed
  // text, so the page doesn't wait for ever.
  EXPECT_EQ(run_js(main, invoke_js("drop", "{}")),
            R"({"ok":false,"error":")" + std::string(kUnansweredText) + R"(","type":"string"})");
  EXPECT_EQ(run_js(main, invoke_js("twice", "{}")), R"({"ok":true,"value":1})");

  // The capture window calls the same handler under its own label.
  EXPECT_EQ(run_js(h.view("capture"), invoke_js("echo", "{a: 1}")), R"({"ok":true,"value":{"a":1}})");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().window, "main");
  EXPECT_EQ(calls.back().window, "capture");
}

TEST_F(Ipc, WithoutAHandlerACommandIsNotFound) {
  h.build();
  EXPECT_EQ(run_js(h.view("main"), invoke_js("reading_list", "{}")),
            R"({"ok":false,"error":"command reading_list not found","type":"string"})");
}

TEST_F(Ipc, ManyConcurrentCallsEachGetTheirOwnAnswer) {
  h.build(vorn::testing::test_assets(), [&](Builder& b) {
    // The thread takes its own copy of the arguments, since the call is only a reference here.
    // Answers may come back in any order.
    b.command_handler([&](App&, const Invocation& call, Responder r) {
      // Answer in reverse order of arrival, from worker threads.
      workers.emplace_back([r, args = call.args_json] { r.resolve(args); });
    });
  });
  // Each of the 40 calls carries its index and must get that index back, so an answer given to the
  // wrong promise is noticed.
  auto got = run_js(h.view("main"),
                    "const ps = []; for (let i = 0; i < 40; i++) ps.push(window.__ORLIX__.invoke('id', {i}));"
                    "const all = await Promise.all(ps); return all.every((v, i) => v.i === i);");
  EXPECT_EQ(got, "true");
}

TEST_F(Ipc, HideWindowHidesTheCallingWindow) {
  h.build();
  Window* capture = h.app().find_window("capture");
  // Shown first, or the check that it is hidden would prove nothing.
  capture->show();
  ASSERT_TRUE(capture->is_visible());
  // The script names no window; the shell knows which one called, and the main window stays
  // visible.
  EXPECT_EQ(run_js(h.view("capture"), "return await window.__ORLIX__.hideWindow();"), "null");
  EXPECT_FALSE(capture->is_visible());
  EXPECT_TRUE(h.app().find_window("main")->is_visible());
}

TEST_F(Ipc, ConvertFileSrcBuildsAssetUrls) {
  h.build();
  EXPECT_EQ(run_js(h.view("main"), "return window.__ORLIX__.convertFileSrc('/home/王/a b.png');"),
            "\"orlix-asset://localhost/%2Fhome%2F%E7%8E%8B%2Fa%20b.png\"");
}

TEST_F(Ipc, EventsFromThreeThreadsReachBothWindowsInPerThreadOrder) {
  h.build();
  constexpr int kPerThread = 60;
  AppHandle handle = h.app().handle();
  for (int t = 0; t < 3; ++t) {
    // Each thread holds its own copy of the handle and mixes in an event that the page doesn't
    // log, so the log must hold 3 * 60 = 180 entries.
    workers.emplace_back([handle, t] {
      for (int i = 0; i < kPerThread; ++i) {
        handle.emit("test://seq", R"({"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}");
        handle.emit("test://other", "\"ignored\"");
      }
    });
  }
  // The main thread is blocked here and runs no loop, so emit must return without waiting for it.
  for (auto& t : workers) t.join();
  // TearDown would otherwise join these threads a second time, which throws.
  workers.clear();
  for (const char* label : {"main", "capture"}) {
    SCOPED_TRACE(label);
    WebKitWebView* view = h.view(label);
    std::string log;
    ASSERT_TRUE(pump_until([&] {
      auto n = run_js(view, "return window.__log.length;");
      return n && *n == std::to_string(3 * kPerThread);
    }));
    auto text = run_js(view, "return window.__log;");
    ASSERT_TRUE(text.has_value());
    auto doc = json::parse(*text);
    ASSERT_TRUE(doc.has_value());
    // Holds the next index expected from each thread, starting at 0. After 0 and 1 from thread 2
    // it is 2 there, so a lost, doubled or swapped event fails. Order between threads is left
    // open.
    std::map<std::int64_t, std::int64_t> next;
    for (const json::Value& e : *doc->as_array()) {
      std::int64_t t = *e.find("t")->as_i64();
      std::int64_t i = *e.find("i")->as_i64();
      EXPECT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
    }
    EXPECT_EQ(next.size(), 3u);
  }
}

TEST_F(Ipc, EventPayloadsCannotRunAsCode) {
  h.build();
  // A payload that would close the call and run code if it were pasted in.
  h.app().emit("test://seq", R"("x"); window.__pwned = true; (")");
  h.app().emit("test://seq", R"({"s":"</script>\u2028'"})");
  // One entry after two events shows that only the second arrived.
  ASSERT_TRUE(pump_until([&] { return run_js(h.view("main"), "return window.__log.length;") == "1"; }));
  EXPECT_EQ(run_js(h.view("main"), "return [window.__pwned === undefined, window.__log[0].s];"),
            "[true,\"</script>\u2028'\"]");
}

TEST_F(Ipc, HandlesStayUsableAfterTheShellIsGone) {
  h.build();
  AppHandle handle = h.app().handle();
  // From here the handle refers to a shell that is gone; both calls below must return without
  // effect.
  h.reset();
  handle.emit("test://seq", "1");
  bool ran = false;
  // The callback refers to a local, so the loop is drained while that local still exists.
  handle.run_on_main([&](App&) { ran = true; });
  // Both are dropped: pump the loop until it has nothing left to do.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

TEST_F(Ipc, ManagedStateIsFoundByTypeAndFixedOnceBuilt) {
  struct Counter {
    // Atomic because another thread adds to it. That also makes the type impossible to copy.
    std::atomic<int> n{0};
  };
  struct Name {
    std::string value;
  };
  Builder* seen = nullptr;
  h.build(vorn::testing::test_assets(), [&](Builder& b) {
    seen = &b;
    EXPECT_TRUE(b.emplace_state<Counter>());
    EXPECT_TRUE(b.manage(std::make_shared<Name>(Name{"orlix"})));
    // A type can be registered once: the second Name is refused and the first stays.
    EXPECT_FALSE(b.manage(std::make_shared<Name>(Name{"second"})));
  });
  EXPECT_EQ(h.app().state<Name>()->value, "orlix");
  // A type that was not registered gives null.
  EXPECT_EQ(h.app().state<std::string>(), nullptr);
  AppHandle handle = h.app().handle();
  // The handle reaches the same object as the app, so adding 5 here is seen below.
  std::thread t([handle] { handle.state<Counter>()->n += 5; });
  t.join();
  EXPECT_EQ(h.app().state<Counter>()->n.load(), 5);
}

}  // namespace
}  // namespace vorn::shell
