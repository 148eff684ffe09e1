// The reading commands driven through the test transport, as the front end
// drives them: a reading store in a temporary folder (VORN_READING_STORE),
// pages and pictures from a loopback site reached through a name mapped to
// 127.0.0.1, and an opener that only records what it was asked to open.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/commands/dispatch.hpp"
#include "desktop/reading/state.hpp"
#include "desktop/shell/state.hpp"
#include "platform/json.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/desktop/transport_process.hpp"
#include "tests/support/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Returns the text as a JSON string literal with its quotes, so callers splice it into a
// hand-written request without adding their own. For example, a path with a quote or backslash in
// it still gives valid JSON.
std::string jq(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Without a store every reading command still decodes its arguments first,
// then refuses with one text; the clipboard and opening files need no store.
TEST(ReadingWithoutStore, DecodesFirstThenRefuses) {
  desktop::testing::AnswerLoop loop;
  shell::StateRegistry registry;
  // Built with no argument, the state holds no store; the rest of the test depends on that.
  registry.emplace<reading::ReadingState>();
  registry.freeze();
  const desktop::CommandEnv env = desktop::CommandEnv::from_registry(registry, desktop::AppLink());
  // The EXPECT_TRUE catches a misspelt or unregistered command name, which dispatch reports by
  // returning false, apart from a command that answers with the wrong text.
  auto call = [&](std::string_view name, std::string_view args) {
    desktop::testing::Replies replies;
    EXPECT_TRUE(desktop::commands().dispatch(env, name, desktop::Payload::parse(args), replies.responder()));
    return replies.wait(1).at(0);
  };
  const auto unavailable = desktop::testing::rejected("阅读库不可用：无法确定用户主目录");
  // Every argument set here is well formed, including the short array forms (four context texts,
  // five annotation values), so the only thing left to refuse is the store. A new store-backed
  // command belongs in this list with arguments that decode.
  for (auto [name, args] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"reading_list", "{}"},
           {"reading_get", R"({"id":"r1"})"},
           {"reading_progress", R"({"id":"r1","percent":5})"},
           {"reading_update_context", R"({"id":"r1","context":["","","",""]})"},
           {"reading_annotation_upsert", R"({"annotation":["a","r1","q",0,1]})"},
           {"reading_link_task", R"({"id":"r1","taskRef":"t","label":""})"},
           {"reading_quick_add", R"({"url":"https://example.com/"})"},
           {"reading_retry_parse", R"({"id":"r1"})"},
           {"reading_resume_pending", "{}"},
           {"reading_export_reference", R"({"id":"r1"})"},
           {"reading_add", R"({"url":"https://example.com/"})"},
           {"reading_refetch", R"({"id":"r1"})"},
           {"reading_export_article", R"({"id":"r1","format":"html","dir":"/tmp/x"})"}}) {
    EXPECT_EQ(call(name, args), unavailable) << name;
  }
  // The missing key before the store; a blank folder before the store.
  EXPECT_EQ(call("reading_get", "{}"),
            desktop::testing::rejected(
                "invalid args `id` for command `reading_get`: command reading_get missing required key id"));
  EXPECT_EQ(call("reading_export_article", R"({"id":"r1","format":"html","dir":" \t "})"),
            desktop::testing::rejected("保存目录为空"));
}

#ifdef VORN_TEST_TRANSPORT_EXE

using testing::Reply;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// A loopback site of fixed pages (the transport's helpers and the shared web
// server both name their records Reply, so this suite keeps its own).
class PageSite {
 public:
  // Binding happens here and only the listening moves to the thread, so port_ is known before the
  // constructor returns and url_at can be used at once. The system picks a free port, which keeps
  // parallel runs from colliding.
  PageSite() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The order matters: listen_after_bind returns only after the stop, so joining first would wait
  // forever, and destroying a thread that was not joined would end the program.
  ~PageSite() {
    server_.stop();
    thread_.join();
  }
  // The handler owns its copies of the body and type, moved into the lambda, so callers may pass
  // temporaries. A path that was never registered answers 404, which some tests lean on.
  void page(const std::string& path, std::string body, std::string type = "text/html; charset=utf-8") {
    server_.Get(path, [body = std::move(body), type = std::move(type)](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, type);
    });
  }
  std::string url_at(std::string_view host, std::string_view path) const {
    return fmt::format("http://{}:{}{}", host, port_, path);
  }
  // Entries have the form name:port:address, such as news.example:8080:127.0.0.1. The port is part
  // of the entry, so it can only be built once the site is bound.
  std::string resolve_entry(std::string_view host) const { return fmt::format("{}:{}:127.0.0.1", host, port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The PNG signature and 32 filler bytes, 40 in all, with no real image data behind them. The
// explicit length of 8 takes exactly the signature. The export test compares the saved picture
// with this string byte for byte.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, 'p');

// Builds the page that the title, picture and text checks rest on. The nav and footer surround the
// article as things that are not part of it, and the title stands in both the title element and
// the heading.
std::string article_page() {
  std::string body;
  for (int i = 0; i < 6; ++i) {
    body += "<p>Paragraph " + std::to_string(i) +
            " of the field notes, with enough words, commas, and clauses to read as prose, which the extractor "
            "rewards, since real articles are made of sentences like this one.</p>";
    // The figure follows the third paragraph, inside the running text. Its address is relative to
    // the site root, so it resolves to the /img/diagram.png page that the fixture serves.
    if (i == 2) body += "<figure><img src=\"/img/diagram.png\" alt=\"diagram\"></figure>";
  }
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Field Notes on Builds</title></head><body>"
         "<nav><a href=\"/\">Home</a></nav><article><h1>Field Notes on Builds</h1>" +
         body + "</article><footer>Footer</footer></body></html>";
}

class ReadingCommands : public ::testing::Test {
 protected:
  // start() runs while transport is being initialised, before this body, and already uses home,
  // bin and site. Those members must therefore stay declared above transport, and client below it.
  ReadingCommands() : transport(start()), client(transport.client()) {}

  testing::Transport start() {
    site.page("/notes", article_page());
    site.page("/img/diagram.png", kPng, "image/png");
    // The same page under a second address, so a test can save an article of its own without
    // touching /notes.
    site.page("/second", article_page());
    // An opener that records its one argument.
    fs::create_directories(bin);
    // The script appends its first argument and a newline to opened.txt in the home folder, so
    // each opening leaves one line that a test can count and compare.
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (home.path() / "opened.txt").string() + "\"\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // The recording opener's folder goes in front of the inherited PATH, so its xdg-open is found
    // before a real one, while the script can still find the usual tools. The fallback covers an
    // environment with no PATH at all.
    const char* path = std::getenv("PATH");
    // The image proxy points at /public on the site, which has no page there and answers 404. A
    // picture that turns up in an article has therefore come from its own address and not through
    // the proxy.
    return testing::Transport(home.path(),
                              {"VORN_READING_STORE=" + (home.path() / "reading").string(),
                               "VORN_TEST_RESOLVE=" + site.resolve_entry("news.example"), "VORN_TEST_ALLOW_LOOPBACK=1",
                               "VORN_TEST_PUBLIC_IMAGE_PROXY=" + site.url_at("news.example", "/public?url="),
                               "PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
  }

  std::string url(std::string_view path) const { return site.url_at("news.example", path); }

  Reply call(std::string_view cmd, std::string_view args) { return testing::invoke(client, cmd, args); }
  // Checks for status 200 and a JSON body and hands back the parsed value. A body that does not
  // parse gives a null value after the failure is recorded, so the test carries on instead of
  // reading an empty result.
  json::Value ok(std::string_view cmd, std::string_view args) {
    const Reply r = call(cmd, args);
    EXPECT_EQ(r.status, 200) << cmd << " " << args << ": " << r.body;
    auto v = json::parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : json::Value();
  }
  // Refusals are expected as status 400 with a JSON string as body, returned here without its
  // quotes. Any other body comes back raw, so a failed comparison shows what was really sent.
  std::string refused(std::string_view cmd, std::string_view args) {
    const Reply r = call(cmd, args);
    EXPECT_EQ(r.status, 400) << cmd << " " << args << ": " << r.body;
    auto v = json::parse(r.body);
    return v && v->is_string() ? *v->as_string() : r.body;
  }

  // The payload of the first event `name` whose payload holds `needle`
  // (waiting at most 60 s); empty when none came.
  std::string event(std::string_view name, std::string_view needle) {
    std::string received;
    std::string found;
    // The stream gets a client of its own, since the request stays open until the callback ends it
    // and client is needed for ordinary calls.
    httplib::Client stream = transport.client();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string head = fmt::format("event: {}\ndata: ", name);
    stream.Get("/events", [&](const char* data, std::size_t n) {
      received.append(data, n);
      // An event may be split over several chunks, so the text is collected and searched again
      // from the start each time. Finding the same event twice does no harm, as only the first
      // match is returned.
      for (std::size_t at = received.find(head); at != std::string::npos; at = received.find(head, at + 1)) {
        const std::size_t start = at + head.size();
        const std::size_t end = received.find('\n', start);
        // The data line has no newline yet, so its payload is incomplete; the next chunk will
        // bring the rest.
        if (end == std::string::npos) break;
        const std::string payload = received.substr(start, end - start);
        if (payload.find(needle) != std::string::npos) {
          found = payload;
          // Returning false ends the request. The client then reports it as cancelled, which is
          // why the result of Get is not looked at.
          return false;
        }
      }
      return std::chrono::steady_clock::now() < deadline;
    });
    return found;
  }

  // Turns a member into comparable text: strings as they are, other values as JSON, so the number
  // 40 becomes "40". A missing key gives "<absent>", which keeps it apart from a key that is
  // present but null.
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    if (m == nullptr) return "<absent>";
    if (m->is_null()) return "null";
    return m->is_string() ? *m->as_string() : json::write(*m);
  }
  // Keys come back in the order of the object, so comparing against a list checks the order of the
  // fields as well as their names. A value that is not an object gives an empty list.
  static std::vector<std::string> keys(const json::Value& v) {
    std::vector<std::string> out;
    if (const json::Object* o = v.as_object()) {
      for (const auto& m : *o) out.push_back(m.key);
    }
    return out;
  }

  // A note saved through the commands; its id.
  std::string note(std::string_view markdown) {
    return text(ok("reading_note_append", "{\"markdown\":" + jq(markdown) + "}"), "id");
  }

  // The order of these members is load-bearing: bin is built from home, and transport's start()
  // needs home, bin and site. In reverse, the client and the transport go first, while the site
  // and the folder are still there.
  TempDir home;
  fs::path bin = home.path() / "bin";
  PageSite site;
  testing::Transport transport;
  httplib::Client client;
};

// The exact fields, in order, of a summary record. Tests compare the whole list, so a field added,
// dropped or moved in the record has to be changed here too; the detail record starts with the
// same list.
const std::vector<std::string> kSummaryKeys = {
    "id",       "url",         "title",           "site_name", "excerpt",          "byline",      "cover_path",
    "word_count", "reading_minutes", "added_at", "last_opened_at", "progress_percent", "progress_anchor",
    "read_at",  "annotation_count", "parse_status", "parse_error", "kind",           "updated_at"};

// The outside check: a link saved from a loopback page, parsed in the
// background, read, annotated and exported.
TEST_F(ReadingCommands, QuickAddParseReadAnnotateAndExport) {
  const json::Value added = ok("reading_quick_add", "{\"url\":" + jq(url("/notes")) + "}");
  EXPECT_EQ(keys(added), kSummaryKeys);
  // The answer comes back before the page has been parsed, so the fields taken from the page can
  // only be checked after the event below.
  EXPECT_EQ(text(added, "parse_status"), "pending");
  const std::string id = text(added, "id");

  // Waiting for this event is what makes the following read dependable: it tells that the
  // background parse of this id is over, and the exact payload also shows that it succeeded.
  EXPECT_EQ(event("reading://parsed", id), "{\"id\":\"" + id + "\",\"status\":\"ok\",\"error\":null}");

  json::Value detail = ok("reading_get", "{\"id\":" + jq(id) + "}");
  std::vector<std::string> detail_keys = kSummaryKeys;
  // A detail record is the summary followed by these five keys, in this order.
  for (const char* k : {"content_html", "markdown", "image_dir", "annotations", "context"}) detail_keys.push_back(k);
  EXPECT_EQ(keys(detail), detail_keys);
  EXPECT_EQ(text(detail, "title"), "Field Notes on Builds");
  EXPECT_EQ(text(detail, "parse_status"), "ok");
  // Nothing before this call has opened the item, yet its own answer already carries the opening
  // time.
  EXPECT_NE(text(detail, "last_opened_at"), "null");
  // The picture was /img/diagram.png on the page; the stored article refers to its local copy,
  // numbered from 1.
  EXPECT_NE(text(detail, "content_html").find("src=\"images/1.png\""), std::string::npos) << text(detail, "content_html");
  // The whole context of a fresh item is compared as text: empty strings, revisit type NONE and
  // empty link lists, not nulls or missing keys.
  EXPECT_EQ(json::write(*detail.find("context")),
            "{\"saved_reason\":\"\",\"focus_questions\":\"\",\"revisit_condition\":\"\",\"personal_notes\":\"\","
            "\"revisit_type\":\"NONE\",\"parse_status\":\"ok\",\"project_links\":[],\"task_links\":[]}");

  // The anchor is sent with blanks around it and must come back trimmed, as idx:3.
  const json::Value progressed =
      ok("reading_progress", "{\"id\":" + jq(id) + ",\"percent\":40,\"anchor\":\" idx:3 \"}");
  EXPECT_EQ(keys(progressed), kSummaryKeys);
  EXPECT_EQ(text(progressed, "progress_percent"), "40");
  EXPECT_EQ(text(progressed, "progress_anchor"), "idx:3");

  // The range is half open: from 10 to 21 is 11 characters, the length of the quote "Paragraph 1".
  const json::Value note_mark = ok(
      "reading_annotation_upsert",
      "{\"annotation\":{\"id\":\"a1\",\"article_id\":" + jq(id) + ",\"quote\":\"Paragraph 1\",\"start\":10,\"end\":21,"
      "\"note\":\"Worth quoting in the design doc\"}}");
  EXPECT_EQ(keys(note_mark),
            (std::vector<std::string>{"id", "article_id", "quote", "start", "end", "note", "created_at", "updated_at"}));
  EXPECT_EQ(text(note_mark, "note"), "Worth quoting in the design doc");
  detail = ok("reading_get", "{\"id\":" + jq(id) + "}");
  EXPECT_EQ(text(detail, "annotation_count"), "1");
  // The stored annotation must read back exactly as the upsert answered it, both timestamps
  // included.
  EXPECT_EQ(json::write(*detail.find("annotations")), "[" + json::write(note_mark) + "]");

  // The test does not create this folder, so the export has to make it along with the article's
  // own folder inside.
  const fs::path out = home.path() / "Exports";
  // The prefix ends in a space, which must survive: it goes before the title in both the folder
  // name and the file name.
  const json::Value written = ok(
      "reading_export_article",
      "{\"id\":" + jq(id) + ",\"format\":\"markdown\",\"dir\":" + jq(out.string()) + ",\"prefix\":\"读 \"}");
  EXPECT_EQ(keys(written), (std::vector<std::string>{"path", "dir", "images"}));
  EXPECT_EQ(text(written, "dir"), (out / "读 Field Notes on Builds").string());
  EXPECT_EQ(text(written, "path"), (out / "读 Field Notes on Builds" / "读 Field Notes on Builds.md").string());
  EXPECT_EQ(text(written, "images"), "1");
  const std::string md = read_file(text(written, "path"));
  // The export opens with the title as a heading; rfind at position 0 yields 0 only for a match at
  // the very start.
  EXPECT_EQ(md.rfind("# Field Notes on Builds\n\n", 0), 0u) << md;
  EXPECT_NE(md.find("- 原始链接：" + url("/notes") + "\n"), std::string::npos) << md;
  EXPECT_NE(md.find("Paragraph 5 of the field notes"), std::string::npos) << md;
  // In an export the picture lies under img/, not images/ as in the store, and its bytes must be
  // unchanged.
  EXPECT_EQ(read_file(out / "读 Field Notes on Builds" / "img" / "1.png"), kPng);

  // A quick note exports the same way and holds its text.
  const std::string note_id = note("# Follow-up\n\nAsk about the cache keys.");
  // The format is given here as a map with one key and a null value, which must mean the same as
  // the plain string "markdown" used above.
  const json::Value note_file =
      ok("reading_export_article", "{\"id\":" + jq(note_id) + ",\"format\":{\"markdown\":null},\"dir\":" + jq(out.string()) + "}");
  EXPECT_NE(read_file(text(note_file, "path")).find("Ask about the cache keys."), std::string::npos);

  // The exported file and its folder open through the opener as file://
  // addresses. Each opener runs on its own, so the second is asked for only
  // once the first has written its line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both waits share the one deadline, so together they last at most about 30 seconds. Running out
  // of time is not reported here; the comparison of the file's content afterwards fails instead.
  auto wait_for_lines = [&](long lines) {
    auto seen = [&] {
      // The file does not exist until the first opener has run, so its absence counts as no lines.
      // Only finished lines count, as the script writes the newline last.
      const std::string lines_so_far =
          fs::exists(home.path() / "opened.txt") ? read_file(home.path() / "opened.txt") : "";
      return std::count(lines_so_far.begin(), lines_so_far.end(), '\n');
    };
    while (seen() < lines && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  EXPECT_EQ(ok("open_exported_file", "{\"path\":" + jq(text(written, "path")) + "}"), json::Value());
  wait_for_lines(1);
  EXPECT_EQ(ok("open_exported_dir", "{\"path\":" + jq(text(written, "dir")) + "}"), json::Value());
  wait_for_lines(2);
  // The addresses are percent-encoded as UTF-8 with the slashes kept: 读 becomes %E8%AF%BB and a
  // space becomes %20.
  EXPECT_EQ(read_file(home.path() / "opened.txt"),
            "file://" + (out / "%E8%AF%BB%20Field%20Notes%20on%20Builds" / "%E8%AF%BB%20Field%20Notes%20on%20Builds.md").string() +
                "\nfile://" + (out / "%E8%AF%BB%20Field%20Notes%20on%20Builds").string() + "\n");
}

TEST_F(ReadingCommands, ItemCommandsAnswerTheirRecordsAndTheStoresTexts) {
  const std::string id = text(ok("reading_add", "{\"url\":" + jq(url("/second")) + "}"), "id");
  EXPECT_EQ(text(ok("reading_add", "{\"url\":" + jq(url("/second")) + "}"), "id"), id);  // saved: the same row

  // Notes beside articles, newest first.
  const std::string note_id = note("A thought to keep");
  const json::Value list = ok("reading_list", "{}");
  // An assertion that stops the test, because the next lines index both entries. Two also confirms
  // that saving the same address twice left a single article.
  ASSERT_EQ(list.as_array()->size(), 2u);
  EXPECT_EQ(text((*list.as_array())[0], "id"), note_id);
  EXPECT_EQ(text((*list.as_array())[0], "kind"), "note");
  EXPECT_EQ(keys((*list.as_array())[1]), kSummaryKeys);

  // Marking an item read sets its progress to 100 and stamps the time; marking it unread takes the
  // progress back to 0.
  const json::Value read = ok("reading_set_read", "{\"id\":" + jq(id) + ",\"read\":true}");
  EXPECT_EQ(text(read, "progress_percent"), "100");
  EXPECT_NE(text(read, "read_at"), "null");
  EXPECT_EQ(text(ok("reading_set_read", "{\"id\":" + jq(id) + ",\"read\":false}"), "progress_percent"), "0");
  // An explicit null anchor is accepted and stays null, while the percentage is still recorded.
  EXPECT_EQ(text(ok("reading_progress", "{\"id\":" + jq(id) + ",\"percent\":30,\"anchor\":null}"), "progress_anchor"),
            "null");

  // One request covers three rules: the reason is trimmed from " why " to "why", the unknown key
  // extra is ignored, and the revisit type left out becomes NONE.
  const json::Value context = ok(
      "reading_update_context",
      "{\"id\":" + jq(id) + ",\"context\":{\"saved_reason\":\" why \",\"focus_questions\":\"\",\"revisit_condition\":\"\","
      "\"personal_notes\":\"mine\",\"extra\":1}}");
  EXPECT_EQ(text(*context.find("context"), "saved_reason"), "why");
  EXPECT_EQ(text(*context.find("context"), "revisit_type"), "NONE");

  json::Value linked = ok("reading_link_project", "{\"id\":" + jq(id) + ",\"projectRef\":\"proj\",\"label\":\"Proj\"}");
  // This is a reference into linked, so it may only be used until linked is assigned again a few
  // lines down.
  const json::Value& link = (*linked.find("context")->find("project_links")->as_array())[0];
  EXPECT_EQ(keys(link), (std::vector<std::string>{"reference", "label", "created_at"}));
  EXPECT_EQ(text(link, "reference"), "proj");
  linked = ok("reading_link_task", "{\"id\":" + jq(id) + ",\"taskRef\":\"t-1\",\"label\":\"\"}");
  // The same link is sent twice on purpose; the list must still hold one entry.
  linked = ok("reading_link_task", "{\"id\":" + jq(id) + ",\"taskRef\":\"t-1\",\"label\":\"\"}");
  EXPECT_EQ(linked.find("context")->find("task_links")->as_array()->size(), 1u);
  EXPECT_EQ(refused("reading_link_task", "{\"id\":" + jq(id) + ",\"taskRef\":\"  \",\"label\":\"\"}"), "关联引用不能为空");

  const json::Value card = ok("reading_export_reference", "{\"id\":" + jq(id) + "}");
  ASSERT_TRUE(card.is_string());
  EXPECT_NE(card.as_string()->find("# 收藏原因\n\nwhy"), std::string::npos) << *card.as_string();
  // The project's line shows the reference with its label in full-width brackets.
  EXPECT_NE(card.as_string()->find("# 关联项目\n\n- proj（Proj）\n"), std::string::npos);
  const json::Value index = ok("reading_export_project_index", "{\"projectRef\":\"proj\"}");
  // The item was last marked unread and stands at 30 percent, so the index lists it under the
  // heading for items still to be read.
  EXPECT_NE(index.as_string()->find("## 待阅读\n\n### Field Notes on Builds\n"), std::string::npos) << *index.as_string();

  // Only the project link goes; the task link and the texts stay. The task links are copied from
  // the earlier answer because they hold a creation time that differs on every run.
  EXPECT_EQ(text(ok("reading_unlink_project", "{\"id\":" + jq(id) + ",\"projectRef\":\"proj\"}"), "context"),
            "{\"saved_reason\":\"why\",\"focus_questions\":\"\",\"revisit_condition\":\"\",\"personal_notes\":\"mine\","
            "\"revisit_type\":\"NONE\",\"parse_status\":\"ok\",\"project_links\":[],\"task_links\":" +
                json::write(*linked.find("context")->find("task_links")) + "}");
  // With no link left to remove, the refusal uses the same text as for a missing item. The item is
  // still there, as the next call shows.
  EXPECT_EQ(refused("reading_unlink_project", "{\"id\":" + jq(id) + ",\"projectRef\":\"proj\"}"), "阅读记录不存在: " + id);
  EXPECT_EQ(text(ok("reading_unlink_task", "{\"id\":" + jq(id) + ",\"taskRef\":\"t-1\"}"), "id"), id);

  // Notes and annotations.
  EXPECT_EQ(text(ok("reading_note_update", "{\"id\":" + jq(note_id) + ",\"markdown\":\"Rewritten thought\"}"), "title"),
            "Rewritten thought");
  EXPECT_EQ(refused("reading_note_update", "{\"id\":" + jq(id) + ",\"markdown\":\"x\"}"), "该条目不是随记: " + id);
  EXPECT_EQ(refused("reading_note_update", "{\"id\":" + jq(note_id) + ",\"markdown\":\"  \"}"), "随记内容为空");
  // A range from 5 to 5 holds nothing and is refused, although the item exists.
  EXPECT_EQ(refused("reading_annotation_upsert", "{\"annotation\":[\"a\"," + jq(id) + ",\"q\",5,5]}"),
            "标记无效: 标记范围为空");
  // Here the range is valid, so what is refused is the unknown item.
  EXPECT_EQ(refused("reading_annotation_upsert", "{\"annotation\":[\"a\",\"nope\",\"q\",1,5]}"), "阅读记录不存在: nope");
  // Deleting an annotation that does not exist succeeds, unlike removing an item that does not
  // exist.
  EXPECT_EQ(ok("reading_annotation_delete", "{\"id\":\"never-made\"}"), json::Value());

  // Parse again, import, browser pages.
  const json::Value refetched = ok("reading_refetch", "{\"id\":" + jq(id) + "}");
  // Fetching again keeps the row and its id, so links and notes that refer to the item stay valid.
  EXPECT_EQ(text(refetched, "id"), id);
  EXPECT_EQ(text(*refetched.find("context"), "personal_notes"), "mine");  // the reading context stays
  write_file(home.path() / "plan.md", "# Plan\n\nShip the **reader**.\n");
  const json::Value imported = ok("reading_import_file", "{\"path\":" + jq((home.path() / "plan.md").string()) + "}");
  EXPECT_EQ(text(imported, "site_name"), "本地导入");
  // Only regular files are read: a folder, and a FIFO that no one writes to
  // (it would never end), are refused before anything is read.
  ASSERT_EQ(::mkfifo((home.path() / "pipe.md").c_str(), 0600), 0);
  EXPECT_EQ(refused("reading_import_file", "{\"path\":" + jq(home.path().string()) + "}"),
            "I/O error for " + home.path().string() + ": Is a directory (os error 21)");
  EXPECT_EQ(refused("reading_import_file", "{\"path\":" + jq((home.path() / "pipe.md").string()) + "}"),
            "只能导入普通文件");
  // The site has no page at /captured, so the title can only have come from the HTML passed in;
  // the address merely identifies the item.
  const json::Value captured =
      ok("reading_import_browser", "{\"url\":" + jq(url("/captured")) + ",\"html\":" + jq(article_page()) + "}");
  EXPECT_EQ(text(captured, "title"), "Field Notes on Builds");
  EXPECT_EQ(refused("reading_import_browser", "{\"url\":" + jq(url("/blank")) + ",\"html\":\"  \"}"),
            "抓取失败: 浏览器页面内容为空或过大");

  // Removal.
  EXPECT_EQ(ok("reading_remove", "{\"id\":" + jq(id) + "}"), json::Value());
  // Once removed, the id is unknown to reading, removing and parsing again alike, each with the
  // same text.
  EXPECT_EQ(refused("reading_get", "{\"id\":" + jq(id) + "}"), "阅读记录不存在: " + id);
  EXPECT_EQ(refused("reading_remove", "{\"id\":" + jq(id) + "}"), "阅读记录不存在: " + id);
  EXPECT_EQ(refused("reading_retry_parse", "{\"id\":" + jq(id) + "}"), "阅读记录不存在: " + id);

  // Address refusals and the clipboard (no display here: null).
  EXPECT_EQ(refused("reading_quick_add", "{\"url\":\"ftp://example.com/\"}"), "只能添加 http/https 链接");
  // A literal loopback address is refused even though this transport runs with
  // VORN_TEST_ALLOW_LOOPBACK=1; the tests reach the site only through its mapped name.
  EXPECT_EQ(refused("reading_add", "{\"url\":\"http://127.0.0.1/\"}"), "不能抓取本机或内网地址");
  EXPECT_EQ(ok("reading_clipboard_text", "{}"), json::Value());
}

TEST_F(ReadingCommands, OpeningExportedFilesChecksWhatItOpens) {
  const fs::path dir = home.path() / "exports";
  // A folder whose name ends in .md gets past the check of the extension and must be caught by the
  // check for a file.
  fs::create_directories(dir / "folder.md");
  // The extension is in capitals to show that its case does not matter.
  write_file(dir / "page.HTML", "<p>x</p>");
  write_file(dir / "notes.txt", "x");
  struct Case {
    std::string command;
    fs::path path;
    std::string expected;  // "" = opened
  };
  const std::string enoent = "No such file or directory (os error 2)";
  // page.htm, a.markdown and noextension are never created, yet they are refused for their
  // extension and not as missing, so the extension is checked before the disk. gone.md has a good
  // extension and does reach the missing-file text.
  const std::vector<Case> cases = {
      {"open_exported_file", dir / "page.HTML", ""},
      {"open_exported_file", dir / "notes.txt", "只能打开另存为导出的 .html / .md 文件"},
      {"open_exported_file", dir / "page.htm", "只能打开另存为导出的 .html / .md 文件"},
      {"open_exported_file", dir / "a.markdown", "只能打开另存为导出的 .html / .md 文件"},
      {"open_exported_file", dir / "noextension", "只能打开另存为导出的 .html / .md 文件"},
      {"open_exported_file", dir / "gone.md", "文件不存在：" + enoent},
      {"open_exported_file", dir / "folder.md", "路径不是文件"},
      {"open_exported_dir", dir, ""},
      {"open_exported_dir", dir / "page.HTML", "路径不是目录"},
      {"open_exported_dir", dir / "gone", "目录不存在：" + enoent},
  };
  for (const Case& c : cases) {
    const std::string args = "{\"path\":" + jq(c.path.string()) + "}";
    if (c.expected.empty()) {
      // A successful opening answers null; what the opener was given is checked in the export
      // test.
      EXPECT_EQ(call(c.command, args).body, "null") << c.path;
    } else {
      EXPECT_EQ(refused(c.command, args), c.expected) << c.path;
    }
  }
}

// Each reader's refusals, as the shell's argument message.
TEST_F(ReadingCommands, BadPayloadsAreRefusedWithTheReadersTexts) {
  struct Case {
    std::string command;
    std::string args;
    std::string expected;
  };
  // These prefixes name the argument and the command; what a case adds after them is the reader's
  // own message, so a mismatch shows which half changed.
  const std::string up = "invalid args `annotation` for command `reading_annotation_upsert`: ";
  const std::string cx = "invalid args `context` for command `reading_update_context`: ";
  const std::string ex = "invalid args `format` for command `reading_export_article`: ";
  // The members of a valid annotation without braces or a note, so a case can add a faulty note
  // and be sure that nothing else is wrong.
  const std::string ok_anno = R"("id":"a","article_id":"r","quote":"q","start":1,"end":2)";
  // No item r exists here, yet none of the expected texts says so: the arguments are refused
  // before any item is looked up. The bounds sit at the edges: 4294967296 is one more than a u32
  // can hold, and arrays of 4 and 7 values fall just outside the 5 to 6 an annotation takes, as 3
  // and 6 do for the 4 to 5 of a context.
  const std::vector<Case> cases = {
      // AnnotationPayload
      {"reading_annotation_upsert", "{}",
       up + "command reading_annotation_upsert missing required key annotation"},
      {"reading_annotation_upsert", R"({"annotation":null})", up + "invalid type: null, expected struct AnnotationPayload"},
      {"reading_annotation_upsert", R"({"annotation":"a"})",
       up + "invalid type: string \"a\", expected struct AnnotationPayload"},
      {"reading_annotation_upsert", R"({"annotation":{"id":"a","quote":"q","start":1,"end":2}})",
       up + "missing field `article_id`"},
      {"reading_annotation_upsert", R"({"annotation":{"id":null,"article_id":"r","quote":"q","start":1,"end":2}})",
       up + "invalid type: null, expected a string"},
      {"reading_annotation_upsert", "{\"annotation\":{" + ok_anno + ",\"note\":null}}",
       up + "invalid type: null, expected a string"},
      {"reading_annotation_upsert", "{\"annotation\":{" + ok_anno + ",\"note\":\"a\",\"note\":\"b\"}}",
       up + "duplicate field `note`"},
      {"reading_annotation_upsert", R"({"annotation":{"id":"a","article_id":"r","quote":"q","start":3.5,"end":4}})",
       up + "invalid type: floating point `3.5`, expected u32"},
      {"reading_annotation_upsert", R"({"annotation":{"id":"a","article_id":"r","quote":"q","start":-1,"end":4}})",
       up + "invalid value: integer `-1`, expected u32"},
      {"reading_annotation_upsert", R"({"annotation":{"id":"a","article_id":"r","quote":"q","start":1,"end":4294967296}})",
       up + "invalid value: integer `4294967296`, expected u32"},
      {"reading_annotation_upsert", R"({"annotation":["a","r","q",1]})",
       up + "invalid length 4, expected struct AnnotationPayload with 6 elements"},
      {"reading_annotation_upsert", R"({"annotation":["a","r","q",1,2,"n","extra"]})",
       up + "invalid length 7, expected fewer elements in array"},
      // ReadingContextInput
      {"reading_update_context", R"({"id":"r","context":{}})", cx + "missing field `saved_reason`"},
      {"reading_update_context",
       R"({"id":"r","context":{"saved_reason":"","revisit_condition":"","personal_notes":""}})",
       cx + "missing field `focus_questions`"},
      {"reading_update_context",
       R"({"id":"r","context":{"saved_reason":"","focus_questions":"","revisit_condition":"","personal_notes":"","revisit_type":null}})",
       cx + "invalid type: null, expected a string"},
      {"reading_update_context",
       R"({"id":"r","context":{"saved_reason":1,"focus_questions":"","revisit_condition":"","personal_notes":""}})",
       cx + "invalid type: integer `1`, expected a string"},
      {"reading_update_context", R"({"id":"r","context":true})",
       cx + "invalid type: boolean `true`, expected struct ReadingContextInput"},
      {"reading_update_context", R"({"id":"r","context":["","",""]})",
       cx + "invalid length 3, expected struct ReadingContextInput with 5 elements"},
      {"reading_update_context", R"({"id":"r","context":["","","","","NONE",""]})",
       cx + "invalid length 6, expected fewer elements in array"},
      // ExportFormat
      {"reading_export_article", R"({"id":"r","format":"pdf","dir":"/tmp"})",
       ex + "unknown variant `pdf`, expected `html` or `markdown`"},
      {"reading_export_article", R"({"id":"r","format":5,"dir":"/tmp"})",
       ex + "invalid type: integer `5`, expected string or map"},
      {"reading_export_article", R"({"id":"r","format":{"html":1},"dir":"/tmp"})",
       ex + "invalid type: integer `1`, expected unit"},
      {"reading_export_article", R"({"id":"r","format":{},"dir":"/tmp"})",
       ex + "invalid value: map, expected map with a single key"},
      // Plain arguments
      {"reading_set_read", R"({"id":"r","read":"yes"})",
       "invalid args `read` for command `reading_set_read`: invalid type: string \"yes\", expected a boolean"},
      {"reading_progress", R"({"id":"r","percent":-5})",
       "invalid args `percent` for command `reading_progress`: invalid value: integer `-5`, expected u32"},
      {"reading_progress", R"({"id":"r","percent":5,"anchor":7})",
       "invalid args `anchor` for command `reading_progress`: invalid type: integer `7`, expected a string"},
      {"reading_link_project", R"({"id":"r","label":""})",
       "invalid args `projectRef` for command `reading_link_project`: command reading_link_project missing required key projectRef"},
      {"reading_quick_add", R"({"url":"https://a.example/","imageProxyBase":1})",
       "invalid args `imageProxyBase` for command `reading_quick_add`: invalid type: integer `1`, expected a string"},
      {"reading_get", R"(["r"])",
       "invalid args `id` for command `reading_get`: command reading_get missing required key id"},
  };
  // Command and arguments are printed with a failure, since many cases share a command and would
  // otherwise look alike.
  for (const Case& c : cases) EXPECT_EQ(refused(c.command, c.args), c.expected) << c.command << " " << c.args;
}

TEST_F(ReadingCommands, ArrayFormsAndDefaultsOfTheRecords) {
  const std::string id = note("Note for the records");
  // The array gives the fields in record order: id, article, quote, start, end. The sixth, the
  // note, is left out and defaults to an empty string; 0 to 4 spans the word "Note".
  const json::Value anno = ok("reading_annotation_upsert", "{\"annotation\":[\"a2\"," + jq(id) + ",\"Note\",0,4]}");
  EXPECT_EQ(text(anno, "note"), "");
  // Four texts are enough for a context: they fill the fields in order, so "d" lands in the
  // personal notes, and the missing fifth becomes NONE.
  const json::Value ctx = ok("reading_update_context", "{\"id\":" + jq(id) + ",\"context\":[\"a\",\"b\",\"c\",\"d\"]}");
  EXPECT_EQ(text(*ctx.find("context"), "revisit_type"), "NONE");
  EXPECT_EQ(text(*ctx.find("context"), "personal_notes"), "d");
  // A null suffix is accepted, and the plain string "html" decides the extension of the written
  // file.
  const json::Value html = ok("reading_export_article", "{\"id\":" + jq(id) + ",\"format\":\"html\",\"dir\":" +
                                                            jq((home.path() / "x").string()) + ",\"suffix\":null}");
  EXPECT_TRUE(text(html, "path").ends_with(".html")) << text(html, "path");
  // The format and folder are fine here, so the refusal comes from looking up the item.
  EXPECT_EQ(refused("reading_export_article", "{\"id\":\"nope\",\"format\":\"html\",\"dir\":" + jq(home.path().string()) + "}"),
            "阅读记录不存在: nope");
}

#endif

}  // namespace
}  // namespace vorn
