// Saving articles against loopback sites: fetched pages with their pictures,
// queued links, fresh fetches, browser pages and articles pulled from a sync
// server; and a save killed part way through a picture.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/reading/article_id.hpp"
#include "core/reading/store.hpp"
#include "tests/core/reading/store_fixture.hpp"
#include "tests/support/web_server.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn::reading::testing {
namespace {

using vorn::testing::Reply;
using vorn::testing::SeenRequest;
using vorn::testing::WebServer;
namespace fs = std::filesystem;
using vorn::testing::entry_names;
using vorn::testing::read_file;

// Starts with the eight-byte PNG signature followed by filler, so it is recognisable as a PNG by
// its first bytes but holds no picture. Tests add a suffix to tell one file from another.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p');

// A blog post as sites publish it: navigation, a header, the article with
// figures (absolute, relative and lazy-loaded pictures) between paragraphs,
// related links, comments and a footer.
std::string blog_post(int pictures, const std::string& cover = "/img/cover.png") {
  std::string body;
  for (int i = 1; i <= pictures; ++i) {
    body += "<p>Paragraph " + std::to_string(i) +
            " of the post, with enough words, commas, and clauses to read as prose, which the scorer "
            "rewards, since real articles are made of sentences like this one.</p>";
    // The three picture forms take turns by i % 3. A lazy one (3, 6, ...) has a placeholder in src
    // and its real address in data-src, so saving the src would store the wrong file.
    if (i % 3 == 0) {
      body += "<figure><img class=\"lazy\" src=\"/static/blank.gif\" data-src=\"/img/p" + std::to_string(i) +
              ".png\" alt=\"figure " + std::to_string(i) + "\"><figcaption>Figure " + std::to_string(i) +
              "</figcaption></figure>";
    } else if (i % 3 == 1) {
      body += "<figure><img src=\"/img/p" + std::to_string(i) + ".png\" alt=\"figure\"></figure>";
    } else {
      // Resolved against /posts/move, ../img/p2.png becomes /img/p2.png, the same path the other
      // two forms use.
      body += "<p><img src=\"../img/p" + std::to_string(i) + ".png\" width=\"600\"></p>";
    }
  }
  if (pictures == 0) {
    for (int i = 0; i < 5; ++i) {
      body += "<p>Paragraph of the post, with enough words, commas, and clauses to read as prose, which the "
              "scorer rewards, since real articles are made of sentences like this one.</p>";
    }
  }
  // The title element differs from the h1, so a test can tell which one the saved title came from,
  // and the script's word "tracking" serves as a marker that must not reach the stored HTML.
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Moving Our Build - Field "
         "Notes</title><meta property=\"og:image\" content=\"" +
         cover +
         "\"><meta name=\"author\" content=\"Ann Lee\"><script>window.tracking = [];</script></head><body>"
         "<nav class=\"menu\"><a href=\"/\">Home</a> <a href=\"/about\">About</a></nav>"
         "<header><h1>Moving Our Build</h1><p class=\"byline\">By Ann Lee</p></header>"
         "<article class=\"post-content\">" +
         body +
         "</article><aside class=\"related\"><a href=\"/x\">Related post</a></aside>"
         "<div class=\"comments\"><p>First!</p></div><footer>Copyright Field Notes</footer></body></html>";
}

// Gives each test a store and two local web servers reached by name: blog.example for pages and
// pictures, sync.example for the sync server. The names are mapped in the constructor, before a
// test saves anything.
class Saving : public StoreTest {
 protected:
  Saving() {
    // This mapping is kept outside the fixture, so it outlasts the object unless the destructor
    // resets it.
    http::set_test_network({{site_.resolve_entry("blog.example"), sync_.resolve_entry("sync.example")}, true});
    ImageFetchSettings images;
    // Sends requests for the public picture proxy to the test site as well, so a picture that
    // falls back to it stays on this machine.
    images.public_proxy = site_.url_at("blog.example", "/public-proxy?url=");
    // Replaces the pauses of the picture fetch with nothing, so failing pictures do not slow the
    // tests down.
    images.sleep = [](std::chrono::milliseconds) {};
    store_.set_image_fetch(images);
  }
  ~Saving() override { http::set_test_network({}); }

  std::string site(std::string_view path) const { return site_.url_at("blog.example", path); }
  std::string sync_base() const { return sync_.url_at("sync.example", ""); }

  // Serves the post at /posts/move with its pictures and cover.
  void serve_post(int pictures) {
    site_.page("/posts/move", blog_post(pictures));
    for (int i = 1; i <= pictures; ++i) {
      // The number is captured by value because the handler runs long after this loop has ended.
      // It is also added to the bytes, so each file shows which address it came from.
      site_.on("/img/p" + std::to_string(i) + ".png", [i](const SeenRequest&) {
        return Reply{200, {{"Content-Type", "image/png"}}, kPng + std::to_string(i)};
      });
    }
    site_.on("/img/cover.png", [](const SeenRequest&) { return Reply{200, {{"Content-Type", "image/png"}}, kPng}; });
  }

