// The application's exit while reading work runs in the background: each
// quit runs in a child process of its own (this test program run again with
// a filter), which ends the way the application does once its event loop has
// ended (stop_background_work) and then returns from main, so every static of
// the libraries is torn down behind it. The pages and the sync server are the
// parent's, on loopback; the pages through a name mapped to 127.0.0.1.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/reading/store.hpp"
#include "core/reading/sync.hpp"
#include "desktop/app_state.hpp"
#include "desktop/lib.hpp"
#include "desktop/reading/parse.hpp"
#include "desktop/reading/sync_watch.hpp"
#include "desktop/runtime.hpp"
#include "platform/http.hpp"
#include "tests/core/reading/store_fixture.hpp"
#include "tests/support/sync_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web_server.hpp"

extern char** environ;

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using vorn::testing::Reply;
using vorn::testing::SeenRequest;
using vorn::testing::WebServer;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

constexpr int kTimedOut = -2;

// Runs this program again with only the child test selected and `env` added;
// its wait status, or kTimedOut when it had to be killed after two minutes
// (a process that hangs on its way out).
int run_child(const std::vector<std::string>& env) {
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls.
  std::vector<std::string> texts = env;
  for (char** e = environ; *e != nullptr; ++e) texts.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& t : texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::string arg0 = "exit-child";
  std::string arg1 = "--gtest_filter=ExitChild.*";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  if (child < 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return kTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

std::string describe(int status) {
  if (status == kTimedOut) return "timed out";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p');

// A post of 24 paragraphs with `pictures` pictures, each a distinct address
// on the site.
std::string post_with_pictures(int n, int pictures) {
  std::string body;
  for (int i = 0; i < 24; ++i) {
    body += "<p>Paragraph " + std::to_string(i) +
            " of the post, with enough words, commas, and clauses to read as prose, which the extractor "
            "rewards, since real articles are made of sentences like this one.</p>";
    if (i < pictures) {
      body += "<p><img src=\"/img/p.png?post=" + std::to_string(n) + "&amp;k=" + std::to_string(i) + "\"></p>";
    }
  }
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Post " + std::to_string(n) +
         "</title></head><body><article><h1>Post " + std::to_string(n) + "</h1>" + body +
         "</article></body></html>";
}

// ---- The child: work under way when the process ends -------------------------------------

// What the child does, from its environment: VORN_EXIT_CHILD_MODE "parses"
// (a background parse of every pending item of the store
// VORN_EXIT_CHILD_ROOT, pages through VORN_EXIT_CHILD_RESOLVE and pictures
// through the public proxy VORN_EXIT_CHILD_PROXY), "sync" (reading_sync_now's
// work on the command layer's pool) or "watch" (the sync-watch listener,
// whose catch-up sync pulls), the last two against VORN_EXIT_CHILD_BASE with
// the store VORN_READING_STORE. Then, VORN_EXIT_CHILD_WAIT_MS after the work
// got going, the exit.
TEST(ExitChild, WorkRunsWhenTheProcessEnds) {
  const std::string mode = env_or_empty("VORN_EXIT_CHILD_MODE");
  if (mode.empty()) GTEST_SKIP() << "runs only as the child of the quit tests";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (mode == "parses" || mode == "adds") {
    http::set_test_network({{env_or_empty("VORN_EXIT_CHILD_RESOLVE")}, true});
    reading::ReadingStore store{fs::path(env_or_empty("VORN_EXIT_CHILD_ROOT"))};
    reading::ImageFetchSettings images;
    images.public_proxy = env_or_empty("VORN_EXIT_CHILD_PROXY");
    store.set_image_fetch(images);
    auto pending = store.pending_ids();
    ASSERT_TRUE(pending);
    if (mode == "parses") {
      for (const std::string& id : *pending) reading::spawn_parse_worker(AppLink{}, store, id);
      while (reading::ParseQueue::global().stats().running < reading::ParseQueue::kWorkers &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      // reading_add's work on the command layer's pool, for the pending items' addresses.
      for (const std::string& id : *pending) {
        auto url = store.get(id);
        ASSERT_TRUE(url);
        runtime::Runtime::global().spawn_blocking<bool>(
            [store, address = url->url + "&again"] { return store.add(address).has_value(); },
            [](const runtime::TaskResult<bool>&) {});
      }
      // Until the first of them has begun to bring its pictures in.
      while (vorn::testing::entry_names(store.root() / "images").empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  } else {
    const std::string base = env_or_empty("VORN_EXIT_CHILD_BASE");
    const reading::ReadingStore store{fs::path(env_or_empty("VORN_READING_STORE"))};
    // Held for good, as the shell holds its managed state.
    static auto* watch = new sync_watch::SyncWatchState();
    if (mode == "watch") {
      ASSERT_TRUE(sync_watch::reading_sync_watch_start(AppLink{}, *watch, base, "sync-token"));
    } else {
      runtime::Runtime::global().spawn_blocking<bool>(
          [store, base] { return sync::run_with_progress(store, base, "sync-token", {}).has_value(); },
          [](const runtime::TaskResult<bool>&) {});
    }
    // Until the pull has stored something.
    while (store.list().value_or(std::vector<reading::ReadingArticle>{}).empty() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(env_or_empty("VORN_EXIT_CHILD_WAIT_MS").c_str())));
  // What run() does once its event loop has ended; then this process returns
  // from main and its statics go.
  ASSERT_TRUE(stop_background_work(kExitWait));
}

// Tallies how the children ended: "exit 0: 50; " and so on.
struct Tally {
  std::map<std::string, int> outcomes;
  void add(int status) { ++outcomes[describe(status)]; }
  int clean() const { return outcomes.contains("exit 0") ? outcomes.at("exit 0") : 0; }
  std::string text() const {
    std::string out;
    for (const auto& [what, n] : outcomes) out += what + ": " + std::to_string(n) + "; ";
    return out;
  }
};

// ---- The quits ------------------------------------------------------------------------------

// A site of posts: /post?n={n}, every fourth with two pictures, the others
// with 24; pictures answer a little slowly.
class Posts {
 public:
  Posts() {
    site_.on("/post", [](const SeenRequest& r) {
      const auto at = r.path.find("n=");
      const int n = at == std::string::npos ? 0 : std::atoi(r.path.c_str() + at + 2);
      return Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, post_with_pictures(n, n % 4 == 0 ? 2 : 24)};
    });
    site_.on("/img/p.png", [](const SeenRequest&) {
      return Reply{200, {{"Content-Type", "image/png"}}, kPng, std::chrono::milliseconds(15)};
    });
  }

  // A store in `dir` with `count` pending items, one for each of the first posts.
  reading::ReadingStore pending_store(const fs::path& dir, int count) const {
    const reading::ReadingStore store(dir);
    auto db = store.connect();
    EXPECT_TRUE(db && db->exec("BEGIN"));
    for (int i = 0; i < count; ++i) {
      const std::string url = site_.url_at("news.example", "/post?n=" + std::to_string(i));
      EXPECT_TRUE(db->exec(fmt::format("INSERT INTO articles (id, url, title, content_html, added_at, parse_status) "
                                       "VALUES ('r{}', '{}', 'news.example', '', {}, 'pending')",
                                       i, url, 1000 + i)));
    }
    EXPECT_TRUE(db->exec("COMMIT"));
    return store;
  }

  // The child's environment for `mode` on `store`, quitting `wait_ms` after its work got going.
  std::vector<std::string> child_env(std::string_view mode, const reading::ReadingStore& store, int wait_ms) const {
    return {"VORN_EXIT_CHILD_MODE=" + std::string(mode), "VORN_EXIT_CHILD_ROOT=" + store.root().string(),
            "VORN_EXIT_CHILD_RESOLVE=" + site_.resolve_entry("news.example"),
            "VORN_EXIT_CHILD_PROXY=" + site_.url_at("news.example", "/public?url="),
            "VORN_EXIT_CHILD_WAIT_MS=" + std::to_string(wait_ms)};
  }

 private:
  WebServer site_;
};

// Twenty pending links, three of them parsing when the application quits;
// each quit at another point.
TEST(Quit, FiftyQuitsWithParsesUnderWayAllEndCleanly) {
  const Posts posts;
  Tally tally;
  std::map<std::string, int> statuses;  // parse_status of the items after the quits
  for (int run = 0; run < 50; ++run) {
    vorn::testing::TempDir dir;
    const reading::ReadingStore store = posts.pending_store(dir / "reading", 20);
    tally.add(run_child(posts.child_env("parses", store, run * 7 % 300)));
    // A parse the quit cut short wrote nothing: its item waits, pending, for
    // the next start, and no picture of it is left behind.
    const auto items = store.list();
    ASSERT_TRUE(items);
    for (const auto& item : *items) ++statuses[item.parse_status];
    EXPECT_EQ(reading::testing::unowned_files(store), std::vector<std::string>{}) << "run " << run;
  }
  EXPECT_EQ(tally.clean(), 50) << tally.text();
  EXPECT_EQ(statuses["pending"] + statuses["ok"], 50 * 20);
  EXPECT_GT(statuses["pending"], 0);
  std::printf("quits: %s items after them: %d pending, %d parsed\n", tally.text().c_str(), statuses["pending"],
              statuses["ok"]);
}

// Three saves of reading_add bringing their pictures in when the application
// quits: a save cut short writes no row and leaves no picture.
TEST(Quit, QuitsDuringSavesOnTheCommandPoolEndCleanly) {
  const Posts posts;
  Tally tally;
  for (int run = 0; run < 15; ++run) {
    vorn::testing::TempDir dir;
    const reading::ReadingStore store = posts.pending_store(dir / "reading", 3);
    tally.add(run_child(posts.child_env("adds", store, run * 23 % 300)));
    const auto items = store.list();
    ASSERT_TRUE(items);
    for (const auto& item : *items) {
      if (item.parse_status == "pending") continue;  // one of the three placeholders
      EXPECT_EQ(item.parse_status, "ok");
      EXPECT_GT(item.word_count, 0u) << "a saved row is whole";
    }
    EXPECT_EQ(reading::testing::unowned_files(store), std::vector<std::string>{}) << "run " << run;
  }
  EXPECT_EQ(tally.clean(), 15) << tally.text();
}

// A sync pulling 300 articles with a picture each when the application
// quits: started by hand (no listener ever ran) or by the sync-watch
// listener (whose start comes before the pull's first picture).
TEST(Quit, QuitsDuringASyncPullEndCleanly) {
  vorn::testing::SyncServer server;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "s" + std::to_string(i);
    server.add_article(vorn::testing::server_article(id, "https://example.com/s/" + std::to_string(i),
                                                     "Article " + std::to_string(i), 10, 1000 + i, "p.png"));
    server.add_image(id, "p.png", kPng);
  }
  for (const std::string mode : {"sync", "watch"}) {
    Tally tally;
    for (int run = 0; run < 20; ++run) {
      vorn::testing::TempDir dir;
      tally.add(run_child({"VORN_EXIT_CHILD_MODE=" + mode, "VORN_READING_STORE=" + (dir / "reading").string(),
                           "VORN_EXIT_CHILD_BASE=" + server.base(),
                           "VORN_EXIT_CHILD_WAIT_MS=" + std::to_string(run * 11 % 200)}));
      const reading::ReadingStore store(dir / "reading");
      EXPECT_EQ(reading::testing::unowned_files(store), std::vector<std::string>{}) << mode << " run " << run;
    }
    EXPECT_EQ(tally.clean(), 20) << mode << ": " << tally.text();
  }
}

}  // namespace
}  // namespace vorn::desktop
