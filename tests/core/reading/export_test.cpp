// Article export (Markdown and HTML with pictures), the reference card and the
// project index, on a real store in a temporary folder. Remote pictures come
// from a loopback server reached through a name mapped to 127.0.0.1.
#include "core/reading/export.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "tests/core/reading/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web_server.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn::reading {
namespace {

namespace fs = std::filesystem;
using testing::must;
using testing::Row;
using vorn::testing::read_file;
using vorn::testing::WebServer;
using vorn::testing::entry_names;
using vorn::testing::write_file;
using namespace std::string_literals;

const fs::path kFixtures = fs::path(VORN_SOURCE_DIR) / "tests/core/reading/fixtures/export";

// A tiny PNG's first bytes: enough for the picture download to name it .png.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

class ExportTest : public testing::StoreTest {
 protected:
  ExportTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~ExportTest() override { http::set_test_network({}); }

  fs::path target() const { return dir_.path() / "out"; }

  // A picture file in the article's images folder.
  void stored_picture(std::string_view id, const std::string& rel, std::string_view bytes = "jpeg-bytes") {
    const fs::path p = store_.image_dir(id) / rel;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
  }

  ExportResult exported(std::string_view id, ExportFormat format, ExportOptions options = {},
                        std::optional<ExportDownloader> downloader = std::nullopt) {
    return must(export_article(store_, id, format, target(), options, downloader));
  }
};

// The golden files: every line of both templates, escaping in the HTML head,
// the byline and date, image links rewritten to img/ in both bodies.
TEST_F(ExportTest, WritesTheGoldenMarkdownAndHtml) {
  insert(Row{.id = "r1",
             .url = "https://example.com/a?x=1&y=2",
             .title = "Über <Tags> & \"Quotes\"",
             .site_name = "Example Site",
             .byline = "Ann & Bob",
             .content_html = "<p>Hello</p><img src=\"images/1.jpg\"><p>again</p><img src=\"images/1.jpg\">"
                             "<img src=\"https://gone.example/x.png\">",
             .markdown = "\n\nHello\n\n![one](images/1.jpg)\n\n![far](https://gone.example/x.png)\n\n",
             .added_at = 1'700'000'000'999});
  stored_picture("r1", "1.jpg");

  const ExportResult md = exported("r1", ExportFormat::Markdown);
  const fs::path folder = target() / "Über Tags & Quotes";
  EXPECT_EQ(md.dir, folder.string());
  EXPECT_EQ(md.path, (folder / "Über Tags & Quotes.md").string());
  EXPECT_EQ(md.images, 1u);  // the same reference twice is one picture; the remote one needs a downloader
  EXPECT_EQ(read_file(md.path), read_file(kFixtures / "article.md"));
  EXPECT_EQ(read_file(folder / "img" / "1.jpg"), "jpeg-bytes");

  const ExportResult page = exported("r1", ExportFormat::Html);
  EXPECT_EQ(page.dir, md.dir);  // the folder is reused
  EXPECT_EQ(page.path, (folder / "Über Tags & Quotes.html").string());
  EXPECT_EQ(read_file(page.path), read_file(kFixtures / "article.html"));
  EXPECT_EQ(md.serialize(), "{\"path\":\"" + md.path + "\",\"dir\":\"" + md.dir + "\",\"images\":1}");
}

TEST_F(ExportTest, WithoutBylineOrMarkdownTheBodyIsConvertedFromTheRewrittenHtml) {
  insert(Row{.id = "r2", .title = "Plain", .site_name = "S", .content_html = "<p>Body <b>bold</b></p><img src=\"images/a.png\">"});
  stored_picture("r2", "a.png");
  const std::string md = read_file(exported("r2", ExportFormat::Markdown).path);
  EXPECT_EQ(md.find("作者"), std::string::npos);
  EXPECT_NE(md.find("**bold**"), std::string::npos) << md;
  EXPECT_NE(md.find("img/a.png"), std::string::npos) << md;
  const std::string html = read_file(exported("r2", ExportFormat::Html).path);
  EXPECT_NE(html.find("<p> · S · 1970-01-01 · <a href="), std::string::npos) << html;
}

TEST_F(ExportTest, CleansNames) {
  struct Case {
    std::string text;
    NamePart part;
    std::string expected;
  };
  const std::string forty(40, 'p');
  const std::vector<Case> cases = {
      {"  a:b*c?d\"e<f>g|h/i\\j ", NamePart::Prefix, "abcdefghij "},  // a prefix may end in a space
      {"\x01\x1f" "x\x7f" "\xC2\x80y\xC2\x9F", NamePart::Prefix, "xy"},  // C0 and C1 controls go
      {" end . .", NamePart::Suffix, " end"},                         // a suffix may start with a space
      {"v1...", NamePart::Suffix, "v1"},
      {std::string(50, 'p'), NamePart::Prefix, forty},
      {std::string(39, 's') + " .x", NamePart::Suffix, std::string(39, 's')},  // cut to 40, then trimmed again
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_name_part(c.text, c.part), c.expected) << c.text;
  }
  EXPECT_EQ(clean_name_part("文章:标题：副标题", NamePart::Prefix), "文章标题：副标题");  // only the ASCII colon