  WebServer site_;
  WebServer sync_;
};

TEST_F(Saving, TwentyPicturesGiveTheRowItsMarkdownAndTwentyFiles) {
  serve_post(20);
  // The fragment is cut off before the address is stored, as the next check shows; otherwise one
  // page could be saved once per fragment.
  const auto saved = must(store_.add(site("/posts/move#comments")));
  EXPECT_EQ(saved.url, site("/posts/move"));
  EXPECT_EQ(saved.title, "Moving Our Build - Field Notes");
  EXPECT_EQ(saved.parse_status, "ok");
  EXPECT_GT(saved.word_count, 100u);
  ASSERT_TRUE(saved.markdown.has_value());
  EXPECT_NE(saved.markdown->find("Paragraph 20 of the post"), std::string::npos);
  EXPECT_EQ(saved.content_html.find("tracking"), std::string::npos);

  const fs::path dir = store_.image_dir(saved.id);
  auto files = entry_names(dir);
  EXPECT_EQ(files.size(), 21u);  // twenty pictures and the cover
  EXPECT_EQ(saved.cover_path, (dir / "cover.png").string());
  for (int i = 1; i <= 20; ++i) {
    // The stored HTML refers to its pictures by a path relative to the article, not by the full
    // path on disk.
    EXPECT_NE(saved.content_html.find("src=\"images/" + std::to_string(i) + ".png\""), std::string::npos) << i;
  }
  // Numbers follow the order of the page.
  EXPECT_EQ(read_file(dir / "7.png"), kPng + "7");
  // No picture may keep its address on the site, and that includes the relative and lazy-loaded
  // ones.
  EXPECT_EQ(saved.content_html.find("/img/p"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM articles"), "1");
}

TEST_F(Saving, ASavedAddressNeedsNoNetworkTheSecondTime) {
  serve_post(2);
  const auto first = must(store_.add(site("/posts/move")));
  // Taken after the first save; the three repeats below must leave this count as it is.
  const std::size_t requests = site_.requests().size();
  // Changes the row after saving, so the repeats have to return the row as it is now. One that
  // built the article anew would lose the 40 percent.
  must(store_.set_progress(first.id, 40, std::nullopt));
  const auto stored = must(store_.get(first.id));

  EXPECT_EQ(must(store_.add(site("/posts/move"))), stored);
  EXPECT_EQ(must(store_.add_pending(site("/posts/move#x"))), stored);
  // The HTML handed over is ignored for a known address: the stored text wins.
  EXPECT_EQ(must(store_.add_browser_html(site("/posts/move"), "<p>other</p>")), stored);
  EXPECT_EQ(site_.requests().size(), requests);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM articles"), "1");
}

TEST_F(Saving, FailuresWriteNothing) {
  site_.page("/empty", "<html><body></body></html>");
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ftp://blog.example/x", "只能添加 http/https 链接"},
      {"http://127.0.0.1/x", "不能抓取本机或内网地址"},
      {site("/missing"), "抓取失败: 网页返回 HTTP 404"},
      {site("/empty"), "无法提取正文: 没有找到可阅读的正文"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(store_.add(c.url)), c.message) << c.url;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM articles"), "0");
  // Not even an empty picture folder may be left behind by a failed save.
  EXPECT_FALSE(fs::exists(store_.root() / "images"));
}

TEST_F(Saving, PicturesPastTheSaveBudgetKeepTheirAddresses) {
  serve_post(3);
  auto images = store_.image_fetch();
  // With no time at all, the budget is used up before the first picture, so the save must still
  // succeed but with the site's own addresses in the text.
  images.budget = std::chrono::milliseconds(0);
  store_.set_image_fetch(images);
  const auto saved = must(store_.add(site("/posts/move")));
  EXPECT_NE(saved.content_html.find("/img/p1.png"), std::string::npos);
  EXPECT_EQ(saved.content_html.find("images/"), std::string::npos);
  EXPECT_EQ(saved.cover_path, std::nullopt);
  // No picture may be requested at all; requesting one and throwing the answer away would also
  // leave the HTML as checked above.
  for (const auto& r : site_.requests()) EXPECT_FALSE(r.path.starts_with("/img/")) << r.path;
}

// Another caller stored the address between this save's look-up and its
// insert: the save gives that article, as a save of a known address does,
// and keeps none of its own pictures.
TEST_F(Saving, AnAddressSavedMeanwhileGivesThatArticle) {
  serve_post(2);
  // A page that counts as already fetched. Handing it to insert_fetched goes past the look-up that
  // add makes first, which puts the test right into the gap between look-up and insert.
  const auto page = FetchedPage{blog_post(2), site("/posts/move")};
  struct Case {
    std::string url;
    std::function<error::Result<ReadingArticleDetail>()> save;
  };
  const std::vector<Case> cases = {
      {site("/posts/move"), [&] { return store_.insert_fetched(site("/posts/move"), page); }},
      {"local-file://0123456789abcdef",
       [&] { return store_.insert_local_article("local-file://0123456789abcdef", "t", "<p>x</p>", "x"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "first" + std::to_string(n++);
    // Plays the other caller: the row exists before the save reaches its insert, with an ID the
    // save cannot have chosen.
    insert({.id = id, .url = c.url});
    const auto before = must(store_.get(id));
    const auto saved = c.save();
    ASSERT_TRUE(saved) << c.url << ": " << saved.error().display();
    // The whole record is compared, so the losing save may not touch the title, the text or the
    // times of the row it found.
    EXPECT_EQ(*saved, before) << c.url;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM articles"), "2");
  EXPECT_EQ(unowned_files(store_), std::vector<std::string>{});
  // The page had pictures, so a save that lost must also remove the folder it had made for its own
  // ID.
  EXPECT_TRUE(entry_names(store_.root() / "images").empty());
}

TEST_F(Saving, PendingLinkTakesItsHostPart) {
  struct Case {
    std::string url;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"https://news.example:8443/a/b?c=1", "news.example:8443"},
      {"https://ann:pw@news.example/a", "ann:pw@news.example"},
      {"http://news.example", "news.example"},
  };
  for (const auto& c : cases) {
    const auto row = must(store_.add_pending(c.url));
    EXPECT_EQ(row.title, c.title);
    EXPECT_EQ(row.parse_status, "pending");
    EXPECT_EQ(row.content_html, "");
    // The fixture's clock stands at this number of milliseconds until a test calls set_now.
    EXPECT_EQ(row.added_at, 1'700'000'000'000);
  }
  // Queueing a link must not touch the network; the page is fetched later, for example by refetch.
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(Saving, RefetchReplacesContentAndKeepsReadingState) {
  serve_post(1);
  const auto pending = must(store_.add_pending(site("/posts/move")));
  // The row now carries a failure, reading progress and a context. The fetch below must clear the
  // first and keep the other two.
  must(store_.mark_failed(pending.id, "boom"));
  must(store_.set_progress(pending.id, 55, "p3"));
  must(store_.update_context(pending.id, {"why", "", "", "", "NONE"}));
  // Moving the clock makes the check on added_at count: with an unchanged clock a rewritten time
  // would look the same.
  set_now(1'800'000'000'000);

  const auto fresh = must(store_.refetch(pending.id));
  EXPECT_EQ(fresh.id, pending.id);
  EXPECT_EQ(fresh.title, "Moving Our Build - Field Notes");
  EXPECT_EQ(fresh.parse_status, "ok");
  EXPECT_EQ(fresh.parse_error, "");
  EXPECT_EQ(fresh.progress_percent, 55u);
  EXPECT_EQ(fresh.context.saved_reason, "why");
  EXPECT_EQ(fresh.added_at, pending.added_at);
  EXPECT_NE(fresh.content_html.find("src=\"images/1.png\""), std::string::npos);
  // A success sets the retry state back. IFNULL is needed because joining text with NULL gives
  // NULL in SQLite, which would hide the number of attempts too.
  EXPECT_EQ(scalar("SELECT parse_attempts || '/' || IFNULL(parse_retry_at, 'none') FROM articles"), "0/none");

  EXPECT_EQ(failure(store_.refetch("r-none")), "阅读记录不存在: r-none");
}

TEST_F(Saving, RefetchOfARowDeletedDuringTheFetchFailsCleanly) {
  serve_post(1);
  const auto saved = must(store_.add(site("/posts/move")));
  // Replaces the page's handler with one that deletes the row while the refetch waits for its
  // answer, so the row was there at the start and is gone when the new text is to be written.
  site_.on("/posts/move", [&](const SeenRequest&) {
    must(store_.remove(saved.id));
    return Reply{200, {{"Content-Type", "text/html"}}, blog_post(1)};
  });
  EXPECT_EQ(failure(store_.refetch(saved.id)), "阅读记录不存在: " + saved.id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM articles"), "0");

  // A failed fetch leaves the row as it was.
  const auto again = must(store_.add_pending(site("/gone")));
  EXPECT_EQ(failure(store_.refetch(again.id)), "抓取失败: 网页返回 HTTP 404");
  // Equality with the earlier record shows that refetch itself does not mark the row as failed.
  EXPECT_EQ(must(store_.get(again.id)), again);
}

// ---- A fresh fetch replaces the pictures with its row ---------------------------------------

// A page whose title, text, pictures and cover carry `version`; picture
// addresses are relative unless `origin` is given.
std::string versioned_page(int version, int pictures, std::string_view origin = "") {
  const std::string v = std::to_string(version);
  // The ampersand is written as an entity because the address goes into an HTML attribute.
  // Decoded, picture 3 of version 2 is requested as /img/live.png?v=2&k=3, which tells the server
  // both numbers.
  const std::string picture = std::string(origin) + "/img/live.png?v=" + v + "&amp;k=";
  std::string body;
  for (int i = 1; i <= 6; ++i) {
    body += "<p>Paragraph " + std::to_string(i) + " of version " + v +
            ", with enough words, commas, and clauses to read as prose, which the scorer rewards, since real "
            "articles are made of sentences like this one.</p>";
    if (i <= pictures) body += "<p><img src=\"" + picture + std::to_string(i) + "\"></p>";
  }
  // The title carries the version as well, and version_mismatches reads it back from there, so the
  // two have to keep the same wording.
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Version " + v +
         "</title><meta property=\"og:image\" content=\"" + picture + "cover\"></head><body><article><h1>Version " +
         v + "</h1>" + body + "</article></body></html>";
}

// The bytes of the picture `k` of `version`.
std::string live_picture(std::string_view version, std::string_view k) {
  // Picture 3 of version 2 ends in v2k3, so no two pictures of any versions share their bytes.
  return kPng + "v" + std::string(version) + "k" + std::string(k);
}

// The value of `key` in the query of a request path ("" when absent).
std::string query_value(const std::string& path, const std::string& key) {
  // A plain text search, good enough for the addresses made here. In /img/live.png?v=2&k=3 the key
  // v gives 2, up to the ampersand.
  const auto at = path.find(key + "=");
  if (at == std::string::npos) return {};
  const auto from = at + key.size() + 1;
  // For the last key there is no further ampersand: find gives npos, the length becomes huge, and
  // substr cuts it at the end of the text.
  return path.substr(from, path.find('&', from) - from);
}

// Rows whose pictures are not their own version's: for every row titled
// "Version {v}", each picture file it refers to must hold that version's
// bytes. One text per mismatch.
std::vector<std::string> version_mismatches(const ReadingStore& store) {
  std::vector<std::string> out;
  for (const auto& item : must(store.list())) {
    // Rows that did not come from versioned_page have no version to compare with.
    if (!item.title.starts_with("Version ")) continue;
    // Eight is the length of "Version " with its space, so "Version 12" leaves 12.
    const std::string version = item.title.substr(8);
    const auto detail = must(store.get(item.id));
    const fs::path dir = store.image_dir(item.id);
    std::vector<std::pair<std::string, std::string>> files;  // name, k
    // The cover's file may have a prefixed name, so its key is given as the word cover and not
    // taken from the name.
    if (item.cover_path) files.emplace_back(fs::path(*item.cover_path).filename().string(), "cover");
    const std::string open = "src=\"images/";
    for (auto at = detail.content_html.find(open); at != std::string::npos;
         at = detail.content_html.find(open, at)) {
      // Moves past the match, which both finds the start of the name and lets the next search go
      // on from there.
      at += open.size();
      const std::string name = detail.content_html.substr(at, detail.content_html.find('"', at) - at);
      // "1.png" or "{prefix}-1.png": the picture's number before the extension.
      const std::string stem = name.substr(0, name.find('.'));
      // Works with and without a prefix: for "x-2" it takes what follows the hyphen, and for "1"
      // find gives npos, which plus one wraps to 0 and keeps the whole stem.
      files.emplace_back(name, stem.substr(stem.find('-') + 1));
    }
    for (const auto& [name, k] : files) {
      // A missing file is reported apart from a wrong one, because they point to different faults:
      // removed too early, or written over.
      if (!fs::exists(dir / name)) {
        out.push_back(item.id + "/" + name + " is missing");
      } else if (read_file(dir / name) != live_picture(version, k)) {
        out.push_back(item.id + "/" + name + " is not version " + version + "'s picture " + k);
      }
    }
  }
  return out;
}

class Refetching : public Saving {
 protected:
  Refetching() {
    // Every request of /live is the next version of the page.
    site_.on("/live", [this](const SeenRequest&) {
      // Counts up before use, so the first request gets version 1.
      return Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, versioned_page(++version_, 3)};
    });
    site_.on("/img/live.png", [this](const SeenRequest& r) {
      // Runs before the picture is answered, which lets a test change the store while a save is
      // waiting for its pictures.
      if (on_picture_) on_picture_();
      return Reply{200, {{"Content-Type", "image/png"}},
                   live_picture(query_value(r.path, "v"), query_value(r.path, "k")), picture_delay_};
    });
  }

  // Atomic because the server answers on a thread of its own: the test's thread is blocked inside
  // the save at that moment.
  std::atomic<int> version_{0};
  // Empty unless a test sets it; an empty function must not be called, hence the check before the
  // call.
  std::function<void()> on_picture_;
  std::chrono::milliseconds picture_delay_{0};
};

TEST_F(Refetching, TheNewPicturesTakeOverWithTheRowAndTheOldOnesGo) {
  const auto first = must(store_.add(site("/live")));
  EXPECT_EQ(entry_names(store_.image_dir(first.id)),
            (std::vector<std::string>{"1.png", "2.png", "3.png", "cover.png"}));
  must(store_.set_progress(first.id, 40, "p2"));

  const auto second = must(store_.refetch(first.id));
  EXPECT_EQ(second.title, "Version 2");
  EXPECT_EQ(second.progress_percent, 40u);
  // Stems of its own, so the first version's files were never written over.
  const auto names = entry_names(store_.image_dir(first.id));
  // Three pictures and a cover. Eight names would mean that the files of the first version had
  // stayed.
  ASSERT_EQ(names.size(), 4u);
  for (const std::string& name : names) {
    EXPECT_FALSE(name == "1.png" || name == "cover.png") << name;
    // Each file left in the folder must be in use, either in the text or as the cover.
    const bool referred = second.content_html.find("images/" + name) != std::string::npos ||
                          second.cover_path == (store_.image_dir(first.id) / name).string();
    EXPECT_TRUE(referred) << name;
  }
  EXPECT_EQ(version_mismatches(store_), std::vector<std::string>{});
  EXPECT_EQ(unowned_files(store_), std::vector<std::string>{});

  // Once more, now starting from files with prefixed names: these too have to be replaced without
  // being written over.
  EXPECT_EQ(must(store_.refetch(first.id)).title, "Version 3");
  EXPECT_EQ(entry_names(store_.image_dir(first.id)).size(), 4u);
  EXPECT_EQ(version_mismatches(store_), std::vector<std::string>{});
  EXPECT_EQ(unowned_files(store_), std::vector<std::string>{});
}

TEST_F(Refetching, ARowThatCannotBeWrittenKeepsItsOwnPictures) {
  const auto first = must(store_.add(site("/live")));
  // Names and contents of the whole folder, so the comparison afterwards notices a changed, lost
  // or added file.
  std::map<std::string, std::string> before;
  for (const auto& name : entry_names(store_.image_dir(first.id))) {
    before[name] = read_file(store_.image_dir(first.id) / name);
  }
  // Makes the database refuse the new text, after the fetch has done its work. The trigger fires
  // on updates of content_html, so reading the row still works.
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF content_html ON articles BEGIN SELECT RAISE(ABORT, 'refused'); END");

  EXPECT_EQ(failure(store_.refetch(first.id)), "SQLite projection error: refused");
  EXPECT_EQ(must(store_.get(first.id)), first);
  std::map<std::string, std::string> after;
  for (const auto& name : entry_names(store_.image_dir(first.id))) {
    after[name] = read_file(store_.image_dir(first.id) / name);
  }
  // The old files must be untouched and the newly fetched ones gone again.
  EXPECT_EQ(after, before);
  EXPECT_EQ(version_mismatches(store_), std::vector<std::string>{});
}

TEST_F(Refetching, ARowRemovedWhileItsPicturesArriveLeavesNoFolder) {
  const auto first = must(store_.add(site("/live")));
  std::atomic<bool> removed{false};
  on_picture_ = [&] {
    // The hook runs for each picture, possibly several at once; exchange gives false to one caller
    // alone, so the row is deleted a single time.
    if (!removed.exchange(true)) must(store_.remove(first.id));
  };
  EXPECT_EQ(failure(store_.refetch(first.id)), "阅读记录不存在: " + first.id);
  EXPECT_TRUE(removed);
  // Pictures that arrive after the deletion could create the folder again, and no row would own
  // it.
  EXPECT_FALSE(fs::exists(store_.image_dir(first.id)));
  EXPECT_EQ(entry_names(store_.root() / "images"), std::vector<std::string>{});
}

TEST_F(Saving, BrowserPagesUpToTwentyFourMebibytes) {
  site_.on("/img/p1.png", [](const SeenRequest&) { return Reply{200, {{"Content-Type", "image/png"}}, kPng}; });
  // With an empty cover address the article has just one picture, which the file check at the end
  // relies on.
  std::string page = blog_post(1, "");
  const std::size_t pad = kMaxPageBytes - page.size();
  std::string exact = page;
  // Line breaks before the closing body tag add bytes but no text, so the page reaches the limit
  // to the byte and still reads as the same article.
  exact.insert(exact.find("</body>"), std::string(pad, '\n'));
  ASSERT_EQ(exact.size(), kMaxPageBytes);

  const std::string message = "抓取失败: 浏览器页面内容为空或过大";
  // One byte over the limit is refused, while the save of the exact size below succeeds, so the
  // limit itself is allowed.
  EXPECT_EQ(failure(store_.add_browser_html(site("/big"), exact + " ")), message);
  // White space alone counts as an empty page.
  EXPECT_EQ(failure(store_.add_browser_html(site("/blank"), " \n\t\n ")), message);
  EXPECT_EQ(failure(store_.add_browser_html("file:///etc/passwd", page)), "只能添加 http/https 链接");

  const auto saved = must(store_.add_browser_html(site("/big"), exact));
  EXPECT_EQ(saved.title, "Moving Our Build - Field Notes");
  EXPECT_EQ(entry_names(store_.image_dir(saved.id)), std::vector<std::string>{"1.png"});
  // The page itself was never requested.
  for (const auto& r : site_.requests()) EXPECT_NE(r.path, "/big");
}

// ---- Articles pulled from the sync server ------------------------------------------------

ReadingArticleDetail server_article(std::string id, std::string url) {
  ReadingArticleDetail a;
  a.id = std::move(id);
  a.url = std::move(url);
  a.title = "Pulled";
  a.site_name = "Server Site";
  a.excerpt = "An excerpt";
  a.byline = "Bo";
  // A path on the server's own disk. Just its last part is of use here: the file is asked for as
  // /images/s1/cover.jpg.
  a.cover_path = "/srv/data/images/s1/cover.jpg";
  a.word_count = 120;
  a.reading_minutes = 1;
  a.added_at = 1'600'000'000'000;
  a.last_opened_at = 1'650'000'000'000;
  a.progress_percent = 30;
  a.progress_anchor = "p2";
  a.read_at = std::nullopt;
  // The kind, updated_at and parse_status set here differ from what the saved row must have, so
  // copying them over would be noticed.
  a.kind = "note";
  a.updated_at = 1'690'000'000'000;
  a.parse_status = "pending";
  // Mixes what has to be treated differently: a picture the server has, one it lacks, a script, a
  // link that would run code, and a picture on another host.
  a.content_html =
      "<p>Body</p><img src=\"images/1.png\"><img src=\"images/2.png\"><script>alert(1)</script>"
      "<a href=\"javascript:alert(2)\">x</a><img src=\"https://cdn.example/a.png\">";
  a.markdown = "Body";
  a.context.saved_reason = "reason";
  a.context.focus_questions = "questions";
  a.context.revisit_condition = "when";
  a.context.personal_notes = "notes";
  a.context.revisit_type = "DATE";
  return a;
}

class Pulling : public Saving {
 protected:
  Pulling() {
    // The server keeps pictures under /images/, the article's ID and the file name. There is no
    // handler for 2.png, so that download fails.
    sync_.on("/images/s1/1.png", [](const SeenRequest&) { return Reply{200, {}, kPng}; });
    sync_.on("/images/s1/cover.jpg", [](const SeenRequest&) { return Reply{200, {}, "jpeg bytes"}; });
  }
};

TEST_F(Pulling, NewRowUnderTheServerIdWithItsPicturesAndSanitisedHtml) {
  // The base address has spaces around it and two slashes at the end. Both must be cleaned off, or
  // the picture paths would contain a double slash, which the last check looks for.
  const auto a = must(store_.save_pulled(server_article("s1", "https://news.example/a"), " " + sync_base() + "// "));
  EXPECT_EQ(a.id, "s1");
  EXPECT_EQ(a.kind, "article");
  EXPECT_EQ(a.updated_at, std::nullopt);
  EXPECT_EQ(a.parse_status, "ok");
  EXPECT_EQ(a.title, "Pulled");
  EXPECT_EQ(a.byline, "Bo");
  // The server's times are kept: the article was added when it was added there, not when it was
  // pulled.
  EXPECT_EQ(a.added_at, 1'600'000'000'000);
  EXPECT_EQ(a.last_opened_at, 1'650'000'000'000);
  EXPECT_EQ(a.progress_percent, 30u);
  EXPECT_EQ(a.progress_anchor, "p2");
  EXPECT_EQ(a.context.saved_reason, "reason");
  EXPECT_EQ(a.context.revisit_type, "DATE");
  EXPECT_EQ(a.cover_path, (store_.image_dir("s1") / "cover.jpg").string());
  EXPECT_EQ(entry_names(store_.image_dir("s1")), (std::vector<std::string>{"1.png", "cover.jpg"}));
  EXPECT_NE(a.content_html.find("src=\"images/1.png\""), std::string::npos);
  // The picture that could not be fetched gets its full address on the server, since a relative
  // one would point to a local file that does not exist.
  EXPECT_NE(a.content_html.find("src=\"" + sync_base() + "/images/s1/2.png\""), std::string::npos);
  EXPECT_NE(a.content_html.find("src=\"https://cdn.example/a.png\""), std::string::npos);
  EXPECT_EQ(a.content_html.find("script"), std::string::npos);
  EXPECT_EQ(a.content_html.find("javascript"), std::string::npos);
  for (const auto& r : sync_.requests()) EXPECT_EQ(r.path.find("//"), std::string::npos) << r.path;
}

TEST_F(Pulling, WithoutTextItIsDueForARetryAtOnce) {
  struct Case {
    std::string server_error;
    std::string stored_error;
  };
  // The server's own error text is stored when there is one; the default text stands in when it is
  // empty.
  const std::vector<Case> cases = {{"", "服务器还没有解析出正文"}, {"timeout upstream", "timeout upstream"}};
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    auto s = server_article("e" + std::to_string(n), "https://news.example/empty" + std::to_string(n));
    s.word_count = 0;
    // White space does not count as a text, and the word count is 0 as well.
    s.content_html = " \n ";
    s.cover_path.reset();
    s.parse_error = c.server_error;
    const auto a = must(store_.save_pulled(s, sync_base()));
    EXPECT_EQ(a.parse_status, "failed");
    EXPECT_EQ(a.parse_error, c.stored_error);
    EXPECT_EQ(a.cover_path, std::nullopt);
  }
  EXPECT_EQ(must(store_.due_retry_ids(10)).size(), 2u);
  // The retry time equals the fixture's clock, so the row is due now, and no attempt has been
  // counted against it yet.
  EXPECT_EQ(scalar("SELECT MIN(parse_retry_at) || '/' || MAX(parse_attempts) FROM articles"), "1700000000000/0");
}

TEST_F(Pulling, ATakenOrUnsafeServerIdGetsAFreshId) {
  insert({.id = "s1", .url = "https://other.example/"});
  // The first ID is already taken by another article. The others cannot name a folder: one climbs
  // out of it, one is empty and one contains a slash.
  for (const std::string id : {"s1", "../s1", "", "a/b"}) {
    // The lengths 2, 5, 0 and 3 make four different addresses; with one address for all, the later
    // saves would find the first row and make no new ID.
    auto s = server_article(id, "https://news.example/" + std::to_string(id.size()));
    s.content_html = "<img src=\"images/1.png\">";
    // For the empty ID the cover path ends in a slash, so it has no file name at all.
    s.cover_path = "/x/" + std::string(id.empty() ? "" : "cover.jpg");
    const auto a = must(store_.save_pulled(s, sync_base()));
    EXPECT_NE(a.id, id);
    EXPECT_EQ(a.id.size(), 13u);
    EXPECT_EQ(a.id[0], 'r');
  }
  // Pictures are still asked for under the server's own ID, and only when
  // that ID is a plain name, never outside the folder.
  const auto seen = sync_.requests();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/images/s1/1.png"; }));
  // The address ending in 2 belongs to the server ID s1, two characters long. Its picture must lie
  // in the folder of the new local ID.
  EXPECT_TRUE(fs::exists(store_.image_dir(must(store_.find_by_url("https://news.example/2")).value()) / "1.png"));
  // A picture saved for ../s1 under the server's ID would have ended up here, beside the images
  // folder.
  for (const auto& name : entry_names(store_.root())) {
    EXPECT_TRUE(name == "images" || name.starts_with("reading.sqlite")) << name;
  }
  for (const auto& name : entry_names(store_.root() / "images")) {
    EXPECT_TRUE(name.size() == 13 && name[0] == 'r') << name;
  }
}

TEST_F(Pulling, AnExistingRowChangesOnlyWhenItHasNoTextAndTheServerHas) {
  insert({.id = "loc1", .url = "https://news.example/a", .title = "Local"});
  // A word count above 0 marks the row as having a text, so the pull must leave it alone although
  // the server's version differs.
  exec("UPDATE articles SET word_count = 5, progress_percent = 70 WHERE id = 'loc1'");
  const auto kept = must(store_.get("loc1"));
  EXPECT_EQ(must(store_.save_pulled(server_article("s1", "https://news.example/a"), sync_base())), kept);

  exec("UPDATE articles SET word_count = 0, parse_status = 'failed', parse_attempts = 2 WHERE id = 'loc1'");
  auto empty = server_article("s1", "https://news.example/a");
  // Now neither side has a text, so there is nothing to gain from an update and the row must stay
  // as it is.
  empty.word_count = 0;
  const auto unchanged = must(store_.get("loc1"));
  EXPECT_EQ(must(store_.save_pulled(empty, sync_base())), unchanged);

  must(store_.update_context("loc1", {"mine", "", "", "", "NONE"}));
  // The fragment is ignored in the look-up, so this still finds loc1 and does not make a second
  // row.
  const auto updated = must(store_.save_pulled(server_article("s1", "https://news.example/a#frag"), sync_base()));
  EXPECT_EQ(updated.id, "loc1");
  EXPECT_EQ(updated.title, "Pulled");
  EXPECT_EQ(updated.word_count, 120u);
  EXPECT_EQ(updated.parse_status, "ok");
  // The server said 30 percent and another reason. Progress, context and added_at are the reader's
  // local state and survive; title, text and status are replaced.
  EXPECT_EQ(updated.progress_percent, 70u);
  EXPECT_EQ(updated.context.saved_reason, "mine");
  EXPECT_EQ(updated.added_at, 1000);
  // Fetched under the server's ID s1 but stored under the local one.
  EXPECT_EQ(entry_names(store_.image_dir("loc1")), (std::vector<std::string>{"1.png", "cover.jpg"}));
  EXPECT_EQ(scalar("SELECT parse_attempts FROM articles WHERE id = 'loc1'"), "0");
}

TEST_F(Pulling, ABadUrlWritesNothing) {
  EXPECT_EQ(failure(store_.save_pulled(server_article("s1", "http://10.0.0.1/a"), sync_base())),
            "不能抓取本机或内网地址");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM articles"), "0");
  // The address is checked before any picture is asked for.
  EXPECT_TRUE(sync_.requests().empty());
}

// ---- Saves in child processes: killed part way, or racing this process ---------------------

std::string env_or_empty(const char* name) {
  // getenv gives null for an unset name, and a std::string must not be built from null.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The child half: saves what its environment names into the store
// VORN_SAVE_CHILD_ROOT, through the names of VORN_SAVE_CHILD_RESOLVE and the
// public proxy VORN_SAVE_CHILD_PROXY. VORN_SAVE_CHILD_MODE:
//   once     add(VORN_SAVE_CHILD_URL) once; the ID, or the failure's text, to VORN_SAVE_CHILD_OUT
//   add      add of VORN_SAVE_CHILD_URL?n=0, ?n=1, ... until killed
//   browser  add_browser_html of pages it is given, under such addresses
//   import   import_local_file of HTML files it writes into VORN_SAVE_CHILD_FILES
//   refetch  refetch(VORN_SAVE_CHILD_ID) over and over
// Runs only inside the child processes the tests below start.
TEST(SaveChild, SavesWhatItIsGiven) {
  const std::string mode = env_or_empty("VORN_SAVE_CHILD_MODE");
  // In a normal run of the test program the mode is unset, and this test steps aside; the endless
  // loop below would otherwise hang it.
  if (mode.empty()) GTEST_SKIP() << "runs only as the child of the tests below";
  // The child is a new program after exec, so it has none of the parent's network mapping and must
  // set up its own.
  http::set_test_network({{env_or_empty("VORN_SAVE_CHILD_RESOLVE")}, true});
  // The same folder the parent's store uses, so two processes work on one database and one set of
  // pictures.
  ReadingStore store{fs::path(env_or_empty("VORN_SAVE_CHILD_ROOT"))};
  ImageFetchSettings images;
  images.public_proxy = env_or_empty("VORN_SAVE_CHILD_PROXY");
  images.sleep = [](std::chrono::milliseconds) {};
  store.set_image_fetch(images);
  const std::string url = env_or_empty("VORN_SAVE_CHILD_URL");
  if (mode == "once") {
    auto saved = store.add(url);
    // The parent reads this file. An error text in it fails the comparison with the parent's ID
    // and shows the reason at the same time.
    vorn::testing::write_file(env_or_empty("VORN_SAVE_CHILD_OUT"), saved ? saved->id : saved.error().display());
    return;
  }
  const std::string origin = url.substr(0, url.find('/', url.find("://") + 3));
  // Has no end of its own; the parent's SIGKILL stops it, wherever it is by then.
  for (int i = 0;; ++i) {
    // A new number gives a new address. Repeating one address would end at the look-up, with no
    // save to interrupt.
    const std::string address = url + "?n=" + std::to_string(i);
    if (mode == "add") {
      (void)store.add(address);
    } else if (mode == "browser") {
      (void)store.add_browser_html(address, versioned_page(1000 + i, 3));
    } else if (mode == "import") {
      const fs::path file = fs::path(env_or_empty("VORN_SAVE_CHILD_FILES")) / (std::to_string(i) + ".html");
      // A local file has no site to resolve relative addresses against, so its pictures need the
      // origin. Versions from 2000 stay well apart from those counted by /live and those of the
      // browser pages.
      vorn::testing::write_file(file, versioned_page(2000 + i, 3, origin));
      (void)store.import_local_file(file);
    } else {
      (void)store.refetch(env_or_empty("VORN_SAVE_CHILD_ID"));
    }
  }
}

// Starts this program again with only SaveChild selected and `env` added.
pid_t start_save_child(std::vector<std::string> env) {
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // These pointers lead into the strings of env, so env must not grow or change once they are
  // taken.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  // execve finds the end of the list by this null pointer.
  envp.push_back(nullptr);
  // Plain arrays, because execve takes pointers to non-const characters. The name is free to
  // choose, as the program is found through /proc/self/exe.
  char arg0[] = "save-child";
  char arg1[] = "--gtest_filter=SaveChild.*";
  char* argv[] = {arg0, arg1, nullptr};
  const pid_t child = fork();
  if (child == 0) {
    execve("/proc/self/exe", argv, envp.data());
    // Reached only when execve fails. _exit leaves without running exit handlers or flushing
    // buffers copied from the parent, which would print its output twice.
    _exit(127);
  }
  return child;
}

class SavingInChildren : public Refetching {
 protected:
  std::vector<std::string> child_env(std::string mode) const {
    return {"VORN_SAVE_CHILD_MODE=" + mode, "VORN_SAVE_CHILD_ROOT=" + store_.root().string(),
            "VORN_SAVE_CHILD_RESOLVE=" + site_.resolve_entry("blog.example"),
            "VORN_SAVE_CHILD_PROXY=" + site("/public-proxy?url=")};
  }
};

// Saves of every kind killed with SIGKILL at points drawn at random; after
// each kill comes what the next start does. The store stays whole, no
// picture, folder or temporary file of an unfinished save survives the next
// start, and no row ever shows another version's pictures.
TEST_F(SavingInChildren, SavesKilledAtRandomPointsLeaveNothingHalfDone) {
  // Slows each picture down, so a save lasts longer and more of the kills land in the middle of
  // one.
  picture_delay_ = std::chrono::milliseconds(8);
  const auto refetched = must(store_.add(site("/live")));
  std::mt19937 random(20240611);
  // Both ends are included. The waits repeat from run to run because of the fixed seed, but where
  // a save stands at that moment still varies.
  std::uniform_int_distribution<int> after_ms(0, 400);
  int killed_mid_save = 0;
  for (const std::string mode : {"add", "browser", "import", "refetch"}) {
    for (int k = 0; k < 10; ++k) {
      auto env = child_env(mode);
      env.push_back("VORN_SAVE_CHILD_URL=" + site("/live"));
      env.push_back("VORN_SAVE_CHILD_FILES=" + (dir_ / "files").string());
      env.push_back("VORN_SAVE_CHILD_ID=" + refetched.id);
      fs::create_directories(dir_ / "files");
      // Read before the child starts, so a request it makes early is not missed.
      const std::size_t asked = site_.requests().size();
      const pid_t child = start_save_child(env);
      ASSERT_GT(child, 0);
      // The time is counted from the child's first request, however long it took to start.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // The limit of 60 seconds keeps the test from hanging when the child makes no request.
      while (site_.requests().size() == asked && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const int wait = after_ms(random);
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      ASSERT_EQ(kill(child, SIGKILL), 0);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      // kill also succeeds on a child that has ended but has not been waited for, so the wait
      // status is what shows that the signal ended it.
      ASSERT_TRUE(WIFSIGNALED(status)) << mode << " ended on its own";
      const std::string where = mode + ", killed " + std::to_string(wait) + " ms after its first request";

      // Counted before the sweep: files without an owner at this point are what the kill left
      // behind.
      if (!unowned_files(store_).empty()) ++killed_mid_save;
      EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok") << where;
      // Stands in for the next start of the program. What is checked after it must hold whatever
      // the child was doing.
      must(store_.sweep_unfinished_saves());
      EXPECT_EQ(unowned_files(store_), std::vector<std::string>{}) << where;
      EXPECT_EQ(version_mismatches(store_), std::vector<std::string>{}) << where;
    }
  }
  // Not a limit: proof that the kills met saves under way.
  EXPECT_GT(killed_mid_save, 0);
  // More than the one article saved at the start, so some saves of the children were completed as
  // well.
  EXPECT_GT(must(store_.list()).size(), 1u);
  std::printf("%d of 40 kills left an unfinished save for the next start\n", killed_mid_save);
}

// Two processes save one new address at once (each looked it up before the
// other stored it): both get the one article.
TEST_F(SavingInChildren, TwoProcessesSavingOneAddressBothGetTheOneArticle) {
  // Shared with the handler, so the counter lives as long as either needs it.
  auto held = std::make_shared<std::atomic<int>>(0);
  site_.on("/race", [held](const SeenRequest&) {
    // Both pages are answered only once both saves have asked for them.
    ++*held;
    // If the second save never comes, the first is answered after 30 seconds, and the check for a
    // count of 2 then fails instead of the test hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (*held < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, versioned_page(7, 3)};
  });
  auto env = child_env("once");
  env.push_back("VORN_SAVE_CHILD_URL=" + site("/race"));
  env.push_back("VORN_SAVE_CHILD_OUT=" + (dir_ / "child-out").string());
  const pid_t child = start_save_child(env);
  ASSERT_GT(child, 0);
  // Runs in this process while the child saves the same address; the handler holds back whichever
  // asks first.
  const auto mine = store_.add(site("/race"));
  int status = 0;
  // The child is waited for before the parent's own result is judged, so a failure there does not
  // leave it running.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Exactly two requests: both saves went past the look-up and fetched the page, so the conflict
  // arose at the insert.
  EXPECT_EQ(*held, 2);

  ASSERT_TRUE(mine) << mine.error().display();
  EXPECT_EQ(read_file(dir_ / "child-out"), mine->id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM articles"), "1");
  // Each save fetched pictures of its own, so those of the one that came second must have been
  // removed.
  EXPECT_EQ(unowned_files(store_), std::vector<std::string>{});
  EXPECT_EQ(version_mismatches(store_), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn::reading::testing
