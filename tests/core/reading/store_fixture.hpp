// A reading store in a temporary folder with a clock the test sets, and a
// way to put rows straight into its database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/reading/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::reading::testing {

template <class T>
T must(error::Result<T> r) {
  if (!r) throw std::runtime_error("unexpected failure: " + r.error().display());
  return std::move(*r);
}
inline void must(error::Status s) {
  if (!s) throw std::runtime_error("unexpected failure: " + s.error().display());
}
template <class T>
T must(sqlite::Result<T> r) {
  if (!r) throw std::runtime_error("unexpected SQLite failure: " + r.error().message);
  return std::move(*r);
}
inline void must(sqlite::Status s) {
  if (!s) throw std::runtime_error("unexpected SQLite failure: " + s.error().message);
}

// The display text of a failed result ("" when it succeeded).
template <class R>
std::string failure(const R& r) {
  return r ? std::string() : r.error().display();
}

struct Row {
  std::string id{};
  std::string url{};
  std::string title = "Title";
  std::string site_name{};
  std::string excerpt{};
  std::optional<std::string> byline{};
  std::optional<std::string> cover_file{};
  std::string content_html = "<p>body</p>";
  std::optional<std::string> markdown{};
  std::int64_t added_at = 1000;
  std::string kind = "article";
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_(dir_ / "store", [clock = clock_] { return *clock; }) {}

  void set_now(std::int64_t ms) { *clock_ = ms; }

  // Inserts a row with the columns of `row`; the others take their defaults.
  void insert(const Row& row) {
    auto db = must(store_.connect());
    auto st = must(db.prepare(
        "INSERT INTO articles (id, url, title, site_name, excerpt, byline, cover_file, "
        "content_html, markdown, added_at, kind) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11)"));
    must(st.bind_text(1, row.id));
    must(st.bind_text(2, row.url.empty() ? "https://example.com/" + row.id : row.url));
    must(st.bind_text(3, row.title));
    must(st.bind_text(4, row.site_name));
    must(st.bind_text(5, row.excerpt));
    must(row.byline ? st.bind_text(6, *row.byline) : st.bind_null(6));
    must(row.cover_file ? st.bind_text(7, *row.cover_file) : st.bind_null(7));
    must(st.bind_text(8, row.content_html));
    must(row.markdown ? st.bind_text(9, *row.markdown) : st.bind_null(9));
    must(st.bind_int(10, row.added_at));
    must(st.bind_text(11, row.kind));
    must(st.execute());
  }

  // Runs a statement on a store connection.
  void exec(std::string_view sql) {
    auto db = must(store_.connect());
    must(db.exec(sql));
  }

  // The single value of a query, as text ("NULL" for NULL).
  std::string scalar(std::string_view sql) {
    auto db = must(store_.connect());
    auto st = must(db.prepare(sql));
    if (must(st.step()) != sqlite::Step::Row) return "<no row>";
    switch (must(st.column_type(0))) {
      case sqlite::ColumnType::Null:
        return "NULL";
      case sqlite::ColumnType::Integer:
        return std::to_string(must(st.column_int(0)));
      default:
        return must(st.column_text(0));
    }
  }

  vorn::testing::TempDir dir_;
  std::shared_ptr<std::int64_t> clock_ = std::make_shared<std::int64_t>(1'700'000'000'000);
  ReadingStore store_;
};

}  // namespace vorn::reading::testing