  // Forbidden characters go first (a tab is a control), then white space runs
  // (the ideographic space too) become one space.
  EXPECT_EQ(clean_title("  Many \u3000 words\there. ", 80, "r1"), "Many wordshere");
  EXPECT_EQ(clean_title("***???", 80, "r9"), "article-r9");
  EXPECT_EQ(clean_title("...", 80, "r9"), "article-r9");
  EXPECT_EQ(clean_title("abcdefg.ij", 8, "r9"), "abcdefg");  // cut to 8, then the dot goes
  EXPECT_EQ(clean_title("一二三四五六七八九十", 8, "r9"), "一二三四五六七八");
}

TEST_F(ExportTest, NameBudgetFolderReuseAndUniqueFiles) {
  insert(Row{.id = "r3", .title = "Twelve chars"});
  const ExportResult first = exported("r3", ExportFormat::Markdown, {std::string(40, 'P'), std::string(40, 'S')});
  const std::string name = std::string(40, 'P') + "Twelve c" + std::string(40, 'S');
  EXPECT_EQ(fs::path(first.path).filename(), name + ".md");

  const ExportResult again = exported("r3", ExportFormat::Markdown, {std::string(40, 'P'), std::string(40, 'S')});
  EXPECT_EQ(again.dir, first.dir);
  EXPECT_EQ(fs::path(again.path).filename(), name + "-2.md");
  EXPECT_EQ(read_file(first.path), read_file(again.path));

  // A plain file in the way of the folder: the folder moves to "-2".
  write_file(target() / "Twelve chars", "not a folder");
  const ExportResult aside = exported("r3", ExportFormat::Html);
  EXPECT_EQ(aside.dir, (target() / "Twelve chars-2").string());
  EXPECT_EQ(read_file(target() / "Twelve chars"), "not a folder");
}

TEST_F(ExportTest, CopiesStoredPicturesOnlyFromInsideTheImagesFolder) {
  insert(Row{.id = "r4",
             .title = "Pics",
             .content_html = "<img src=\"images/sub/deep.png\"><img data-src=\"images/top.gif\">"
                             "<img src=\"images/../r5/secret.jpg\"><img src=\"images/missing.png\">"
                             "<img src=\"data:image/png;base64,AAAA\"><img src=\"img.png\">"});
  stored_picture("r4", "sub/deep.png");
  stored_picture("r4", "top.gif");
  stored_picture("r5", "secret.jpg");
  const ExportResult r = exported("r4", ExportFormat::Html);
  EXPECT_EQ(r.images, 2u);
  const std::string html = read_file(r.path);
  EXPECT_NE(html.find("<img src=\"img/sub/deep.png\">"), std::string::npos);
  EXPECT_NE(html.find("<img data-src=\"img/top.gif\">"), std::string::npos);  // the pattern matches inside data-src
  EXPECT_NE(html.find("src=\"images/../r5/secret.jpg\""), std::string::npos);
  EXPECT_NE(html.find("src=\"images/missing.png\""), std::string::npos);
  EXPECT_NE(html.find("src=\"data:image/png;base64,AAAA\""), std::string::npos);
  EXPECT_TRUE(fs::exists(fs::path(r.dir) / "img/sub/deep.png"));
  EXPECT_FALSE(fs::exists(fs::path(r.dir) / "img/secret.jpg"));
  EXPECT_FALSE(fs::exists(fs::path(r.dir).parent_path() / "r5"));
}

