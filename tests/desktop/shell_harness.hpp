// Builds a shell with test pages and records what it refuses.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/config.hpp"
#include "desktop/shell/app.hpp"
#include "tests/desktop/gui_env.hpp"

namespace vorn::testing {

// index.html loads /test.js (which records events) and carries one inline
// script, which the content security policy must block.
inline shell::AssetTable test_assets() {
  shell::AssetTable t;
  t.add("/index.html",
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>test</title>"
        "<link rel=\"stylesheet\" href=\"/test.css\"><script src=\"/test.js\"></script></head>"
        "<body><p id=\"p\">test page</p><script>window.__inline = true;</script></body></html>");
  // Runs from the head, before the inline script in the body, so __inline stays false when that
  // script is blocked and turns true if it ran. The listener is added only when __ORLIX__ exists,
  // so the script also loads without it.
  t.add("/test.js",
        "window.__inline = false;\n"
        "window.__log = [];\n"
        "if (window.__ORLIX__) window.__ORLIX__.listen('test://seq', (e) => window.__log.push(e.payload));\n");
  t.add("/test.css", "body { background: #fff; }");
  return t;
}

// Owns the app under test and the lists of what it refused. build() must come before app() and
// view(), which use app_ unchecked. The callbacks hold this, so the harness must stay where it was
// built.
class ShellHarness {
 public:
  struct RefusedRequest {
    std::string label;
    std::string uri;
    int status;
  };

  // Builds the shell (configured windows included) and waits for both app
  // windows to finish loading.
  void build(shell::AssetTable assets = test_assets(),
             const std::function<void(shell::Builder&)>& configure = {}, shell::ShellOptions options = {}) {
    // Replaces a callback given in options. The views are copied into strings, so the record does
    // not depend on how long the arguments live.
    options.on_refused_navigation = [this](std::string_view label, std::string_view uri) {
      std::lock_guard lock(mutex_);
      navigations_.emplace_back(std::string(label), std::string(uri));
    };
    options.on_refused_request = [this](std::string_view label, std::string_view uri, int status) {
      std::lock_guard lock(mutex_);
      requests_.push_back({std::string(label), std::string(uri), status});
    };
    if (!options.data_dir) options.data_dir = GuiEnvironment::get().root() / "webdata";
    shell::Builder builder(std::move(options));
    // Runs before the app is built, so hooks and plug-ins are in place from the start.
    if (configure) configure(builder);
    auto app = builder.build(desktop::build_app_context(std::move(assets)));
    ASSERT_TRUE(app.has_value()) << app.error().message;
    app_ = std::move(*app);
    for (const char* label : {"main", "capture"}) {
      ASSERT_TRUE(wait_loaded(view(label))) << label << " did not load";
    }
  }

  shell::App& app() { return *app_; }
  WebKitWebView* view(std::string_view label) {
    shell::Window* w = app_->find_window(label);
    return w != nullptr ? w->web_view() : nullptr;
  }
  std::vector<std::pair<std::string, std::string>> refused_navigations() {
    // Returns a copy made under the lock, so the caller can walk it while callbacks add entries.
    std::lock_guard lock(mutex_);
    return navigations_;
  }
  std::vector<RefusedRequest> refused_requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Ends the app but keeps the records readable.
  void reset() { app_.reset(); }

 private:
  // Guards both lists below.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> navigations_;
  std::vector<RefusedRequest> requests_;
  std::unique_ptr<shell::App> app_;  // last: destroyed before the records it reports to
};

}  // namespace vorn::testing
