// A reading store in a temporary folder with a clock the test sets, and a
// way to put rows straight into its database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// What lies under the store's images/ that no stored row stands for, one
// text each: any entry beside the article folders ("images/{name}"), a folder
// no row has ("images/{id}/"), and a file of a row's folder that the row does
// not refer to, neither as its cover nor as a src="images/{name}" of its HTML
// ("images/{id}/{name}"). Empty for a store with nothing half-done in it.
inline std::vector<std::string> unowned_files(const ReadingStore& store) {
  std::map<std::string, std::set<std::string>> refs;  // id -> referred names
  {
    auto db = store.connect();
    if (!db) throw std::runtime_error("connect: " + db.error().display());
    auto st = db->prepare("SELECT id, IFNULL(cover_file, ''), content_html FROM articles");
    if (!st) throw std::runtime_error(st.error().message);
    while (st->step().value_or(sqlite::Step::Done) == sqlite::Step::Row) {
      std::set<std::string>& names = refs[st->column_text(0).value_or("")];
      if (auto cover = st->column_text(1).value_or(""); !cover.empty()) names.insert(cover);
      const std::string html = st->column_text(2).value_or("");
      constexpr std::string_view open = "src=\"images/";
      for (auto at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
        at += open.size();
        names.insert(html.substr(at, html.find('"', at) - at));
      }
    }
  }
  std::vector<std::string> out;
  const std::filesystem::path images = store.root() / "images";
  for (const std::string& name : vorn::testing::entry_names(images)) {
    const auto row = refs.find(name);
    if (!std::filesystem::is_directory(images / name)) {
      out.push_back("images/" + name);
    } else if (row == refs.end()) {
      out.push_back("images/" + name + "/");
    } else {
      for (const std::string& file : vorn::testing::entry_names(images / name)) {
        if (!row->second.contains(file)) out.push_back("images/" + name + "/" + file);
      }
    }
  }
  return out;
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