TEST_F(ExportTest, DownloadsRemotePicturesNumberedAndNeverFromAPrivatePeer) {
  WebServer site;
  site.page("/a.png", kPng, "image/png");
  site.on("/broken.png", [](const vorn::testing::SeenRequest&) { return vorn::testing::Reply{404, {}, "no"}; });
  site.page("/c.png", kPng, "application/octet-stream");
  const std::string base = site.url_at("pics.example", "");
  insert(Row{.id = "r6",
             .title = "Remote",
             .content_html = "<img src=\"" + base + "/a.png\"><img src=\"" + base + "/broken.png\"><img src=\"" +
                             base + "/c.png\"><img src=\"" + base + "/a.png\">"});

  // The public image proxy, tried after a picture's own address fails, is a
  // route of the same site that has nothing; no pauses between attempts.
  ImageFetchSettings fetch;
  fetch.public_proxy = site.url_at("pics.example", "/public?url=");
  fetch.sleep = [](std::chrono::milliseconds) {};
  store_.set_image_fetch(fetch);

  // Allowed to reach the loopback stand-in: 1.png, the failure uses up 2, 3.png.
  http::set_test_network({{site.resolve_entry("pics.example")}, true});
  ExportResult r = must(export_article(store_, "r6", ExportFormat::Html, target(), {}));
  EXPECT_EQ(r.images, 2u);
  std::string html = read_file(r.path);
  EXPECT_NE(html.find("<img src=\"img/1.png\"><img src=\"" + base + "/broken.png\"><img src=\"img/3.png\"><img src=\"img/1.png\">"),
            std::string::npos)
      << html;
  EXPECT_EQ(read_file(fs::path(r.dir) / "img/1.png"), kPng);
  std::size_t pictures = 0;
  for (const auto& seen : site.requests()) pictures += seen.path.starts_with("/public") ? 0 : 1;
  EXPECT_EQ(pictures, 3u);  // each distinct reference once
  const std::size_t seen = site.requests().size();

  // The same name without the loopback allowance is a private peer: refused
  // at connect time, nothing requested, the addresses stay.
  http::set_test_network({{site.resolve_entry("pics.example")}, false});
  r = must(export_article(store_, "r6", ExportFormat::Markdown, target(), {"again ", ""}));
  EXPECT_EQ(r.images, 0u);
  EXPECT_EQ(site.requests().size(), seen);
  EXPECT_NE(read_file(r.path).find(base + "/a.png"), std::string::npos);
}

TEST_F(ExportTest, FailuresNameTheirPath) {
  EXPECT_EQ(testing::failure(export_article(store_, "nope", ExportFormat::Markdown, target(), {}, std::nullopt)),
            "阅读记录不存在: nope");
  insert(Row{.id = "r7", .title = "T"});
  write_file(dir_.path() / "file", "x");
  const auto blocked = export_article(store_, "r7", ExportFormat::Markdown, dir_.path() / "file" / "sub", {}, std::nullopt);
  EXPECT_EQ(testing::failure(blocked).rfind("I/O error for " + (dir_.path() / "file" / "sub").string() + ": ", 0), 0u)
      << testing::failure(blocked);

  // A folder named up to a NUL is refused whole: nothing is made at the part before it.
  fs::create_directories(dir_.path() / "x");
  const fs::path cut = dir_.path() / "x\0y"s;
  EXPECT_EQ(testing::failure(export_article(store_, "r7", ExportFormat::Markdown, cut, {}, std::nullopt)),
            "I/O error for " + cut.string() + ": Invalid argument (os error 22)");
  EXPECT_EQ(entry_names(dir_.path() / "x"), std::vector<std::string>{});
}

