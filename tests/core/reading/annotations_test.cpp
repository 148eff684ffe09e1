// Annotations, reading context and links on a real store.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/reading/store.hpp"
#include "tests/core/reading/store_fixture.hpp"

namespace vorn::reading::testing {
namespace {

using Kind = ReadingStore::LinkKind;

TEST_F(StoreTest, AnnotationChecksComeInTheirOrder) {
  insert({.id = "r1"});
  struct Case {
    AnnotationInput input;
    std::string error;
  };
  const Case cases[] = {
      // A blank id wins over an empty range and a blank quote.
      {{"  ", "r1", " ", 10, 10, ""}, "标记无效: 缺少标记 ID"},
      // An empty or reversed range wins over a blank quote.
      {{"a1", "r1", " ", 10, 10, ""}, "标记无效: 标记范围为空"},
      {{"a1", "r1", "q", 12, 10, ""}, "标记无效: 标记范围为空"},
      {{"a1", "r1", " \t", 1, 2, ""}, "标记无效: 标记没有引用文字"},
      // Only then is the article looked up.
      {{"a1", "nope", "q", 1, 2, ""}, "阅读记录不存在: nope"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(store_.upsert_annotation(c.input)), c.error);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM annotations"), "0");
}

TEST_F(StoreTest, SecondSaveKeepsCreationTimeAndArticle) {
  insert({.id = "r1"});
  insert({.id = "r2"});
  set_now(100);
  const auto first = must(store_.upsert_annotation({"a1", "r1", "  spaced quote ", 3, 9, "n"}));
  EXPECT_EQ(first, (ReadingAnnotation{"a1", "r1", "  spaced quote ", 3, 9, "n", 100, 100}));

  set_now(200);
  const auto second =
      must(store_.upsert_annotation({"a1", "r2", "new quote", 4, 4294967295u, "new note"}));
  EXPECT_EQ(second,
            (ReadingAnnotation{"a1", "r1", "new quote", 4, 4294967295u, "new note", 100, 200}));

  // Annotations of an article come by start, then by creation time.
  set_now(300);
  must(store_.upsert_annotation({"a0", "r1", "q", 4, 5, ""}));
  must(store_.upsert_annotation({"a2", "r1", "q", 1, 2, ""}));
  std::vector<std::string> order;
  for (const auto& a : must(store_.get("r1")).annotations) order.push_back(a.id);
  EXPECT_EQ(order, (std::vector<std::string>{"a2", "a1", "a0"}));
  EXPECT_EQ(must(store_.article("r1")).annotation_count, 3u);

  must(store_.delete_annotation("a1"));
  must(store_.delete_annotation("never-existed"));
  EXPECT_EQ(must(store_.article("r1")).annotation_count, 2u);
}

TEST_F(StoreTest, ContextIsTrimmedAndBlankRevisitTypeIsNone) {
  insert({.id = "r1"});
  EXPECT_EQ(must(store_.get("r1")).context, ReadingContext::empty());

  const auto d = must(store_.update_context(
      "r1", {" why ", "\twhat\n", " when ", " mine ", "   "}));
  EXPECT_EQ(d.context.saved_reason, "why");
  EXPECT_EQ(d.context.focus_questions, "what");
  EXPECT_EQ(d.context.revisit_condition, "when");
  EXPECT_EQ(d.context.personal_notes, "mine");
  EXPECT_EQ(d.context.revisit_type, "NONE");

  const auto weekly = must(store_.update_context("r1", {"", "", "", "", " WEEKLY "}));
  EXPECT_EQ(weekly.context.revisit_type, "WEEKLY");
  EXPECT_EQ(weekly.context.saved_reason, "");
  EXPECT_EQ(failure(store_.update_context("nope", {})), "阅读记录不存在: nope");
}

TEST_F(StoreTest, LinksAreIdempotentAndUnlinkIsExact) {
  insert({.id = "r1"});
  set_now(10);
  must(store_.link("r1", Kind::Project, "  proj-a  ", " first label "));
  set_now(20);
  must(store_.link("r1", Kind::Project, "proj-a", "second label"));
  must(store_.link("r1", Kind::Task, "proj-a", ""));
  set_now(5);
  must(store_.link("r1", Kind::Project, "proj-b", ""));

  const auto ctx = must(store_.get("r1")).context;
  EXPECT_EQ(ctx.project_links, (std::vector<ReadingLink>{{"proj-b", "", 5}, {"proj-a", "first label", 10}}));
  EXPECT_EQ(ctx.task_links, (std::vector<ReadingLink>{{"proj-a", "", 20}}));

  // A blank reference fails before the article is looked up.
  EXPECT_EQ(failure(store_.link("nope", Kind::Task, " \t ", "x")), "关联引用不能为空");
  EXPECT_EQ(failure(store_.link("nope", Kind::Task, "t", "x")), "阅读记录不存在: nope");

  // Unlink compares the reference as stored, without trimming.
  EXPECT_EQ(failure(store_.unlink("r1", Kind::Project, " proj-a")), "阅读记录不存在: r1");
  must(store_.unlink("r1", Kind::Project, "proj-a"));
  EXPECT_EQ(failure(store_.unlink("r1", Kind::Project, "proj-a")), "阅读记录不存在: r1");
  // The task link of the same reference is independent.
  EXPECT_EQ(must(store_.get("r1")).context.task_links.size(), 1u);
}

}  // namespace
}  // namespace vorn::reading::testing
