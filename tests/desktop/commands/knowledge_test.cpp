// The knowledge and overview commands called in process, as the shell does,
// over a registry and a project folder in temporary directories.
#include "desktop/commands/knowledge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/workspace/knowledge.hpp"
#include "core/workspace/store.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/runtime.hpp"
#include "desktop/shell/state.hpp"
#include "platform/json.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {
namespace fs = std::filesystem;
using testing::ok;
using testing::rejected;
using testing::Reply;

// Arguments are built as JSON, with ids quoted by this helper, and sent through the dispatcher to
// a registry that the fixture constructor fills and freezes. A project is seeded through a second
// store object on the same folder, so the commands find it through what is on disk. The long test
// depends on its order: the scan creates the documents that listing, search, reading, confirming
// and the overview then use. A derived fixture runs the same commands with no store behind them.
std::string jq(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

class KnowledgeCommands : public ::testing::Test {
 protected:
  explicit KnowledgeCommands(bool with_store = true) {
    if (with_store) {
      registry_.emplace<workspace::WorkspaceState>(workspace::WorkspaceState{workspace::WorkspaceStore(tmp_ / "store")});
    } else {
      // The state is registered even without a store, so commands find it and must report the
      // store itself as unavailable.
      registry_.emplace<workspace::WorkspaceState>();
    }
    // Both emplace branches have to come before the freeze, and the environment is built from the
    // finished registry.
    registry_.freeze();
    runtime::Runtime::Options options;
    options.keep_alive = std::chrono::milliseconds(200);
    runtime_ = std::make_unique<runtime::Runtime>(options);
    env_ = CommandEnv::from_registry(registry_, AppLink(), runtime_.get());
  }
  Reply call(std::string_view name, std::string_view args) {
    testing::Replies replies;
    // Dispatch returns true for refused commands as well; the refusal travels in the reply.
    EXPECT_TRUE(commands().dispatch(env_, name, Payload::parse(args), replies.responder()));
    return replies.wait(1).at(0);
  }
  // A failed command or unreadable JSON marks the test as failed but does not stop it; unreadable
  // JSON comes back as a default value.
  json::Value value(std::string_view name, std::string_view args) {
    const Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    auto v = json::parse(r.text);
    return v ? *v : json::Value();
  }
  std::string project() {
    const fs::path root = tmp_ / "project";
    fs::create_directories(root / "docs");
    workspace::WorkspaceStore store(tmp_ / "store");
    auto w = store.create_workspace("w", "");
    return store.add_project(w->id, root.string())->project.id;
  }

  // Members are destroyed from the bottom up, so env_ goes before the runtime and registry it was
  // built from, and the temporary folder outlives all three.
  testing::AnswerLoop loop_;
  vorn::testing::TempDir tmp_;
  shell::StateRegistry registry_;
  std::unique_ptr<runtime::Runtime> runtime_;
  CommandEnv env_;
};

TEST_F(KnowledgeCommands, ScanSearchReadConfirmAndOverview) {
  const std::string id = project();
  vorn::testing::write_file(tmp_ / "project/docs/说明.md", "# 项目说明\n这里介绍任务安排。\n\n<script>x</script>");
  // This file sits outside docs, so a scanned count of 2 shows that the scan covers the project
  // root too.
  vorn::testing::write_file(tmp_ / "project/notes.md", "plain notes");

  const json::Value report = value("knowledge_scan", fmt::format(R"({{"projectId":{}}})", jq(id)));
  std::vector<std::string> keys;
  for (const json::Member& m : *report.as_object()) keys.push_back(m.key);
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"scanned", "indexed", "unchanged", "tombstoned", "documents"}));
  EXPECT_EQ(report.find("scanned")->as_i64(), 2);
  // The id is computed from the project id and relative path, so the test can name the document
  // without reading it from a reply.
  const std::string doc = knowledge::document_id(id, "docs/说明.md");

  // The document object: nine keys in order.
  const Reply list = call("knowledge_list", fmt::format(R"({{"projectId":{}}})", jq(id)));
  ASSERT_TRUE(list.ok) << list.text;
  // The prefix stops at modified_at because its value changes from run to run. It also pins this
  // document as the first in the list.
  EXPECT_TRUE(list.text.starts_with(fmt::format(
      R"([{{"id":"{}","project_id":"{}","relative_path":"docs/说明.md","logical_type":"general","title":"项目说明","classification_source":"suggested","modified_at":)",
      doc, id)))
      << list.text;

  const Reply hits = call("knowledge_search", fmt::format(R"({{"projectId":{},"query":"任务"}})", jq(id)));
  ASSERT_TRUE(hits.ok) << hits.text;
  // The match is wrapped in 【】 and the cut end marked with …; \n is the JSON escape, not a line
  // break.
  EXPECT_NE(hits.text.find(R"("snippet":"# 项目说明\n这里介绍【任务】安排…"})"), std::string::npos) << hits.text;
  // A blank query answers with an empty list before the project is looked up. With the query "x"
  // the same unknown project is refused.
  EXPECT_EQ(call("knowledge_search", R"({"projectId":"nope","query":"  "})"), ok("[]"));

  const json::Value read = value("knowledge_read", fmt::format(R"({{"documentId":{}}})", jq(doc)));
  EXPECT_EQ(read.as_object()->back().key, "content_html");
  // Reading returns the nine listed keys plus content_html, which comes last.
  EXPECT_EQ(read.as_object()->size(), 10u);
  const std::string html = *read.find("content_html")->as_string();
  EXPECT_NE(html.find("<h1>项目说明</h1>"), std::string::npos) << html;
  // Searching for the open tag without its bracket would also catch a script tag carrying
  // attributes.
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;

  const json::Value confirmed =
      value("knowledge_confirm", fmt::format(R"({{"documentId":{},"logicalType":"brief"}})", jq(doc)));
  EXPECT_EQ(*confirmed.find("logical_type")->as_string(), "brief");
  EXPECT_EQ(*confirmed.find("classification_source")->as_string(), "confirmed");

  const Reply overview = call("overview_summary", "{}");
  ASSERT_TRUE(overview.ok) << overview.text;
  // Two documents were scanned and one was just confirmed, so one stays unclassified, both in the
  // project's entry and in the total.
  EXPECT_NE(overview.text.find(R"("session_status":null,"session_goal":null,"outstanding":[],"knowledge_documents":2,"unclassified_documents":1}],"total_projects":1,"missing_projects":0,"active_sessions":0,"unclassified_documents":1})"),
            std::string::npos)
      << overview.text;
}

TEST_F(KnowledgeCommands, RefusalTexts) {
  const std::string id = project();
  struct Case {
    std::string name, args;
    Reply reply;
  };
  // The last two cases share an unknown document and differ only in the type. "General" gets the
  // type error and "general" the document error, so the type is checked first and its case
  // matters.
  const std::vector<Case> cases = {
      {"knowledge_scan", "{}",
       rejected("invalid args `projectId` for command `knowledge_scan`: command knowledge_scan missing required key projectId")},
      {"knowledge_scan", R"({"projectId":"nope"})", rejected("注册项目不存在: nope")},
      {"knowledge_list", R"({"projectId":"nope"})", rejected("注册项目不存在: nope")},
      {"knowledge_search", fmt::format(R"({{"projectId":{}}})", jq(id)),
       rejected("invalid args `query` for command `knowledge_search`: command knowledge_search missing required key query")},
      {"knowledge_search", R"({"projectId":"nope","query":"x"})", rejected("注册项目不存在: nope")},
      {"knowledge_read", R"({"documentId":"kdoc1"})", rejected("工作空间注册表无效: 文档不存在: kdoc1")},
      {"knowledge_confirm", R"({"documentId":"kdoc1","logicalType":"General"})",
       rejected("工作空间注册表无效: 未知文档类型: General")},
      {"knowledge_confirm", R"({"documentId":"kdoc1","logicalType":"general"})",
       rejected("工作空间注册表无效: 文档不存在: kdoc1")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.name, c.args), c.reply) << c.name << " " << c.args;
  }
}

