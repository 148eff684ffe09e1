// open_session_window against the real shell under Xvfb, with the session
// pages served on 127.0.0.1 by a web server on the test's own main loop.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>

#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/session.hpp"
#include "desktop/shell/app.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/desktop/gui_env.hpp"
#include "tests/desktop/shell_harness.hpp"

namespace vorn::desktop {
namespace {

// The session group on its own table, as the program's table registers it.
const CommandTable& session_commands() {
  // A function-local static is built once, on the first call, and C++ makes that safe even when
  // two threads arrive together. The reuse test dispatches through the same table from a second
  // thread.
  static const CommandTable table = [] {
    CommandTable t;
    register_session_commands(t);
    return t;
  }();
  return table;
}

using vorn::testing::GuiTest;
using vorn::testing::pump_until;
using vorn::testing::run_js;
using vorn::testing::wait_loaded;

// Pages by path, served from the default main context (which the tests pump).
class LoopbackPages {
 public:
  LoopbackPages() : server_(soup_server_new(nullptr, nullptr)) {
    // A null path makes serve the handler for whatever path is requested. The server keeps `this`
    // as user data, so the object must stay at one address, hence the deleted copies.
    soup_server_add_handler(server_, nullptr, &LoopbackPages::serve, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1: " << (error != nullptr ? error->message : "");
      if (error != nullptr) g_error_free(error);
      return;
    }
    // The chosen port is known only after listening, so it is read back from the server's own URI.
    // The caller owns both the list and the URIs in it, which is why both are freed.
    GSList* uris = soup_server_get_uris(server_);
    if (uris != nullptr) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~LoopbackPages() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  LoopbackPages(const LoopbackPages&) = delete;
  LoopbackPages& operator=(const LoopbackPages&) = delete;

  void page(std::string path, std::string body) { pages_[std::move(path)] = std::move(body); }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  static void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
    const auto& pages = static_cast<LoopbackPages*>(self)->pages_;
    // The map's std::less<> lets find compare the C string directly, without building a
    // std::string for the lookup.
    auto found = pages.find(path);
    if (found == pages.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    soup_server_message_set_status(msg, 200, nullptr);
    // SOUP_MEMORY_COPY gives the message its own bytes, so a later page() call may replace the
    // body while a response is still being sent.
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, found->second.data(),
                                     found->second.size());
  }

  SoupServer* server_;
  int port_ = 0;
  std::map<std::string, std::string, std::less<>> pages_;
};

// The title doubles as the body, and tests read document.title to tell which page is showing. It
// goes in unescaped, so it must be plain text without markup.
std::string page(std::string_view title) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title></head><body>" + std::string(title) + "</body></html>";
}

class SessionWindow : public GuiTest {
 protected:
  void SetUp() override {
    // The pages are registered before the shell exists, so there is something to serve from the
    // first navigation on. The environment comes last because it is taken from the app that
    // build() creates.
    for (const char* name : {"one", "two", "three"}) server_.page(std::string("/") + name, page(name));
    h_.build();
    env_ = CommandEnv::from_shell(h_.app().handle());
  }
  // Dispatches on the main thread, as the bridge does.
  testing::Reply open(const std::string& url) {
    // The optional tells "not answered yet" from a rejection, and the pump loop below waits on it.
    std::optional<testing::Reply> reply;
    shell::Responder responder([&](bool ok, std::string text) { reply = testing::Reply{ok, std::move(text)}; });
    std::string args;
    json::Writer w(args);
    w.begin_object().key("url").string(url).end_object();
    EXPECT_TRUE(session_commands().dispatch(env_, "open_session_window", Payload::parse(args), responder));
    EXPECT_TRUE(pump_until([&] { return reply.has_value(); }));
    // If the wait runs out, the caller gets a rejection that none of the tests expect, so its
    // comparison fails instead of an empty optional being read.
    return reply.value_or(testing::Reply{false, "no answer"});
  }
  bool refused_navigation(std::string_view uri) {
    auto all = h_.refused_navigations();
    return std::count(all.begin(), all.end(), std::pair<std::string, std::string>("zeb-session", std::string(uri))) > 0;
  }
  // Label, URI and the 403 status must all match in one entry, so a refusal recorded for another
  // window or target does not count.
  bool refused_request(std::string_view uri) {
    auto all = h_.refused_requests();
    return std::any_of(all.begin(), all.end(),
                       [&](const auto& r) { return r.label == "zeb-session" && r.uri == uri && r.status == 403; });
  }
  // Both conditions are needed: the URL can change while the page is still loading, and a script
  // run then could meet an unfinished document.
  bool shows(shell::Window* w, const std::string& url) {
    return pump_until([&] { return w->url() == url && !webkit_web_view_is_loading(w->web_view()); });
  }

