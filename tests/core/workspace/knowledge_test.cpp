// The knowledge index on a real registry file and real project folders.
#include "core/workspace/knowledge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/workspace/knowledge_fts.hpp"
#include "core/workspace/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::knowledge {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using workspace::WorkspaceStore;

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, text);
}

std::vector<std::string> paths_of(const std::vector<MarkdownFile>& files) {
  std::vector<std::string> out;
  for (const MarkdownFile& f : files) out.push_back(f.relative_path);
  return out;
}

TEST(KnowledgeHash, GoldenVectors) {
  EXPECT_EQ(content_hash("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(document_id("abc", "a.md"), "kdocf710e6ad73881ec0");
  // Zero-padded to 16 digits, and the separator keeps (ab, c) and (a, bc) apart.
  EXPECT_EQ(content_hash("").size(), 16u);
  EXPECT_NE(document_id("ab", "c"), document_id("a", "bc"));
}

TEST(KnowledgeClassify, TypesByPath) {
  const std::map<std::string, std::string> cases = {
      {"README.md", "brief"},
      {"docs/Changelog-2024.md", "progress"},
      {"notes/plan.md", "implementation"},
      {"AGENTS.md", "agent_instructions"},
      {"CLAUDE.md", "agent_instructions"},
      {"docs/architecture/runbook.md", "architecture"},
      {"ARCHITECTURE.md", "architecture"},
      {"vorn-list.md", "general"},
      {"VORN.md", "tasks"},
      {"待办.md", "tasks"},
      {"项目介绍.md", "brief"},
      {"进度.md", "progress"},
      {"设计方案.md", "architecture"},
      {"开发环境.md", "environment"},
      {"ops/部署手册.md", "runbook"},
      {"docs/决策记录.md", "decision"},
      {"docs/adr/0001-db.md", "decision"},
      {"roadrunner.md", "decision"},
      {"explanation.md", "implementation"},
      {"docs/plans/x.md", "implementation"},
      {"docs/Research notes.md", "reference"},
      {"参考资料.md", "reference"},
      {"environment.markdown", "environment"},
      {"runbook.md.md", "runbook"},
      {"docs/notes.md", "general"},
      {"ÄRCHITECTURE.md", "general"},
      {"İNDEX.md", "general"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(classify(path), type) << path;
}

TEST(KnowledgeTitle, FirstLevelOneHeadingElseStem) {
  struct Case {
    std::string path, content, title;
  };
  const std::vector<Case> cases = {
      {"README.md", "# My Project\nbody", "My Project"},
      {"a.md", "intro\n## Two\n  #   Late title  \n# second", "Late title"},
      {"a.md", "```\n# In a fence\n```", "In a fence"},
      {"Setup Guide.md", "##Nope\n#nospace\n# \n#\t\n", "setup guide"},
      {"docs/Notes.markdown", "", "notes"},
      {"x.md.md", "text", "x"},
      {".md", "text", ""},
      {"a.md", "\u3000# 全角空白标题\u3000\r\n", "全角空白标题"},
  };
  for (const Case& c : cases) EXPECT_EQ(title_of(c.path, c.content), c.title) << c.path << " / " << c.content;
}

TEST(KnowledgeText, SegmentQuoteAndUnsegment) {
  EXPECT_EQ(segment_cjk("中文检索 and 日本語abc한국어"), "中 文 检 索 and 日 本 語abc한 국 어");
  EXPECT_EQ(segment_cjk("a中b"), "a中b");
  EXPECT_EQ(quote_fts_term("文档"), "\"文 档\"");
  EXPECT_EQ(quote_fts_term("ab\"cd"), "\"ab\"\"cd\"");
  EXPECT_EQ(fts_query(" 项目  AND\tNEAR(x) "), "\"项 目\" \"AND\" \"NEAR(x)\"");
  EXPECT_EQ(unsegment_snippet("…使 用 【中 文】 检 索 …"), "…使用【中文】检索 …");
  EXPECT_EQ(unsegment_snippet(" 中 文 "), " 中文 ");
  EXPECT_EQ(unsegment_snippet("a 中 b"), "a 中 b");
}

TEST(KnowledgeRender, ExtensionsAndSanitiser) {
  const std::string html = render_markdown(
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~ note[^1]\n\n[^1]: foot\n\n"
      "<script>alert(1)</script><img src=x onerror=alert(2)>\n\n[x](javascript:alert(3))\n\n- [ ] box\n");
  EXPECT_NE(html.find("<table>"), std::string::npos) << html;
  EXPECT_NE(html.find("<del>gone</del>"), std::string::npos) << html;
  EXPECT_NE(html.find("foot"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("onerror"), std::string::npos) << html;
  EXPECT_EQ(html.find("href=\"javascript:"), std::string::npos) << html;
  EXPECT_EQ(html.find("<input"), std::string::npos) << html;  // no task lists here
}

TEST(KnowledgeWalk, RulesOfTheWalk) {
  TempDir tmp;
  const fs::path root = tmp / "build" / "proj";  // a root inside a folder named build is walked
  put(root / "README.md", "# r");
  put(root / "docs/notes.markdown", "n");
  put(root / "docs/Notes.MD", "upper");
  put(root / "node_modules/x/README.md", "x");
  put(root / "build/a.md", "x");
  put(root / "sub/dist/a.md", "x");
  put(root / ".notes/x.md", "x");
  put(root / ".hidden.md", "x");
  put(root / "ignored/a.md", "x");
  put(root / ".ignore", "ignored/\n");
  put(root / ".gitignore", "docs/\n");  // not read
  put(root / "exact.md", std::string(kMaxFileBytes, 'a'));
  put(root / "over.md", std::string(kMaxFileBytes + 1, 'a'));
  put(root / "latin1.md", "caf\xe9");
  fs::create_directories(root / "folder.md");
  fs::create_symlink(root / "README.md", root / "link.md");
  fs::create_directories(tmp / "elsewhere");
  put(tmp / "elsewhere/far.md", "far");
  fs::create_directory_symlink(tmp / "elsewhere", root / "linked-folder");

  const auto files = walk_markdown(root.string());
  EXPECT_EQ(paths_of(files), (std::vector<std::string>{"README.md", "docs/notes.markdown", "exact.md", "link.md"}));
  EXPECT_EQ(files[0].content, "# r");
  EXPECT_GT(files[0].modified_at, 0);
  EXPECT_TRUE(walk_markdown((tmp / "missing").string()).empty());
}

// A link is followed only to a file inside the project folder (resolved):
// a cloned repository may carry links to any file of the user.
TEST(KnowledgeWalk, LinksAreFollowedOnlyInsideTheProject) {
  TempDir tmp;
  const fs::path real = tmp / "real-project";
  put(real / "docs/a.md", "inside");
  put(tmp / "private/key.md", "secret");
  fs::create_directories(real / "sub");
  fs::create_symlink("../docs/a.md", real / "sub/relative.md");
  fs::create_symlink(real / "docs/a.md", real / "absolute.md");
  fs::create_symlink(tmp / "private/key.md", real / "outside.md");
  fs::create_symlink("../../private/key.md", real / "docs/up.md");
  fs::create_symlink(real / "outside.md", real / "chain.md");  // a link to a link that leaves
  fs::create_symlink(tmp / "private", real / "private-folder");  // folders are never followed
  fs::create_symlink(real / "missing.md", real / "dangling.md");
  const std::vector<std::string> inside = {"absolute.md", "docs/a.md", "sub/relative.md"};
  EXPECT_EQ(paths_of(walk_markdown(real.string())), inside);

  // The project reached through a link of its own: inside is inside its target.
  fs::create_directory_symlink(real, tmp / "project-link");
  EXPECT_EQ(paths_of(walk_markdown((tmp / "project-link").string())), inside);
}

TEST(KnowledgeWalk, GitExcludesOnlyInsideARepository) {
  TempDir tmp;
  const fs::path root = tmp / "repo";
  put(root / "keep.md", "k");
  put(root / "local/x.md", "x");
  put(root / ".git/info/exclude", "local/\n");
  put(root / ".git/HEAD", "ref: refs/heads/main\n");
  EXPECT_EQ(paths_of(walk_markdown(root.string())), std::vector<std::string>{"keep.md"});
}

// ---- The index on a real registry ---------------------------------------------------------------

class Index : public ::testing::Test {
 protected:
  Index() : store_(tmp_ / "store"), root_(tmp_ / "project") {
    fs::create_directories(root_);
    auto w = store_.create_workspace("w", "");
    auto r = store_.add_project(w->id, root_.string());
    EXPECT_TRUE(r.has_value());
    project_ = r->project.id;
  }
  KnowledgeScanReport scan() {
    auto r = store_.knowledge_scan(project_);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : KnowledgeScanReport{};
  }
  std::vector<std::string> search(std::string_view query) {
    auto r = store_.knowledge_search(project_, query);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    std::vector<std::string> out;
    if (r) {
      for (const auto& hit : *r) out.push_back(hit.document.relative_path);
    }
    return out;
  }
  // The number a query counts; -1 when the store cannot answer (which a
  // test that polls the store beside a writer may meet).
  std::int64_t count(std::string_view sql) {
    auto db = connect();
    if (!db) return -1;
    auto q = db->prepare(sql);
    if (!q) return -1;
    auto step = q->step();
    if (!step || *step != sqlite::Step::Row) return -1;
    return q->column_int(0).value_or(-1);
  }
  // A reader of the store that waits for a lock as the store's own connections do.
  sqlite::Result<sqlite::Connection> connect() const {
    return sqlite::Connection::open(store_.database_path(), sqlite::Options{5000, false, false});
  }
  const KnowledgeDocument& doc(const KnowledgeScanReport& r, std::string_view path) {
    for (const auto& d : r.documents) {
      if (d.relative_path == path) return d;
    }
    ADD_FAILURE() << "no document " << path;
    static KnowledgeDocument none;
    return none;
  }

  TempDir tmp_;
  WorkspaceStore store_;
  fs::path root_;
  std::string project_;
};

TEST_F(Index, ScanCountsMovesAndTombstones) {
  put(root_ / "a.md", "same");
  put(root_ / "b.md", "same");
  put(root_ / "c.md", "# C\nother");
  auto first = scan();
  EXPECT_EQ(first.scanned, 3u);
  EXPECT_EQ(first.indexed, 3u);  // two files with one new content both count
  EXPECT_EQ(first.unchanged, 0u);
  EXPECT_EQ(first.tombstoned, 0u);
  EXPECT_EQ(doc(first, "c.md").id, document_id(project_, "c.md"));
  EXPECT_EQ(doc(first, "c.md").title, "C");
  EXPECT_EQ(doc(first, "c.md").classification_source, "suggested");
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_fts"), 3);

  // c.md moves to d/c.md unchanged, b.md changes.
  fs::create_directories(root_ / "d");
  fs::rename(root_ / "c.md", root_ / "d/c.md");
  put(root_ / "b.md", "changed");
  auto second = scan();
  EXPECT_EQ(second.scanned, 3u);
  EXPECT_EQ(second.indexed, 1u);
  EXPECT_EQ(second.unchanged, 2u);
  EXPECT_EQ(second.tombstoned, 1u);
  ASSERT_EQ(second.documents.size(), 4u);
  EXPECT_EQ(second.documents.back().relative_path, "c.md");  // tombstones last
  EXPECT_TRUE(second.documents.back().tombstone);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_fts"), 3);
  EXPECT_EQ(search("other"), std::vector<std::string>{"d/c.md"});
  EXPECT_EQ(search("changed"), std::vector<std::string>{"b.md"});
  EXPECT_TRUE(search("same").size() == 1);

  // Unchanged rescan: nothing new, nothing tombstoned twice, full-text rows
  // intact: the same rows, not written again, also for the files without a
  // heading (whose title is the name).
  const std::int64_t last_row = count("SELECT MAX(rowid) FROM knowledge_fts");
  auto third = scan();
  EXPECT_EQ(third.indexed, 0u);
  EXPECT_EQ(third.unchanged, 3u);
  EXPECT_EQ(third.tombstoned, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_fts"), 3);
  EXPECT_EQ(count("SELECT MAX(rowid) FROM knowledge_fts"), last_row);
  EXPECT_EQ(doc(third, "a.md").title, "a");
  EXPECT_GE(doc(third, "a.md").indexed_at, doc(first, "a.md").indexed_at);

  // The moved file comes back: the old row revives with the same id.
  fs::rename(root_ / "d/c.md", root_ / "c.md");
  auto fourth = scan();
  EXPECT_FALSE(doc(fourth, "c.md").tombstone);
  EXPECT_EQ(doc(fourth, "c.md").id, doc(first, "c.md").id);
  EXPECT_EQ(search("other"), std::vector<std::string>{"c.md"});

  // The folder gone: everything live is tombstoned.
  fs::remove_all(root_);
  auto gone = scan();
  EXPECT_EQ(gone.scanned, 0u);
  EXPECT_EQ(gone.tombstoned, 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_fts"), 0);
}

TEST_F(Index, AtMostTwoThousandFilesAndIgnoredFolders) {
  for (int i = 0; i < 2001; ++i) put(root_ / fmt::format("n/{:04}.md", i), fmt::format("note {}", i));
  put(root_ / "node_modules/pkg/README.md", "dependency");
  put(root_ / "target/out.md", "build output");
  auto r = scan();
  EXPECT_EQ(r.scanned, 2000u);
  EXPECT_EQ(r.indexed, 2000u);
  EXPECT_EQ(r.documents.size(), 2000u);
  EXPECT_TRUE(search("dependency").empty());
  // An indexed file that goes is tombstoned; the rest stays live.
  fs::remove(root_ / r.documents.front().relative_path);
  auto again = scan();
  EXPECT_EQ(again.scanned, 2000u);
  EXPECT_EQ(again.tombstoned, 1u);
  EXPECT_EQ(again.documents.size(), 2001u);
  EXPECT_TRUE(again.documents.back().tombstone);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_fts"), 2000);
}

TEST_F(Index, ConfirmedTypeAndTitleSurviveScans) {
  put(root_ / "notes.md", "# Old title\nbody");
  auto first = scan();
  const std::string id = doc(first, "notes.md").id;
  auto confirmed = store_.knowledge_confirm(id, "runbook");
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().display();
  EXPECT_EQ(confirmed->logical_type, "runbook");
  EXPECT_EQ(confirmed->classification_source, "confirmed");
  EXPECT_EQ(confirmed->title, "Old title");

  put(root_ / "notes.md", "# New heading\nbody words");
  auto second = scan();
  EXPECT_EQ(doc(second, "notes.md").logical_type, "runbook");
  EXPECT_EQ(doc(second, "notes.md").title, "Old title");
  EXPECT_EQ(search("Old"), std::vector<std::string>{"notes.md"});  // the full-text title is the kept one
  EXPECT_EQ(search("words"), std::vector<std::string>{"notes.md"});

  struct Refusal {
    std::string id, type, message;
  };
  for (const Refusal& c : {Refusal{id, "General", "工作空间注册表无效: 未知文档类型: General"},
                           Refusal{"kdocmissing", "general", "工作空间注册表无效: 文档不存在: kdocmissing"},
                           Refusal{"kdocmissing", "", "工作空间注册表无效: 未知文档类型: "}}) {
    auto r = store_.knowledge_confirm(c.id, c.type);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST_F(Index, SearchChineseAndLatinTerms) {
  put(root_ / "zh.md", "# 项目说明\n这里介绍项目的任务安排，以及中文检索的用法。");
  put(root_ / "en.md", "# English\nThe quick brown fox uses NEAR(words) and \"quotes\" and a-b-c OR not.");
  put(root_ / "mixed.md", "任务 list for the project");
  scan();
  struct Case {
    std::string query;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"项目", {"zh.md"}},
      {"任务", {"mixed.md", "zh.md"}},
      {"中文", {"zh.md"}},
      {"文检", {"zh.md"}},
      {"检中", {}},
      {"项目 任务", {"zh.md"}},
      {"quick fox", {"en.md"}},
      {"NEAR(words)", {"en.md"}},
      {"\"quotes\"", {"en.md"}},
      {"a-b-c", {"en.md"}},
      {"OR", {"en.md"}},
      {"AND", {"en.md"}},
      {"fox*", {"en.md"}},
      {"title:fox", {}},
      {"^", {}},
      {"\"", {}},
  };
  for (const Case& c : cases) {
    auto hits = search(c.query);
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, c.paths) << c.query;
  }
  auto zh = store_.knowledge_search(project_, "中文");
  ASSERT_TRUE(zh.has_value());
  ASSERT_EQ(zh->size(), 1u);
  EXPECT_NE((*zh)[0].snippet.find("【中文】检索"), std::string::npos) << (*zh)[0].snippet;
  auto two = store_.knowledge_search(project_, "项目");
  ASSERT_EQ(two->size(), 1u);
  EXPECT_NE((*two)[0].snippet.find("【项目】"), std::string::npos) << (*two)[0].snippet;
  EXPECT_EQ((*two)[0].snippet.find("项 目"), std::string::npos);

  // Blank queries answer at once, even for an unknown project; others check it.
  auto blank = store_.knowledge_search("nope", " \t\u3000");
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->empty());
  auto unknown = store_.knowledge_search("nope", "x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "注册项目不存在: nope");

  // At most 20 hits.
  for (int i = 0; i < 25; ++i) put(root_ / fmt::format("many/{}.md", i), "重复 词");
  scan();
  EXPECT_EQ(search("重复").size(), kMaxHits);
}

// The search ranks every match first and builds the document row and the
// snippet of the kept ones only; its answer must be the one of the single
// statement that ranks with the engine's bm25 (same hits, order, snippets),
// over a fixture with many equal ranks, title hits, Chinese phrases, another
// project in the same index and a tombstone.
TEST_F(Index, SearchAnswersAsTheSingleRankedStatement) {
  const char* const zh[] = {"项目的进度与计划需要每周复盘。", "部署手册记录了发布的步骤。", "第三个任务已经完成。",
                            "架构说明描述模块之间的依赖关系。"};
  const char* const en[] = {"The board keeps tasks in plain files. ", "An agent records what it did. ",
                            "The reading library stores articles. ", "Notes and tasks and agent runs. "};
  std::uint32_t seed = 7;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  auto body = [&](std::size_t paragraphs) {
    std::string out;
    for (std::size_t p = 0; p < paragraphs; ++p) {
      out += zh[next() % 4];
      out += en[next() % 4];
      out += "\n\n";
    }
    return out;
  };
  for (int i = 0; i < 60; ++i) put(root_ / fmt::format("notes/{:02}.md", i), fmt::format("# Note {}\n\n{}", i, body(1 + next() % 12)));
  // Equal documents rank equally; their order is the index's.
  for (int i = 0; i < 25; ++i) put(root_ / fmt::format("same/{:02}.md", i), "# Same\n\nAn agent and a task, 任务。\n");
  put(root_ / "agent.md", "# Agent handbook\n\nplain words only\n");
  put(root_ / "rare.md", "# Rare\n\nA zephyr passes once. 项目任务。\n");
  put(root_ / "gone.md", "# Gone\n\nAn agent that will be gone.\n");
  // Sentences, combining marks, kana, Hangul, symbols and wide punctuation.
  put(root_ / "mixed.md",
      "# Mixed agent\n\nFirst words here. Then an agent: it runs.\tNext\r\nline with cafe\xcc\x81 and "
      "na\xc3\xafve agent-like text; emoji \xf0\x9f\x98\x80 agent \xe3\x81\x8b\xe3\x81\xaa 한국어 agent_x "
      "a.b agent. 全角，标点：任务！\n");
  // Long texts whose snippet is settled early or late: a term once in each
  // of many sentences (the first sentence's window wins and the rest cannot
  // beat it), the same with a later sentence holding it three times (which
  // wins), and a later pair of two terms close together.
  std::string spread = "# Spread\n\n";
  std::string cluster = "# Cluster\n\n";
  std::string pair = "# Pair\n\n";
  for (int i = 0; i < 80; ++i) {
    const std::string filler = fmt::format("Sentence {} has some words before the lantern and after it. ", i);
    spread += filler;
    cluster += i == 57 ? "Here a lantern, a lantern and a lantern stand. " : filler;
    pair += i == 66 ? "The lantern near the meadow. " : fmt::format("Line {} about a meadow, then words. ", i);
  }
  put(root_ / "spread.md", spread);
  put(root_ / "cluster.md", cluster);
  put(root_ / "pair.md", pair);
  scan();
  fs::remove(root_ / "gone.md");
  scan();
  const fs::path other_root = tmp_ / "other";
  for (int i = 0; i < 30; ++i) put(other_root / fmt::format("{:02}.md", i), fmt::format("# Other {}\n\n{}", i, body(1 + next() % 6)));
  auto w = store_.create_workspace("w2", "");
  auto other = store_.add_project(w->id, other_root.string());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(store_.knowledge_scan(other->project.id).has_value());

  auto db = sqlite::Connection::open(store_.database_path());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(register_search_functions(*db).has_value());
  struct Expected {
    KnowledgeDocument document;
    std::string snippet;
  };
  auto reference = [&](std::string_view project, std::string_view query) {
    auto q = db->prepare(
        "SELECT d.id, d.project_id, d.relative_path, d.logical_type, d.title, d.classification_source, d.modified_at, "
        "d.indexed_at, d.tombstone, snippet(knowledge_fts, 2, '【', '】', '…', 12) FROM knowledge_fts "
        "JOIN knowledge_documents d ON d.id = knowledge_fts.doc_id "
        "WHERE knowledge_fts MATCH ?1 AND d.project_id = ?2 AND d.tombstone = 0 ORDER BY rank LIMIT 20");
    EXPECT_TRUE(q.has_value());
    EXPECT_TRUE(q->bind_text(1, fts_query(query)).has_value());
    EXPECT_TRUE(q->bind_text(2, project).has_value());
    std::vector<Expected> out;
    while (*q->step() == sqlite::Step::Row) {
      KnowledgeDocument d{*q->column_text(0), *q->column_text(1), *q->column_text(2), *q->column_text(3),
                          *q->column_text(4), *q->column_text(5), *q->column_int(6),  *q->column_int(7),
                          *q->column_int(8) != 0};
      out.push_back(Expected{std::move(d), unsegment_snippet(*q->column_text(9))});
    }
    return out;
  };

  const std::vector<std::string> queries = {"agent", "任务", "项目 任务", "the board", "tasks agent", "zephyr",
                                            "Note", "Same", "完成", "gone", "nothing-here", "项目任务",
                                            "cafe\xcc\x81", "naïve", "it runs", "한국어", "\xe3\x81\x8b", "Mixed agent",
                                            "lantern", "lantern meadow"};
  for (const std::string& query : queries) {
    // The ranking gives bm25's values bit for bit and the order "ORDER BY
    // rank" gives, for rare and common terms, and whether the query has one
    // phrase or several.
    auto ranks = db->prepare(
        "SELECT rowid, bm25(knowledge_fts) FROM knowledge_fts WHERE knowledge_fts MATCH ?1 ORDER BY rank");
    ASSERT_TRUE(ranks.has_value());
    ASSERT_TRUE(ranks->bind_text(1, fts_query(query)).has_value());
    std::vector<std::pair<std::int64_t, double>> engine;
    while (*ranks->step() == sqlite::Step::Row) engine.emplace_back(*ranks->column_int(0), *ranks->column_double(1));
    auto ours = rank_matches(*db, fts_query(query));
    ASSERT_TRUE(ours.has_value()) << ours.error().message;
    ASSERT_EQ(ours->size(), engine.size()) << query;
    for (std::size_t i = 0; i < engine.size(); ++i) {
      const std::optional<RankedRow> next = ours->next();
      ASSERT_TRUE(next.has_value()) << query << " #" << i;
      EXPECT_EQ(next->row, engine[i].first) << query << " #" << i;
      EXPECT_EQ(next->rank, engine[i].second) << query << " #" << i;
    }
    EXPECT_FALSE(ours->next().has_value()) << query;
    // The snippet function gives the engine's snippets byte for byte, also
    // for other columns, window sizes and marks than the search uses.
    for (const std::string_view args : {"2, '【', '】', '…', 12", "-1, '[', ']', '...', 5", "1, '<b>', '</b>', '', 3",
                                        "2, '', '', '~', 1", "2, '(', ')', '…', 64"}) {
      auto snippets = db->prepare(fmt::format(
          "SELECT rowid, snippet(knowledge_fts, {0}), knowledge_snippet(knowledge_fts, {0}) FROM knowledge_fts "
          "WHERE knowledge_fts MATCH ?1",
          args));
      ASSERT_TRUE(snippets.has_value()) << snippets.error().message;
      ASSERT_TRUE(snippets->bind_text(1, fts_query(query)).has_value());
      while (*snippets->step() == sqlite::Step::Row) {
        EXPECT_EQ(*snippets->column_text(1), *snippets->column_text(2))
            << query << " (" << args << ") row " << *snippets->column_int(0);
      }
    }

    for (const std::string& project : {project_, other->project.id}) {
      const auto expected = reference(project, query);
      auto got = store_.knowledge_search(project, query);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      ASSERT_EQ(got->size(), expected.size()) << query;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*got)[i].document, expected[i].document) << query << " #" << i;
        EXPECT_EQ((*got)[i].snippet, expected[i].snippet) << query << " #" << i;
      }
    }
  }
  // The fixture exercises what it is meant to: a full page of equal ranks.
  EXPECT_EQ(store_.knowledge_search(project_, "Same")->size(), kMaxHits);

  // A match whose row of sizes is gone is a damaged index to the engine's
  // bm25, and to the ranking; a term whose matches all have theirs still ranks.
  ASSERT_TRUE(db->exec("DELETE FROM knowledge_fts_docsize WHERE id = "
                       "(SELECT min(rowid) FROM knowledge_fts WHERE knowledge_fts MATCH '\"zephyr\"')")
                  .has_value());
  auto engine = db->prepare(
      "SELECT rowid FROM knowledge_fts WHERE knowledge_fts MATCH '\"zephyr\"' ORDER BY rank");
  ASSERT_TRUE(engine.has_value());
  auto engine_step = engine->step();
  ASSERT_FALSE(engine_step.has_value());
  auto damaged = rank_matches(*db, fts_query("zephyr"));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().code, SQLITE_CORRUPT);
  EXPECT_EQ(damaged.error().code, engine_step.error().code);
  EXPECT_TRUE(rank_matches(*db, fts_query("agent")).has_value());
}

TEST_F(Index, ReadRendersSanitisedAndRefusesUnsafePaths) {
  put(root_ / "doc.md", "# Doc\n<script>x()</script>\n\n| a |\n|---|\n| b |\n");
  auto r = scan();
  const std::string id = doc(r, "doc.md").id;
  auto read = store_.knowledge_read(id);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->document.relative_path, "doc.md");
  EXPECT_NE(read->content_html.find("<table>"), std::string::npos);
  EXPECT_EQ(read->content_html.find("<script"), std::string::npos);

  auto missing = store_.knowledge_read("kdoc0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "工作空间注册表无效: 文档不存在: kdoc0");

  // A stored path that leaves the project folder is never read.
  put(tmp_ / "secret.md", "secret");
  fs::create_directory_symlink(tmp_.path(), root_ / "up");
  for (const std::string& bad : {std::string("../secret.md"), (tmp_ / "secret.md").string(),
                                  std::string("a/../../secret.md"), std::string("up/secret.md")}) {
    auto db = sqlite::Connection::open(store_.database_path());
    auto q = db->prepare("UPDATE knowledge_documents SET relative_path = ?1 WHERE id = ?2");
    (void)q->bind_text(1, bad);
    (void)q->bind_text(2, id);
    ASSERT_TRUE(q->execute().has_value());
    auto refused = store_.knowledge_read(id);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error().display().starts_with("I/O error for ")) << refused.error().display();
  }

  // Not a regular file: a FIFO is refused without blocking.
  const fs::path fifo = root_ / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    auto db = sqlite::Connection::open(store_.database_path());
    auto q = db->prepare("UPDATE knowledge_documents SET relative_path = 'pipe.md' WHERE id = ?1");
    (void)q->bind_text(1, id);
    ASSERT_TRUE(q->execute().has_value());
  }
  EXPECT_FALSE(store_.knowledge_read(id).has_value());

  // A file deleted since the scan.
  {
    auto db = sqlite::Connection::open(store_.database_path());
    auto q = db->prepare("UPDATE knowledge_documents SET relative_path = 'doc.md' WHERE id = ?1");
    (void)q->bind_text(1, id);
    ASSERT_TRUE(q->execute().has_value());
  }
  fs::remove(root_ / "doc.md");
  auto gone = store_.knowledge_read(id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(), fmt::format("I/O error for {}: No such file or directory (os error 2)", (root_ / "doc.md").string()));
}

// A file of the project that turns into a link to a file outside it is
// neither indexed, nor found by a search, nor read: the scan tombstones it.
TEST_F(Index, LinksLeavingTheProjectAreSkippedAndRefused) {
  put(tmp_ / "home/.ssh/notes.md", "hunter2 private words");
  put(root_ / "notes.md", "# Notes\nharmless words");
  put(root_ / "kept.md", "kept words");
  fs::create_symlink("kept.md", root_ / "alias.md");
  auto first = scan();
  EXPECT_EQ(first.scanned, 3u);
  const std::string id = doc(first, "notes.md").id;

  fs::remove(root_ / "notes.md");
  fs::create_symlink(tmp_ / "home/.ssh/notes.md", root_ / "notes.md");
  fs::create_symlink(tmp_ / "home/.ssh/notes.md", root_ / "fresh.md");
  auto second = scan();
  EXPECT_EQ(second.scanned, 2u);
  EXPECT_EQ(second.tombstoned, 1u);
  EXPECT_TRUE(doc(second, "notes.md").tombstone);
  for (const KnowledgeDocument& d : second.documents) EXPECT_NE(d.relative_path, "fresh.md");
  EXPECT_TRUE(search("hunter2").empty());
  std::vector<std::string> kept = search("kept");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"alias.md", "kept.md"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_fts WHERE body LIKE '%hunter2%'"), 0);

  auto refused = store_.knowledge_read(id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            fmt::format("I/O error for {}: Permission denied (os error 13)", (root_ / "notes.md").string()));
  auto alias = store_.knowledge_read(doc(second, "alias.md").id);
  ASSERT_TRUE(alias.has_value()) << alias.error().display();
  EXPECT_NE(alias->content_html.find("kept words"), std::string::npos);
}

// ---- Scans beside other writers ----------------------------------------------------------------

// A note of about `bytes` bytes whose words depend on `seed`.
std::string long_note(int seed, std::size_t bytes) {
  std::string out = fmt::format("# Note {}\n\n", seed);
  for (int i = 0; out.size() < bytes; ++i) {
    out += fmt::format("word{} 词{} term{} ", (seed * 7919 + i) % 5003, i % 97, seed);
    if (i % 12 == 11) out += "\n";
  }
  return out;
}

class LongScan : public Index {
 protected:
  static constexpr int kNotes = 64;
  static constexpr std::size_t kNoteBytes = 256 * 1024;

  // Writes every note in its version `version`.
  void write_notes(int version) {
    for (int i = 0; i < kNotes; ++i) put(root_ / fmt::format("notes/{:02}.md", i), note(i, version));
  }
  static std::string note(int i, int version) { return long_note(i * 10 + version, kNoteBytes); }
  // The content hash of a note, worked out once.
  const std::string& hash_of(int i, int version) {
    auto [at, added] = hashes_.try_emplace({i, version});
    if (added) at->second = content_hash(note(i, version));
    return at->second;
  }

  // What a reader of the store sees now: integrity, and every document with
  // the full-text rows that belong to it. Each live document has exactly one
  // full-text row, of the content its row's hash names (one of `versions`);
  // a tombstone has none, and no full-text row belongs to no document.
  void expect_consistent(std::initializer_list<int> versions) {
    auto db = connect();
    ASSERT_TRUE(db.has_value());
    auto check = db->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.has_value());
    ASSERT_EQ(check->step().value_or(sqlite::Step::Done), sqlite::Step::Row);
    EXPECT_EQ(check->column_text(0).value_or(""), "ok");
    EXPECT_TRUE(db->exec("INSERT INTO knowledge_fts(knowledge_fts) VALUES('integrity-check')").has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_fts WHERE doc_id NOT IN (SELECT id FROM knowledge_documents)"), 0);

    auto rows = db->prepare(
        "SELECT d.relative_path, d.content_hash, d.tombstone, "
        "(SELECT COUNT(*) FROM knowledge_fts f WHERE f.doc_id = d.id), "
        "(SELECT f.body FROM knowledge_fts f WHERE f.doc_id = d.id) FROM knowledge_documents d");
    ASSERT_TRUE(rows.has_value());
    for (;;) {
      auto step = rows->step();
      ASSERT_TRUE(step.has_value());
      if (*step == sqlite::Step::Done) break;
      const std::string path = rows->column_text(0).value_or("");
      SCOPED_TRACE(path);
      const bool tombstone = rows->column_int(2).value_or(0) != 0;
      EXPECT_EQ(rows->column_int(3).value_or(-1), tombstone ? 0 : 1);
      if (tombstone) continue;
      const int i = std::stoi(path.substr(6, 2));
      const std::string hash = rows->column_text(1).value_or("");
      const std::string body = rows->column_text(4).value_or("");
      bool matched = false;
      for (const int version : versions) {
        if (hash != hash_of(i, version)) continue;
        matched = true;
        EXPECT_EQ(body, segment_cjk(note(i, version)));
      }
      EXPECT_TRUE(matched);
    }
  }
  std::int64_t live_documents() { return count("SELECT COUNT(*) FROM knowledge_documents WHERE tombstone = 0"); }
  // The documents whose row holds the note's version `version`; -1 when the
  // store cannot answer.
  std::int64_t documents_of(int version) {
    std::int64_t n = 0;
    auto db = connect();
    if (!db) return -1;
    auto q = db->prepare("SELECT relative_path, content_hash FROM knowledge_documents");
    if (!q) return -1;
    for (;;) {
      auto step = q->step();
      if (!step) return -1;
      if (*step == sqlite::Step::Done) return n;
      auto path = q->column_text(0);
      auto hash = q->column_text(1);
      if (!path || !hash) return -1;
      n += *hash == hash_of(std::stoi(path->substr(6, 2)), version);
    }
  }

  // Runs a scan in a child process and kills it once `started` holds of the
  // store, while the scan still has work left.
  template <class Started>
  void kill_scan_when(Started started) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(store_.knowledge_scan(project_).has_value() ? 0 : 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!started() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the scan ended before it was killed";
  }

  std::map<std::pair<int, int>, std::string> hashes_;
};

// A registry write waits for one piece of a scan, not for the whole scan.
TEST_F(LongScan, AnotherWriteGoesThroughWhileTheScanRuns) {
  write_notes(0);
  std::atomic<bool> scanned{false};
  std::thread scan([&] { scanned = store_.knowledge_scan(project_).has_value(); });
  // Once the scan holds the write lock, another connection is refused at once.
  bool writing = false;
  {
    auto probe = sqlite::Connection::open(store_.database_path());  // refused at once when busy
    ASSERT_TRUE(probe.has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!writing && std::chrono::steady_clock::now() < deadline) {
      auto begun = probe->exec("BEGIN IMMEDIATE");
      if (begun) {
        (void)probe->exec("ROLLBACK");
      } else {
        writing = begun.error().code == SQLITE_BUSY;
      }
    }
  }
  ASSERT_TRUE(writing);
  auto beside = store_.create_workspace("beside", "");
  EXPECT_TRUE(beside.has_value()) << beside.error().display();
  // The write went through while most of the scan was still to come.
  const std::int64_t indexed = count("SELECT COUNT(*) FROM knowledge_fts");
  EXPECT_GE(indexed, 0);
  EXPECT_LT(indexed, kNotes);
  scan.join();
  EXPECT_TRUE(scanned);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_fts"), kNotes);
  expect_consistent({0});
}

// A scan killed between two of its pieces leaves the store whole and every
// document with its own full-text row; the next scan completes the index.
TEST_F(LongScan, KilledScanLeavesAConsistentIndex) {
  write_notes(0);
  kill_scan_when([&] { return count("SELECT COUNT(*) FROM knowledge_documents") > 0; });
  EXPECT_GT(live_documents(), 0);
  EXPECT_LT(live_documents(), kNotes);
  expect_consistent({0});
  scan();
  EXPECT_EQ(live_documents(), kNotes);
  expect_consistent({0});

  // Killed while it replaces the documents' texts: each has the old or the
  // new text, never a mixture with its row.
  write_notes(1);
  kill_scan_when([&] { return documents_of(1) > 0; });
  EXPECT_GT(documents_of(1), 0);
  EXPECT_LT(documents_of(1), kNotes);
  EXPECT_EQ(live_documents(), kNotes);
  expect_consistent({0, 1});
  const KnowledgeScanReport last = scan();
  EXPECT_EQ(documents_of(1), kNotes);
  EXPECT_EQ(last.tombstoned, 0u);
  expect_consistent({1});
}

// Two scans of one project at once each finish, and every document keeps one
// full-text row.
TEST_F(LongScan, ConcurrentScansLeaveOneRowPerDocument) {
  write_notes(0);
  scan();
  write_notes(1);
  fs::remove(root_ / "notes/00.md");
  std::vector<std::thread> scans;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    scans.emplace_back([&] { ok += store_.knowledge_scan(project_).has_value() ? 1 : 0; });
  }
  for (std::thread& t : scans) t.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_documents"), kNotes);
  EXPECT_EQ(live_documents(), kNotes - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_fts"), kNotes - 1);
  expect_consistent({1});
}

TEST_F(Index, UnknownProjectAndDeleteRemovesFullTextRows) {
  for (auto r : {store_.knowledge_scan("nope").error(), store_.knowledge_list("nope").error()}) {
    EXPECT_EQ(r.display(), "注册项目不存在: nope");
  }
  put(root_ / "a.md", "alpha");
  scan();
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_fts"), 1);
  ASSERT_TRUE(store_.delete_project(project_).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_fts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_documents"), 0);
}

}  // namespace
}  // namespace vorn::knowledge
