// Local files imported into the reading library.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/reading/store.hpp"
#include "tests/core/reading/store_fixture.hpp"

namespace vorn::reading::testing {
namespace {

namespace fs = std::filesystem;
using vorn::testing::write_file;

// Long enough for the extractor to find an article in it. The table below cuts this string at the
// literal "<body>" to give the page another title, so that tag must stay as spelled: without it
// find() returns npos and substr() throws.
const std::string kReadablePage =
    "<!doctype html><html><head><title>Local Page Title</title></head><body><nav>menu</nav><article>"
    "<p>First paragraph of the saved page, with enough words, commas, and clauses to read as prose, which "
    "the scorer rewards, since real articles are made of sentences like this one.</p>"
    "<p>Second paragraph of the saved page, with enough words, commas, and clauses to read as prose, which "
    "the scorer rewards, since real articles are made of sentences like this one.</p>"
    "<p>Third paragraph of the saved page, with enough words, commas, and clauses to read as prose, which "
    "the scorer rewards, since real articles are made of sentences like this one.</p></article></body></html>";

class LocalFiles : public StoreTest {
 protected:
  // Puts the bytes in an "in" folder under the test's directory and returns the path to import.
  // The name matters as much as the bytes, since its extension helps pick the branch and its stem
  // can become the title.
  fs::path file(const std::string& name, std::string_view bytes) {
    const fs::path path = dir_ / "in" / name;
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
    return path;
  }
};

// The address keeps the first 16 hex digits of the digest, that is 8 of its 32 bytes. It depends
// on the content alone, which is what lets a second import find the first.
TEST_F(LocalFiles, LocalFileUrlIsTheHeadOfTheSha256) {
  EXPECT_EQ(local_file_url("abc"), "local-file://ba7816bf8f01cfea");
  EXPECT_EQ(local_file_url(""), "local-file://e3b0c44298fc1c14");
}

TEST_F(LocalFiles, EachKindOfFileTakesItsBranch) {
  struct Case {
    std::string name;
    std::string content;
    std::string kind;
    std::string site_name;
    std::string title;
    bool local_url;
  };
  // The tag is in upper case and comes after a plain word, so a check for lower case or for the
  // start of the file alone would miss it.
  const std::string shouting = "notes <HTML> <p>in a text file</p>";
  const std::string doctype = "\n  <!DOCTYPE HTML><p>x</p>";
  const std::vector<Case> cases = {
      {"Shopping.TXT", "  buy milk\n", "note", "", "Shopping", false},
      {"no-extension", "plain words", "note", "", "no-extension", false},
      {"Plan.MD", "# The Plan\n\nStep one.", "article", "本地导入", "The Plan", true},
      {"draft.markdown", "no heading here, just a sentence that runs on past forty characters", "article",
       "本地导入", "no heading here, just a sentence that ru", true},
      {"snippet.mkd", "```\ncode only\n```\n", "article", "本地导入", "snippet", true},
      {"page.htm", kReadablePage, "article", "本地导入", "Local Page Title", true},
      // Extracted pages without a title of their own take the extractor's
      // fall-back, the last piece of their address.
      {"shouting.txt", shouting, "article", "本地导入", local_file_url(shouting).substr(13), true},
      {"titled.txt", "<HTML><title>From The Page</title>" + kReadablePage.substr(kReadablePage.find("<body>")),
       "article", "本地导入", "From The Page", true},
      {"doc.bin", doctype, "article", "本地导入", local_file_url(doctype).substr(13), true},
  };
  for (const auto& c : cases) {
    const auto a = must(store_.import_local_file(file(c.name, c.content)));
    EXPECT_EQ(a.kind, c.kind) << c.name;
    EXPECT_EQ(a.site_name, c.site_name) << c.name;
    EXPECT_EQ(a.title, c.title) << c.name;
    if (c.local_url) {
      EXPECT_EQ(a.url, local_file_url(c.content)) << c.name;
      EXPECT_EQ(a.url.size(), std::string("local-file://").size() + 16) << c.name;
    } else {
      EXPECT_EQ(a.url, "note://" + a.id) << c.name;
    }
  }
}

// The source is stored as it came, script included, while the HTML made from it must have lost the
// script. Both are checked because cleaning the source too would change the user's text.
TEST_F(LocalFiles, MarkdownIsRenderedAndKept) {
  const auto a = must(store_.import_local_file(file("n.md", "# T\n\n- [x] done\n\n<script>x()</script>")));
  EXPECT_EQ(a.markdown, "# T\n\n- [x] done\n\n<script>x()</script>");
  EXPECT_NE(a.content_html.find("<h1>T</h1>"), std::string::npos);
  EXPECT_EQ(a.content_html.find("<script"), std::string::npos);
  EXPECT_EQ(a.parse_status, "ok");
}

TEST_F(LocalFiles, HtmlWithoutReadableTextIsKeptSanitised) {
  // An image and no text, so extraction has nothing to return and the sanitised page is kept
  // instead. With no title element either, the title falls back to the file's stem, and the
  // reading time stays at its minimum of 1 for 0 words.
  const std::string html = "<html><body><div><img src=\"x.png\" onerror=\"steal()\"></div></body></html>";
  const auto a = must(store_.import_local_file(file("bare.html", html)));
  EXPECT_EQ(a.title, "bare");
  EXPECT_EQ(a.site_name, "本地导入");
  EXPECT_EQ(a.word_count, 0u);
  EXPECT_EQ(a.reading_minutes, 1u);
  EXPECT_EQ(a.excerpt, "");
  EXPECT_EQ(a.markdown, std::nullopt);
  EXPECT_NE(a.content_html.find("<img src=\"x.png\">"), std::string::npos);
  EXPECT_EQ(a.content_html.find("onerror"), std::string::npos);
}

// Articles are matched by the address made from their content, so another file name or extension
// gives back the stored record. Notes get an address from their own id, so equal texts stay apart.
TEST_F(LocalFiles, SameContentIsFoundAgainButNotesAlwaysAddUp) {
  const auto first = must(store_.import_local_file(file("a.md", "# Same\n\ntext")));
  const auto second = must(store_.import_local_file(file("b.MARKDOWN", "# Same\n\ntext")));
  EXPECT_EQ(second, first);
  const auto page1 = must(store_.import_local_file(file("p1.html", kReadablePage)));
  EXPECT_EQ(must(store_.import_local_file(file("p2.txt", kReadablePage))), page1);

  const auto n1 = must(store_.import_local_file(file("x.txt", "same note")));
  const auto n2 = must(store_.import_local_file(file("y.txt", "same note")));
  EXPECT_NE(n1.id, n2.id);
  // One row for the Markdown, one for the page and two for the notes; the repeated imports added
  // none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM articles"), "4");
}

TEST_F(LocalFiles, InvalidUtf8IsReplaced) {
  // E9 starts a three-byte sequence in UTF-8, but a space follows, so the byte becomes U+FFFD (EF
  // BF BD) and the text around it survives.
  const auto a = must(store_.import_local_file(file("bytes.txt", "caf\xE9 ok")));
  EXPECT_EQ(a.markdown, "caf\xEF\xBF\xBD ok");
  // A file name is bytes too: it needs the same replacement before its stem can serve as a title.
  EXPECT_EQ(must(store_.import_local_file(file("bad\xFFname.txt", "x"))).title, "bad\xEF\xBF\xBDname");
}

TEST_F(LocalFiles, SizeIsCheckedBeforeAnythingIsRead) {
  const fs::path over = dir_ / "in" / "over.md";
  fs::create_directories(over.parent_path());
  write_file(over, "");
  fs::resize_file(over, kMaxPageBytes + 1);  // sparse: nothing to read would help
  EXPECT_EQ(failure(store_.import_local_file(over)), "文件过大，超出收件箱导入上限");

  // A blank line after the heading keeps the rendering small.
  std::string exact(kMaxPageBytes, ' ');
  // "# Big\n" is 6 characters and replaces 6 spaces, so the length stays exactly at the limit, the
  // largest size accepted.
  exact.replace(0, 6, "# Big\n");
  const auto a = must(store_.import_local_file(file("exact.md", exact)));
  EXPECT_EQ(a.title, "Big");
  // The trailing spaces are still there: an imported Markdown article is not trimmed the way a
  // note is.
  EXPECT_EQ(a.markdown->size(), kMaxPageBytes);
}

TEST_F(LocalFiles, UnreadableEmptyAndSpecialFilesFailClearly) {
  const fs::path missing = dir_ / "missing.md";
  EXPECT_EQ(failure(store_.import_local_file(missing)),
            "I/O error for " + missing.string() + ": No such file or directory (os error 2)");
  const fs::path folder = dir_ / "folder.md";
  fs::create_directories(folder);
  EXPECT_EQ(failure(store_.import_local_file(folder)),
            "I/O error for " + folder.string() + ": Is a directory (os error 21)");
  // The last three bytes are U+3000, the ideographic space, which counts as blank like the ASCII
  // white space before it.
  EXPECT_EQ(failure(store_.import_local_file(file("blank.md", " \n\t\xE3\x80\x80"))), "文件内容为空");
  EXPECT_EQ(failure(store_.import_local_file(file("nothing.txt", ""))), "文件内容为空");

  // Neither a FIFO without a writer nor an endless device is read.
  const fs::path fifo = dir_ / "pipe.txt";
  // Opening a FIFO for reading normally blocks until a writer comes, so an import that simply
  // opened it would hang the test rather than fail it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(failure(store_.import_local_file(fifo)), "只能导入普通文件");
  EXPECT_EQ(failure(store_.import_local_file("/dev/zero")), "只能导入普通文件");

  // A path with a NUL is refused whole, never read up to the NUL.
  const fs::path cut = file("plain.txt", "kept out").string() + std::string("\0.html", 6);
  // The explicit length 6 covers the NUL and ".html"; without it the literal would end at the NUL.
  // Passed on as a C string, the path would name plain.txt, which exists and would be imported.
  EXPECT_EQ(failure(store_.import_local_file(cut)),
            "I/O error for " + cut.string() + ": Invalid argument (os error 22)");
  // None of the refusals above may leave a row behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM articles"), "0");
}

}  // namespace
}  // namespace vorn::reading::testing