// ---- Links below the chosen folder ------------------------------------------------------------

// Links planted where an export writes: at the article folder's name, at a
// picture's name, at a picture's subfolder, at the article file's name and at
// the img folder. None is followed; the chosen folder itself may be a link.
TEST_F(ExportTest, LinksBelowTheChosenFolderAreNeverFollowed) {
  insert(Row{.id = "r10", .title = "Linked", .content_html = "<img src=\"images/1.jpg\"><img src=\"images/sub/2.jpg\">"});
  stored_picture("r10", "1.jpg", "one");
  stored_picture("r10", "sub/2.jpg", "two");
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / "sub");
  write_file(outside / "1.jpg", "keep me");
  write_file(outside / "file.md", "keep me too");
  const auto untouched = [&] {
    EXPECT_EQ(entry_names(outside), (std::vector<std::string>{"1.jpg", "file.md", "sub"}));
    EXPECT_EQ(entry_names(outside / "sub"), std::vector<std::string>{});
    EXPECT_EQ(read_file(outside / "1.jpg"), "keep me");
    EXPECT_EQ(read_file(outside / "file.md"), "keep me too");
  };

  // A link at the folder's name counts as taken, even one to a folder.
  fs::create_directories(target());
  fs::create_directory_symlink(outside, target() / "Linked");
  const ExportResult first = exported("r10", ExportFormat::Markdown);
  const fs::path folder = target() / "Linked-2";
  EXPECT_EQ(first.dir, folder.string());
  EXPECT_EQ(first.path, (folder / "Linked.md").string());
  EXPECT_EQ(first.images, 2u);
  EXPECT_EQ(read_file(folder / "img/sub/2.jpg"), "two");
  untouched();

  // The reused folder's entries replaced by links: the picture's link is
  // replaced by the picture, the linked subfolder gets nothing (its picture
  // keeps its reference), a link at a file name is passed over.
  fs::remove(folder / "img/1.jpg");
  fs::create_symlink(outside / "1.jpg", folder / "img/1.jpg");
  fs::remove_all(folder / "img/sub");
  fs::create_directory_symlink(outside / "sub", folder / "img/sub");
  fs::create_symlink(outside / "file.md", folder / "Linked-2.md");
  const ExportResult second = exported("r10", ExportFormat::Markdown);
  EXPECT_EQ(second.dir, folder.string());
  EXPECT_EQ(second.path, (folder / "Linked-3.md").string());
  EXPECT_EQ(second.images, 1u);
  EXPECT_FALSE(fs::is_symlink(folder / "img/1.jpg"));
  EXPECT_EQ(read_file(folder / "img/1.jpg"), "one");
  EXPECT_NE(read_file(second.path).find("images/sub/2.jpg"), std::string::npos);
  untouched();

  // A linked img folder is refused; nothing is written anywhere.
  fs::remove_all(folder / "img");
  fs::create_directory_symlink(outside, folder / "img");
  EXPECT_EQ(testing::failure(export_article(store_, "r10", ExportFormat::Html, target(), {}, std::nullopt)),
            "I/O error for " + (folder / "img").string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(entry_names(folder), (std::vector<std::string>{"Linked-2.md", "Linked-3.md", "Linked.md", "img"}));
  untouched();

  // The chosen folder may itself be a link.
  fs::remove(folder / "img");
  fs::create_directory_symlink(target(), dir_.path() / "chosen");
  const ExportResult through = must(export_article(store_, "r10", ExportFormat::Html, dir_.path() / "chosen", {}, std::nullopt));
  EXPECT_EQ(through.dir, (dir_.path() / "chosen" / "Linked-2").string());
  EXPECT_TRUE(fs::is_regular_file(folder / "Linked.html"));
  untouched();
}