  // Members are destroyed in reverse order, so the shell and its windows go before the server they
  // load from.
  LoopbackPages server_;
  vorn::testing::ShellHarness h_;
  CommandEnv env_;
};

TEST_F(SessionWindow, OpensTheLoopbackPageInAWindowOfItsOwn) {
  EXPECT_EQ(open(server_.url("/one")), testing::ok("null"));
  shell::Window* w = h_.app().find_window(kSessionWindowLabel);
  ASSERT_NE(w, nullptr);
  // An ASSERT, since the scripts below mean nothing unless page one has finished loading.
  ASSERT_TRUE(shows(w, server_.url("/one")));
  EXPECT_TRUE(w->is_visible());
  EXPECT_FALSE(w->has_bridge());
  EXPECT_EQ(w->title(), "ZEB 会话");
  EXPECT_EQ(w->inner_size(), (shell::Size{1280, 860}));
  EXPECT_EQ(run_js(w->web_view(), "return document.title;"), "\"one\"");
  // WebKitGTK registers custom URI schemes per web context, so a context separate from the main
  // view's keeps the session pages apart from what is set up there.
  EXPECT_NE(webkit_web_view_get_context(w->web_view()), webkit_web_view_get_context(h_.view("main")));

  // No bridge: nothing of the app's page world, no message handler to post to.
  EXPECT_EQ(run_js(w->web_view(), "return [typeof window.__ORLIX__, typeof window.__ORLIX_DISPATCH__, "
                                   "typeof (window.webkit && window.webkit.messageHandlers && "
                                   "window.webkit.messageHandlers.orlix)];"),
            R"(["undefined","undefined","undefined"])");

  // Neither the app's pages nor the asset scheme answer it.
  const std::string app_page = "orlix-app://localhost/index.html";
  const std::string asset = "orlix-asset://localhost/%2Fetc%2Fhostname";
  for (const std::string& target : {app_page, asset}) {
    SCOPED_TRACE(target);
    // The script catches its own rejection and returns a word, so a refused fetch arrives as a
    // normal result instead of a script error.
    EXPECT_EQ(run_js(w->web_view(), "try { const r = await fetch('" + target + "'); return r.status; } "
                                    "catch (e) { return 'failed'; }"),
              "\"failed\"");
    // An image is tried as well because it loads across origins without CORS. A fetch could fail
    // on CORS alone, but an image would still show that the content had been delivered.
    EXPECT_EQ(run_js(w->web_view(), "return await new Promise((done) => { const i = new Image(); "
                                    "i.onload = () => done('loaded'); i.onerror = () => done('error'); i.src = '" +
                                        target + "'; });"),
              "\"error\"");
    // The log shows that the shell itself refused the target, not merely that the load failed.
    EXPECT_TRUE(pump_until([&] { return refused_request(target); }));
  }

  // It goes where its pages lead, but never to the app.
  ASSERT_EQ(run_js(w->web_view(), "location.href = '" + app_page + "'; return 1;"), "1");
  EXPECT_TRUE(pump_until([&] { return refused_navigation(app_page); }));
  // Schemes are the same in any letter case.
  const std::size_t refused_before = h_.refused_navigations().size();
  w->navigate("ORLIX-Asset://localhost/%2Fetc%2Fhostname");
  EXPECT_TRUE(pump_until([&] { return h_.refused_navigations().size() > refused_before; }));
  EXPECT_EQ(run_js(w->web_view(), "return document.title;"), "\"one\"");
  ASSERT_EQ(run_js(w->web_view(), "location.href = '" + server_.url("/three") + "'; return 1;"), "1");
  EXPECT_TRUE(shows(w, server_.url("/three")));
  EXPECT_EQ(run_js(w->web_view(), "return typeof window.__ORLIX__;"), "\"undefined\"");
}

TEST_F(SessionWindow, TheSecondCallReusesTheWindow) {
  ASSERT_EQ(open(server_.url("/one")), testing::ok("null"));
  shell::Window* w = h_.app().find_window(kSessionWindowLabel);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(shows(w, server_.url("/one")));
  // Hidden and minimized are separate states, so the second call has to undo both.
  w->hide();
  gtk_window_iconify(w->gtk_window());

  EXPECT_EQ(open(server_.url("/two")), testing::ok("null"));
  EXPECT_EQ(h_.app().find_window(kSessionWindowLabel), w);
  // The count covers all of the app's windows, so a second session window would make it four.
  EXPECT_EQ(h_.app().windows().size(), 3u);
  EXPECT_TRUE(shows(w, server_.url("/two")));
  EXPECT_TRUE(w->is_visible());
  EXPECT_TRUE(pump_until([&] { return !w->is_minimized(); }));

  // From another thread the work is carried out on the main thread.
  testing::Replies replies;
  // The lambda holds references to this test's locals, so the thread must be joined before they go
  // out of scope. Only the responder is captured by copy.
  std::thread caller([&, responder = replies.responder()] {
    std::string args = R"({"url":")" + server_.url("/three") + R"("})";
    session_commands().dispatch(env_, "open_session_window", Payload::parse(args), responder);
  });
  // The answer is delivered on the main thread, which the loop here drives.
  EXPECT_TRUE(pump_until([&] { return replies.tags(0).size() == 1; }));
  // Joined after pumping, because the main loop has to keep running while the other thread may
  // depend on it.
  caller.join();
  EXPECT_EQ(replies.wait(1).at(0), testing::ok("null"));
  EXPECT_TRUE(shows(w, server_.url("/three")));

  // A refused address leaves the window as it is.
  EXPECT_EQ(open("javascript:alert(1)"), testing::rejected("只能打开 http/https 链接"));
  EXPECT_EQ(w->url(), server_.url("/three"));

  // Closed by the user, the next call builds it again.
  gtk_window_close(w->gtk_window());
  // Closing is carried out through the main loop. From here on `w` must not be used, as its window
  // is no longer registered.
  ASSERT_TRUE(pump_until([&] { return h_.app().find_window(kSessionWindowLabel) == nullptr; }));
  EXPECT_EQ(open(server_.url("/one")), testing::ok("null"));
  // The new pointer is not compared with the old one: a fresh window could be allocated at the
  // same address.
  shell::Window* again = h_.app().find_window(kSessionWindowLabel);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(shows(again, server_.url("/one")));
}

}  // namespace
}  // namespace vorn::desktop