class NoStore : public KnowledgeCommands {
 protected:
  NoStore() : KnowledgeCommands(false) {}
};

TEST_F(NoStore, ArgumentsFirstThenTheMissingStore) {
  const std::string unavailable = "工作空间注册表不可用：无法确定用户主目录";
  // The empty query and the type "x" would get other answers if a store existed; here the missing
  // store is reported before either is examined.
  for (auto [name, args] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"knowledge_scan", R"({"projectId":"a"})"},
           {"knowledge_list", R"({"projectId":"a"})"},
           {"knowledge_search", R"({"projectId":"a","query":""})"},
           {"knowledge_read", R"({"documentId":"a"})"},
           {"knowledge_confirm", R"({"documentId":"a","logicalType":"x"})"},
           {"overview_summary", "{}"}}) {
    EXPECT_EQ(call(name, args), rejected(unavailable)) << name;
  }
  // A missing key is reported even ahead of the missing store.
  EXPECT_EQ(call("knowledge_confirm", R"({"documentId":"a"})"),
            rejected("invalid args `logicalType` for command `knowledge_confirm`: command knowledge_confirm missing "
                     "required key logicalType"));
}

// project() is not called, so the store folder was never written; that counts as zero projects,
// not as an error.
TEST_F(KnowledgeCommands, EmptyOverview) {
  EXPECT_EQ(call("overview_summary", "{}"),
            ok(R"({"projects":[],"total_projects":0,"missing_projects":0,"active_sessions":0,"unclassified_documents":0})"));
}

}  // namespace
}  // namespace vorn::desktop