// ---- Long names ----------------------------------------------------------------------------------

std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The name keeps its 80 characters while they fit the file system with a
// "-N" and the longest extension; beyond that it is cut on a character
// boundary. The same title gives the same name, so the folder is reused.
TEST_F(ExportTest, LongNamesFitTheFileSystemAndStayTheSame) {
  struct Case {
    std::string title;
    ExportOptions options;
    std::string whole;  // the name when it fits uncut, else empty
  };
  const std::vector<Case> cases = {
      {times("汉", 80), {}, times("汉", 80)},
      {times("😀", 80), {}, ""},
      {times("字", 60), {times("前", 40), times("后", 40)}, ""},
      {"Short title", {times("😀", 40), times("😀", 40)}, ""},
  };
  fs::create_directories(target());
  const long name_max = ::pathconf(target().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 0);
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = fmt::format("long{}", ++n);
    insert(Row{.id = id, .title = c.title, .content_html = "<img src=\"images/p.png\">"});
    stored_picture(id, "p.png", "pic");
    const ExportResult md = exported(id, ExportFormat::Markdown, c.options);
    const ExportResult html = exported(id, ExportFormat::Html, c.options);
    const ExportResult again = exported(id, ExportFormat::Markdown, c.options);
    const std::string name = fs::path(md.dir).filename().string();
    EXPECT_TRUE(text::is_valid_utf8(name)) << c.title;
    EXPECT_LE(name.size() + std::string_view("-999.html").size(), static_cast<std::size_t>(name_max)) << c.title;
    if (!c.whole.empty()) {
      EXPECT_EQ(name, c.whole);
    }
    EXPECT_EQ(md.path, (fs::path(md.dir) / (name + ".md")).string());
    EXPECT_EQ(html.path, (fs::path(md.dir) / (name + ".html")).string());
    EXPECT_EQ(again.dir, md.dir) << c.title;
    EXPECT_EQ(again.path, (fs::path(md.dir) / (name + "-2.md")).string());
    EXPECT_EQ(read_file(fs::path(md.dir) / "img/p.png"), "pic");
  }
}

// The search for a free file name ends: when every number is taken the
// export fails, and takes back only what it made itself.
TEST_F(ExportTest, AFailedExportTakesBackOnlyWhatItMade) {
  insert(Row{.id = "r12", .title = "Full", .content_html = "<img src=\"images/sub/a.png\">"});
  stored_picture("r12", "sub/a.png", "pic");
  const fs::path folder = target() / "Full";
  fs::create_directories(folder);
  write_file(folder / "Full.md", "first");
  for (int n = 2; n <= 999; ++n) write_file(folder / fmt::format("Full-{}.md", n), "");
  EXPECT_EQ(testing::failure(export_article(store_, "r12", ExportFormat::Markdown, target(), {}, std::nullopt)),
            "I/O error for " + (folder / "Full-999.md").string() + ": File exists (os error 17)");
  EXPECT_FALSE(fs::exists(folder / "img"));
  EXPECT_EQ(entry_names(folder).size(), 999u);
  EXPECT_EQ(read_file(folder / "Full.md"), "first");

  // The other format still has its names, and the same search for a free name ends as well.
  EXPECT_EQ(must(export_article(store_, "r12", ExportFormat::Html, target(), {}, std::nullopt)).path,
            (folder / "Full.html").string());
  EXPECT_EQ(unique_file_path(folder, "Full", "md"), std::nullopt);
  EXPECT_EQ(unique_file_path(folder, "Full", "html"), folder / "Full-2.html");
  EXPECT_EQ(unique_file_path(folder, "New", "md"), folder / "New.md");
  EXPECT_EQ(unique_file_path(target() / "Full\0x"s, "New", "md"), std::nullopt);
}

// ---- Reference card and project index ---------------------------------------------------------

TEST_F(ExportTest, ReferenceCardOfAnEmptyContextEndsWithThePlaceholder) {
  insert(Row{.id = "r8", .url = "https://example.com/x", .title = "A: title\nsecond line", .site_name = "Ex",
             .added_at = 42});
  EXPECT_EQ(must(export_reference(store_, "r8")),
            "---\ntype: reading\ntitle: A: title\nsecond line\nurl: https://example.com/x\nparse_status: ok\n"
            "captured_at: 42\n---\n\n# A: title\nsecond line\n\n- 来源：Ex\n- 原始链接：https://example.com/x\n"
            "\n# 收藏原因\n\n（未填写）\n\n# 未来关注点\n\n（未填写）\n\n# 复访条件\n\n（未填写）\n\n# 阅读笔记\n\n（未填写）");
  EXPECT_EQ(testing::failure(export_reference(store_, "zz")), "阅读记录不存在: zz");
}

TEST_F(ExportTest, ReferenceCardWithContextBylineAndLinks) {
  insert(Row{.id = "r9", .url = "https://e.com/", .title = "T", .site_name = "S", .byline = "", .added_at = 7});
  must(store_.update_context("r9", ReadingContextInput{"why", "", "when", "notes", "DATE"}));
  must(store_.link("r9", ReadingStore::LinkKind::Project, "proj-a", "Alpha"));
  set_now(*clock_ + 1);
  must(store_.link("r9", ReadingStore::LinkKind::Project, "proj-b", ""));
  must(store_.link("r9", ReadingStore::LinkKind::Task, "t-1", "hidden label"));
  EXPECT_EQ(must(export_reference(store_, "r9")),
            "---\ntype: reading\ntitle: T\nurl: https://e.com/\nparse_status: ok\ncaptured_at: 7\n---\n\n# T\n\n"
            "- 作者：\n- 来源：S\n- 原始链接：https://e.com/\n"
            "\n# 收藏原因\n\nwhy\n\n# 未来关注点\n\n（未填写）\n\n# 复访条件\n\nwhen\n\n# 阅读笔记\n\nnotes"
            "\n# 关联项目\n\n- proj-a（Alpha）\n- proj-b\n\n# 关联任务\n\n- t-1\n");
}

TEST_F(ExportTest, ProjectIndexSplitsByProgressNewestFirst) {
  EXPECT_EQ(must(export_project_index(store_, "p")),
            "# Reading References\n\n## 待阅读\n\n（无）\n\n## 已阅读\n\n（无）\n");
  insert(Row{.id = "old", .url = "https://e.com/old", .title = "Old", .added_at = 1});
  insert(Row{.id = "mid", .url = "https://e.com/mid", .title = "Mid", .added_at = 2});
  insert(Row{.id = "new", .url = "https://e.com/new", .title = "New", .added_at = 3});
  insert(Row{.id = "other", .title = "Other", .added_at = 4});
  for (const char* id : {"old", "mid", "new"}) must(store_.link(id, ReadingStore::LinkKind::Project, "p", ""));
  must(store_.link("other", ReadingStore::LinkKind::Project, "P", ""));
  must(store_.set_progress("old", 100, std::nullopt));
  must(store_.set_progress("mid", 30, std::nullopt));
  exec("UPDATE articles SET read_at = 5 WHERE id = 'new'");  // read_at plays no part
  must(store_.update_context("new", ReadingContextInput{"because", "", "", "", "NONE"}));
  EXPECT_EQ(must(export_project_index(store_, "p")),
            "# Reading References\n\n## 待阅读\n\n"
            "### New\n\n- URL: https://e.com/new\n- 收藏原因：because\n- Orlix: reading://new\n\n"
            "### Mid\n\n- URL: https://e.com/mid\n- 收藏原因：（未填写）\n- Orlix: reading://mid\n\n"
            "## 已阅读\n\n"
            "### Old\n\n- URL: https://e.com/old\n- 收藏原因：（未填写）\n- Orlix: reading://old\n\n");
  EXPECT_EQ(must(export_project_index(store_, " p")),
            "# Reading References\n\n## 待阅读\n\n（无）\n\n## 已阅读\n\n（无）\n");
}

}  // namespace
}  // namespace vorn::reading
