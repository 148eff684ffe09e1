/*
 * Exercises a JSON feed of agent sessions from the file's bytes up to the store's operations. Most
 * tests put a text at the fixture's path, call load_feed or one AiStore operation, and compare the
 * record, the error text or the file itself. Reading and writing are pinned first, then listing,
 * then the changes, which take a lock beside the feed and rewrite it. Error messages and written
 * JSON are compared exactly, so a new wording, key order or indentation fails here.
 */
#include "core/agents/ai.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/taskfile/lock.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using ai::AiFile;
using ai::AiListFilter;
using ai::AiRecord;
using ai::AiState;
using ai::AiStore;
using vorn::testing::read_file;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// A record as an agent writes it: required keys only, plus `extra` members.
std::string rec(std::string_view source, std::string_view session, std::string_view state = "unread",
                std::int64_t event_at = 1000, std::string_view extra = "") {
  // Doubled braces are literal ones to fmt. extra lands just before the closing brace, so it must
  // bring its own leading comma; source, session and state go in unescaped and must already be fit
  // for a JSON string. received_at is always five more than event_at.
  return fmt::format(
      R"({{"source":"{}","session_id":"{}","workspace":"/w/p","state":"{}","reply_truncated":false,)"
      R"("changed_files":[],"changed_file_count":0,"event_at":{},"received_at":{},"hidden":false{}}})",
      source, session, state, event_at, event_at + 5, extra);
}

std::string feed(const std::vector<std::string>& records, int version = 2) {
  // No white space is added between the parts: the column numbers expected by the corrupt-file
  // test count on this compact layout. Records are joined as given, so a test can also pass an
  // incomplete one.
  std::string out = fmt::format(R"({{"ai-feed-spec":{},"sessions":[)", version);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ",";
    out += records[i];
  }
  return out + "]}";
}

// A clock that counts up from 5000 ms, one step per reading.
ai::MillisClock counting_clock() {
  // The count lives inside the lambda, so the store built for each test starts again at 5000.
  return [n = std::int64_t{5000}]() mutable { return n++; };
}

// Gives each test its own folder, feed path and store. Building the store touches no feed: tests
// write the file afterwards and the store reads what is there at the time of the call.
class AiFeed : public ::testing::Test {
 protected:
  // Members are initialized from top to bottom: path is built from dir and store from path, so
  // this order must stay.
  TempDir dir;
  std::filesystem::path path = dir / "ai" / "sessions.json";
  // The second argument is how long a change waits for the lock before it gives up.
  AiStore store{path, 2s, counting_clock()};

  void put(std::string_view text) {
    // Accepts a folder that is already there, so one test can call put many times to replace the
    // feed.
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
  }
  // The full text of a corrupt-feed error: the path, then the fault.
  std::string corrupt(std::string_view message) const {
    return fmt::format("ai feed store {} is corrupt: {}", path.string(), message);
  }
};

// ---- Reading ------------------------------------------------------------------

TEST_F(AiFeed, BlankOrMissingFilesAreAnEmptyVersion2Feed) {
  // A file that does not exist loads as a value, not as an error, and is told apart from a path
  // that exists but cannot be read.
  auto missing = ai::load_feed(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->ai_feed_spec, 2u);
  EXPECT_TRUE(missing->sessions.empty());

  for (std::string_view text : {"", "\n", " \t\r\n  "}) {
    put(text);
    auto file = ai::load_feed(path);
    ASSERT_TRUE(file.has_value()) << file.error().display();
    EXPECT_EQ(file->ai_feed_spec, 2u);
    EXPECT_TRUE(file->sessions.empty());
  }
  // A blank feed is written as an empty version-2 feed.
  EXPECT_EQ(ai::write_feed(AiFile{}), "{\n  \"ai-feed-spec\": 2,\n  \"sessions\": []\n}");
}

TEST_F(AiFeed, ReadsEveryFieldOfVersion1And2Files) {
  // The values are picked to catch a lossy reader. 9007199254740993 is 2^53 + 1, which a double
  // would round; event_at is negative; changed_file_count is 7 beside two names, so it is taken
  // from the file and not counted. params is a string that happens to hold JSON and loses one
  // level of escaping only.
  const std::string full =
      R"({"source":"claude","session_id":"s-1","workspace":"/w/p","state":"waiting",)"
      R"("outcome":"max-tokens","title":"Fix","question":"Go on?","reply":null,"reply_truncated":true,)"
      R"("changed_files":["a.cpp","b.cpp"],"changed_file_count":7,"open_url":"https://x/1",)"
      R"("event_at":-5,"received_at":9007199254740993,"acked_at":12,"hidden":true,"task_id":"abc123",)"
      R"("action":"deploy","params":"{\"env\":\"prod\"}","params_digest":"D1"})";
  for (int version : {1, 2}) {
    put(feed({full, rec("codex", "s-2")}, version));
    auto file = ai::load_feed(path);
    ASSERT_TRUE(file.has_value()) << file.error().display();
    EXPECT_EQ(file->ai_feed_spec, static_cast<std::uint32_t>(version));
    ASSERT_EQ(file->sessions.size(), 2u);
    const AiRecord& r = file->sessions[0];
    EXPECT_EQ(r.source, "claude");
    EXPECT_EQ(r.session_id, "s-1");
    EXPECT_EQ(r.state, AiState::Waiting);
    EXPECT_EQ(r.outcome, ai::AiOutcome::MaxTokens);
    EXPECT_EQ(r.title, "Fix");
    EXPECT_EQ(r.question, "Go on?");
    EXPECT_EQ(r.reply, std::nullopt);
    EXPECT_TRUE(r.reply_truncated);
    EXPECT_EQ(r.changed_files, (std::vector<std::string>{"a.cpp", "b.cpp"}));
    EXPECT_EQ(r.changed_file_count, 7u);
    EXPECT_EQ(r.open_url, "https://x/1");
    EXPECT_EQ(r.event_at, -5);
    EXPECT_EQ(r.received_at, 9007199254740993);
    EXPECT_EQ(r.acked_at, 12);
    EXPECT_TRUE(r.hidden);
    EXPECT_EQ(r.task_id, "abc123");
    EXPECT_EQ(r.action, "deploy");
    EXPECT_EQ(r.params, R"({"env":"prod"})");
    EXPECT_EQ(r.params_digest, "D1");
    // Each key of the full record is a known one, in version 1 as well, so nothing may end up
    // among the foreign keys.
    EXPECT_TRUE(r.foreign.empty());
    // Optional keys left out read the same as the explicit null of reply above: no value.
    const AiRecord& bare = file->sessions[1];
    EXPECT_EQ(bare.outcome, std::nullopt);
    EXPECT_EQ(bare.title, std::nullopt);
    EXPECT_EQ(bare.action, std::nullopt);
  }
}

TEST_F(AiFeed, CorruptFilesNameTheFaultWithLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and show where reading stopped. A missing field is noticed at the closing
  // brace, column 18 of {"ai-feed-spec":2}. For the repeated key, the first 18 characters run
  // through the comma and the key with its quotes takes 14 more, so its end is column 32.
  // 4294967296 is one above the largest u32. An unsupported version is named without a position,
  // as its JSON is well formed.
  const std::vector<Case> cases = {
      {R"({"ai-feed-spec":3,"sessions":[]})", "unsupported ai-feed-spec 3"},
      {R"({"ai-feed-spec":0,"sessions":[]})", "unsupported ai-feed-spec 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"ai-feed-spec\":2,\n\"sessions\":[]} x", "trailing characters at line 2 column 16"},
      {R"({"ai-feed-spec":2})", "missing field `sessions` at line 1 column 18"},
      {R"({"ai-feed-spec":2,"ai-feed-spec":2,"sessions":[]})",
       "duplicate field `ai-feed-spec` at line 1 column 32"},
      {R"({"ai-feed-spec":4294967296,"sessions":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"ai-feed-spec":2,"sessions":{}})", "invalid type: map, expected a sequence at line 1 column 29"},
      {feed({rec("a", "1", "sleeping")}),
       "unknown variant `sleeping`, expected one of `running`, `waiting`, `unread`, `seen`, `failed`, "
       "`handled` at line 1 column 98"},
      {feed({rec("a", "1", "seen", 1, R"(,"outcome":"crashed")")}),
       "unknown variant `crashed`, expected one of `completed`, `error`, `aborted`, `blocked`, "
       "`max-tokens`, `interrupted` at line 1 column 224"},
      {feed({rec("a", "1", "seen", 1, R"(,"hidden":true)")}), "duplicate field `hidden` at line 1 column 213"},
      {feed({R"({"source":"a","session_id":"1"})"}), "missing field `workspace` at line 1 column 61"},
      {feed({rec("a", "1", "seen", 1, R"(,"title":7)")}),
       "invalid type: integer `7`, expected a string at line 1 column 214"},
  };
  for (const Case& c : cases) {
    put(c.text);
    auto file = ai::load_feed(path);
    ASSERT_FALSE(file.has_value()) << c.text;
    // The kind is checked apart from the text, so callers can branch on it without parsing the
    // message.
    EXPECT_EQ(file.error().kind(), error::Kind::AiFeedCorrupt) << c.text;
    EXPECT_EQ(file.error().display(), corrupt(c.message)) << c.text;
  }
}

TEST_F(AiFeed, UnreadableFileIsAnIoError) {
  std::filesystem::create_directories(path);  // a folder where the file should be
  auto file = ai::load_feed(path);
  ASSERT_FALSE(file.has_value());
  // A path that cannot be read has its own kind, distinct from content that was read and refused,
  // and the error carries the path.
  EXPECT_EQ(file.error().kind(), error::Kind::Io);
  EXPECT_EQ(file.error().path(), path);
}

// ---- Writing ------------------------------------------------------------------

TEST_F(AiFeed, WritesTwoSpacePrettyJsonWithoutFinalLineFeed) {
  AiFile file;
  // Differs from the default of 2, so the output shows that the writer keeps the version it is
  // given.
  file.ai_feed_spec = 1;
  AiRecord a;
  a.source = "claude";
  a.session_id = "s1";
  a.workspace = "/w/p";
  a.state = AiState::Unread;
  a.outcome = ai::AiOutcome::Completed;
  a.title = "Fix \"quotes\"";
  a.reply = "done";
  a.changed_files = {"a.cpp", "b.cpp"};
  a.changed_file_count = 2;
  a.event_at = 1700000000000;
  a.received_at = -1;
  // action and params_digest are set but params is not. The expected text leaves the params key
  // out altogether, while unset fields such as question and open_url are written as null.
  a.action = "deploy";
  a.params_digest = "d1";
  // Sets few fields, so the second record shows the defaults: both times 0, the empty file list as
  // [] on one line, and none of the three action keys.
  AiRecord b;
  b.source = "codex";
  b.session_id = "s2";
  b.workspace = "/w/q";
  b.state = AiState::Handled;
  b.acked_at = 5;
  b.hidden = true;
  b.task_id = "abc123";
  file.sessions = {a, b};

  const std::string expected = R"({
  "ai-feed-spec": 1,
  "sessions": [
    {
      "source": "claude",
      "session_id": "s1",
      "workspace": "/w/p",
      "state": "unread",
      "outcome": "completed",
      "title": "Fix \"quotes\"",
      "question": null,
      "reply": "done",
      "reply_truncated": false,
      "changed_files": [
        "a.cpp",
        "b.cpp"
      ],
      "changed_file_count": 2,
      "open_url": null,
      "event_at": 1700000000000,
      "received_at": -1,
      "acked_at": null,
      "hidden": false,
      "task_id": null,
      "action": "deploy",
      "params_digest": "d1"
    },
    {
      "source": "codex",
      "session_id": "s2",
      "workspace": "/w/q",
      "state": "handled",
      "outcome": null,
      "title": null,
      "question": null,
      "reply": null,
      "reply_truncated": false,
      "changed_files": [],
      "changed_file_count": 0,
      "open_url": null,
      "event_at": 0,
      "received_at": 0,
      "acked_at": 5,
      "hidden": true,
      "task_id": "abc123"
    }
  ]
})";
  EXPECT_EQ(ai::write_feed(file), expected);

  // Written text reads back to the same feed.
  put(expected);
  auto back = ai::load_feed(path);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // Compares whole feeds, so a null that came back as an empty string, or a lost default, would
  // fail too.
  EXPECT_EQ(*back, file);
}

TEST_F(AiFeed, RewriteKeepsVersionOneAndOnlyTheActionKeysPresent) {
  put(feed({rec("a", "1"), rec("b", "2", "seen", 1, R"(,"params":"x=1")")}, 1));
  // Used here to force a rewrite. It changes the first record; the second, which has params but
  // neither action nor params_digest, must come through with just that key.
  ASSERT_TRUE(store.remove("a", "1").has_value());
  const std::string text = read_file(path);
  EXPECT_TRUE(text.starts_with("{\n  \"ai-feed-spec\": 1,\n")) << text;
  // The quotes are part of the search, so only a key or value that is exactly this word would
  // match.
  EXPECT_EQ(text.find("\"action\""), std::string::npos);
  EXPECT_EQ(text.find("\"params_digest\""), std::string::npos);
  EXPECT_NE(text.find("\"params\": \"x=1\""), std::string::npos);
  // The input had no outcome key at all: a rewrite adds the ordinary optional keys as null, unlike
  // the action keys.
  EXPECT_NE(text.find("\"outcome\": null"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
}

// Keys of other writers must survive our rewrites, in their place and with
// their values byte for byte (numbers included).
TEST_F(AiFeed, ForeignKeysSurviveARewriteInTheirPlace) {
  // Foreign keys stand at the top level before and after the known ones, and inside the record in
  // the middle. 1.50 would lose its zero and the 30-digit integer its last digits if they passed
  // through a number type.
  put(R"({"writer":"agent-cli","ai-feed-spec":2,"sessions":[)"
      R"({"source":"a","session_id":"1","cost":1.50,"workspace":"/w/p","state":"running",)"
      R"("reply_truncated":false,"changed_files":[],"changed_file_count":0,"event_at":1,"received_at":2,)"
      R"("hidden":false,"usage":{"tokens":123456789012345678901234567890,"tags":["x",1e3,null]},"params":"p"}],)"
      R"("meta":{}})");
  ASSERT_TRUE(store.link("a", "1", " task01 ").has_value());

  // usage came after hidden and stays there, and the new task_id is written behind it. Numbers
  // keep their spelling, as 1.50 and 1e3 show, but nested values are laid out afresh with the
  // file's indentation.
  EXPECT_EQ(read_file(path), R"({
  "writer": "agent-cli",
  "ai-feed-spec": 2,
  "sessions": [
    {
      "source": "a",
      "session_id": "1",
      "cost": 1.50,
      "workspace": "/w/p",
      "state": "running",
      "outcome": null,
      "title": null,
      "question": null,
      "reply": null,
      "reply_truncated": false,
      "changed_files": [],
      "changed_file_count": 0,
      "open_url": null,
      "event_at": 1,
      "received_at": 2,
      "acked_at": null,
      "hidden": false,
      "usage": {
        "tokens": 123456789012345678901234567890,
        "tags": [
          "x",
          1e3,
          null
        ]
      },
      "task_id": "task01",
      "params": "p"
    }
  ],
  "meta": {}
})");
  // And a second rewrite changes nothing but the field it sets.
  const std::string once = read_file(path);
  // The same id again leads to the same content, so the rewritten file must match to the byte.
  ASSERT_TRUE(store.link("a", "1", "task01").has_value());
  EXPECT_EQ(read_file(path), once);
}

// Known keys out of their written order must not reorder the foreign keys
// around them, in the file or in a record, on the first rewrite or later ones.
TEST_F(AiFeed, ForeignKeysKeepTheirOrderWhenKnownKeysStandOutOfOrder) {
  // The writer puts ai-feed-spec before sessions whatever order it read. In the first case x
  // follows sessions and y follows ai-feed-spec: if each merely stuck to the known key before it,
  // y would come out ahead of x. The expected order is the one in which the keys were read.
  struct Case {
    std::string text;
    std::vector<std::string> foreign;  // top-level foreign keys in file order
  } cases[] = {
      {R"({"sessions":[],"x":0,"ai-feed-spec":1,"y":0})", {"x", "y"}},
      {R"({"a":1,"sessions":[],"b":2,"ai-feed-spec":2,"c":3,"d":4})", {"a", "b", "c", "d"}},
      {R"({"z":[],"ai-feed-spec":2,"y":{},"sessions":[],"x":null})", {"z", "y", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    auto first = ai::load_feed(path);
    ASSERT_TRUE(first.has_value());
    std::vector<std::string> order;
    // The loaded list must already be in file order, before any writing takes place.
    for (const ai::ForeignKey& f : first->foreign) order.push_back(f.key);
    EXPECT_EQ(order, c.foreign);
    for (int round = 0; round < 2; ++round) {
      put(ai::write_feed(*first));
      auto again = ai::load_feed(path);
      ASSERT_TRUE(again.has_value());
      std::vector<std::string> reread;
      for (const ai::ForeignKey& f : again->foreign) reread.push_back(f.key);
      EXPECT_EQ(reread, c.foreign) << "round " << round;
    }
  }

  // The same trap inside a record: p follows state and q follows source, but source is written
  // before state. Tying each to its neighbour would give q, p instead of p, q.
  put(R"({"ai-feed-spec":2,"sessions":[{"state":"running","p":1,"source":"a","q":2,"session_id":"1",)"
      R"("workspace":"/w","reply_truncated":false,"changed_files":[],"changed_file_count":0,)"
      R"("event_at":1,"received_at":2,"hidden":false}]})");
  auto file = ai::load_feed(path);
  ASSERT_TRUE(file.has_value());
  put(ai::write_feed(*file));
  auto reread = ai::load_feed(path);
  ASSERT_TRUE(reread.has_value());
  ASSERT_EQ(reread->sessions.size(), 1u);
  std::vector<std::string> order;
  for (const ai::ForeignKey& f : reread->sessions[0].foreign) order.push_back(f.key);
  EXPECT_EQ(order, (std::vector<std::string>{"p", "q"}));
}

// ---- Listing ------------------------------------------------------------------

std::vector<std::string> keys(const std::vector<AiRecord>& records) {
  // Joining source and session lets one comparison check which records came back and in what
  // order.
  std::vector<std::string> out;
  for (const AiRecord& r : records) out.push_back(r.source + "/" + r.session_id);
  return out;
}

TEST_F(AiFeed, ListsRecordsThatNeedTheUserFirstThenNewestFirst) {
  // State outranks time: failed at 50 goes ahead of unread at 300, and waiting at 100 ahead of
  // running at 900. Within one state the newer comes first. The four seen records at time 5 tie,
  // so source and then session decide: a/s, a/s, a/t, ab/t. The file lists them in another order,
  // so an unsorted result would fail.
  put(feed({
      rec("z", "run-new", "running", 900),
      rec("z", "wait-old", "waiting", 100),
      rec("z", "unread-old", "unread", 200),
      rec("z", "unread-new", "unread", 300),
      rec("z", "failed", "failed", 50),
      rec("z", "seen", "seen", 999),
      rec("z", "handled", "handled", 999),
      rec("ab", "t", "seen", 5),
      rec("a", "t", "seen", 5),
      rec("a", "s", "seen", 5),
      rec("a", "s", "seen", 5, R"(,"title":"second copy")"),
  }));
  AiListFilter all;
  // Without this the handled record would be left out of the list.
  all.include_all = true;
  auto listed = store.list(all);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_EQ(keys(*listed),
            (std::vector<std::string>{"z/wait-old", "z/failed", "z/unread-new", "z/unread-old",
                                      "z/run-new", "z/seen", "a/s", "a/s", "a/t", "ab/t", "z/handled"}));
  // Records equal in every sort key keep file order.
  EXPECT_EQ((*listed)[6].title, std::nullopt);
  EXPECT_EQ((*listed)[7].title, "second copy");
}

TEST_F(AiFeed, ListFiltersByWorkspaceFolderStateAndVisibility) {
  const auto at = [](std::string_view session, std::string_view workspace, std::string_view state,
                     bool hidden = false) {
    std::string r = rec("s", session, state);
    // rec fixes the workspace and visibility, so they are replaced in its text. 6 is the length of
    // "/w/p" with its quotes and 14 that of the hidden member; both must follow if rec changes,
    // and a text not found makes replace throw.
    r.replace(r.find("\"/w/p\""), 6, fmt::format("\"{}\"", workspace));
    if (hidden) r.replace(r.find("\"hidden\":false"), 14, "\"hidden\":true");
    return r;
  };
  // All records share the time 1000 and the source s, so within one state the session name alone
  // sets the order.
  put(feed({
      at("root", "/w/proj", "unread"),
      at("inside", "/w/proj/sub/dir", "waiting"),
      at("slash", "/w/proj/", "seen"),
      at("sibling", "/w/project", "unread"),
      at("hidden", "/w/proj", "unread", true),
      at("handled", "/w/proj", "handled"),
      at("other", "/x", "running"),
  }));
  struct Case {
    AiListFilter filter;
    std::vector<std::string> expected;
  };
  // The fields are states, workspace and include_all; an empty state list lets any state through.
  // Folders match by whole path parts: /w/proj covers itself and /w/proj/sub/dir but not
  // /w/project, and a slash at the end makes no difference on either side. Asking for Handled by
  // name is not enough: without include_all the fourth case stays empty.
  const std::vector<Case> cases = {
      {{{}, std::filesystem::path("/w/proj"), false}, {"s/inside", "s/root", "s/slash"}},
      {{{}, std::filesystem::path("/w/proj/"), true},
       {"s/inside", "s/hidden", "s/root", "s/slash", "s/handled"}},
      {{{AiState::Unread, AiState::Running}, std::nullopt, false}, {"s/root", "s/sibling", "s/other"}},
      {{{AiState::Handled}, std::nullopt, false}, {}},
      {{{AiState::Handled}, std::nullopt, true}, {"s/handled"}},
      {{{}, std::filesystem::path("/w/pro"), true}, {}},
  };
  for (const Case& c : cases) {
    auto listed = store.list(c.filter);
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    EXPECT_EQ(keys(*listed), c.expected) << (c.filter.workspace ? c.filter.workspace->string() : "-");
  }
}

TEST_F(AiFeed, ListAndGetOfAMissingFeed) {
  auto listed = store.list({});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  // The same missing file that lists as empty is an error here, because one named record was asked
  // for.
  auto got = store.get("a", "1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "ai session not found: a/1");
}

// ---- Changes ------------------------------------------------------------------

TEST_F(AiFeed, ChangesOfAMissingFeedFailAfterCreatingTheFolder) {
  // An ASSERT needs a function returning void; when it fails it leaves this lambda only, and the
  // remaining operations are still checked.
  const auto check = [&](const error::Result<AiRecord>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), error::Kind::AiSessionNotFound);
    EXPECT_EQ(r.error().display(), "ai session not found: src/sess");
  };
  check(store.ack("src", "sess", std::nullopt));
  check(store.link("src", "sess", "abc123"));
  check(store.remove("src", "sess"));
  // The lock file stands beside the feed, so a change needs the folder before it can look for the
  // record. The record is then not found, and no feed file is made.
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(AiFeed, AckDigestRules) {
  struct Case {
    std::optional<std::string_view> confirmation;
    std::optional<std::string> error;  // nullopt: acknowledged
  };
  // The message quotes the digest held in the record, not the one the caller gave.
  const std::string mismatch =
      "参数摘要不匹配（期望 Ab12cDÄ）；记录参数已变化，旧审批失效，请查看最新参数后重新确认";
  const std::string required =
      "此记录需要参数摘要确认；先用 `vorn ai get` 查看最新参数，再用 --confirm-digest <摘要> 确认";
  // White space around the confirmation is cut and ASCII letters compare without case, so AB12CDÄ
  // matches Ab12cDÄ. A space inside, a missing end or an extra letter does not. A blank
  // confirmation counts as none given, and gets the message asking for one instead of the
  // mismatch.
  const std::vector<Case> cases = {
      {"Ab12cDÄ", std::nullopt},
      {"aB12CdÄ", std::nullopt},
      {" \t AB12CDÄ\n", std::nullopt},
      {"Ab12cDä", mismatch},  // only ASCII letters ignore case
      {"Ab12cD", mismatch},
      {"Ab12cDÄx", mismatch},
      {"Ab1 2cDÄ", mismatch},
      {std::nullopt, required},
      {"", required},
      {"  \t ", required},
  };
  const std::string original = feed({rec("a", "1", "unread", 1, R"(,"params":"x","params_digest":"Ab12cDÄ")")});
  for (const Case& c : cases) {
    // Written anew for each case, so an earlier success leaves no acked_at behind.
    put(original);
    auto r = store.ack("a", "1", c.confirmation);
    const std::string label(c.confirmation.value_or("<none>"));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error().display(), *c.error) << label;
      // The original is compact and the writer indents, so even a rewrite with equal content would
      // show here.
      EXPECT_EQ(read_file(path), original) << label;
    } else {
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error().display();
      EXPECT_TRUE(r->acked_at.has_value());
      // Reads the file again, which shows that the returned time was stored and not just reported.
      EXPECT_EQ(store.get("a", "1")->acked_at, r->acked_at);
    }
  }
  // Without a digest the confirmation is not looked at.
  put(feed({rec("a", "1")}));
  EXPECT_TRUE(store.ack("a", "1", "anything").has_value());
  EXPECT_TRUE(store.ack("a", "1", std::nullopt).has_value());
}

TEST_F(AiFeed, AckKeepsTheLaterTimeAndLeavesTheStateAlone) {
  put(feed({rec("a", "1", "unread")}));
  auto first = store.ack("a", "1", std::nullopt);
  auto second = store.ack("a", "1", std::nullopt);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Each ack takes one reading of the counting clock, hence 5000 and then 5001; the second
  // replaces the first.
  EXPECT_EQ(first->acked_at, 5000);
  EXPECT_EQ(second->acked_at, 5001);
  auto stored = store.get("a", "1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->acked_at, 5001);
  // Acknowledging records a time only: the session stays unread.
  EXPECT_EQ(stored->state, AiState::Unread);
}

TEST_F(AiFeed, LinkTrimsTheIdAndRefusesABlankOneBeforeTouchingAnything) {
  put(feed({rec("a", "1", "seen", 1, R"(,"task_id":"old001")")}));
  // The ideographic space is trimmed as well, so the trimming is not limited to ASCII. The id from
  // before is replaced.
  auto linked = store.link("a", "1", "\u3000 new-id\t");
  ASSERT_TRUE(linked.has_value()) << linked.error().display();
  EXPECT_EQ(linked->task_id, "new-id");
  EXPECT_EQ(store.get("a", "1")->task_id, "new-id");

  // This folder does not exist, and a change that gets as far as the lock would create it. Its
  // absence at the end shows that the id is checked before anything else.
  AiStore elsewhere(dir / "not-made" / "sessions.json");
  auto blank = elsewhere.link("a", "1", "  \n");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().kind(), error::Kind::InvalidTaskId);
  // The id is quoted after trimming, which is why nothing stands between the backquotes.
  EXPECT_EQ(blank.error().display(), "invalid task ID ``; expected at least 6 lowercase base36 characters");
  EXPECT_FALSE(std::filesystem::exists(dir / "not-made"));
}

TEST_F(AiFeed, RemoveHidesTheRecordButKeepsItInTheFile) {
  put(feed({rec("a", "1"), rec("a", "2")}));
  auto removed = store.remove("a", "1");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->hidden);
  EXPECT_EQ(keys(*store.list({})), (std::vector<std::string>{"a/2"}));
  AiListFilter all;
  all.include_all = true;
  EXPECT_EQ(keys(*store.list(all)).size(), 2u);
  auto file = ai::load_feed(path);
  ASSERT_TRUE(file.has_value());
  // load_feed filters nothing, so the hidden record is still seen at its old place.
  EXPECT_TRUE(file->sessions[0].hidden);
}

TEST_F(AiFeed, EveryOperationActsOnTheFirstOfTwoEqualKeys) {
  put(feed({rec("a", "1", "seen", 1, R"(,"title":"first")"), rec("a", "1", "seen", 1, R"(,"title":"second")")}));
  // source and session are not forced to be unique in a file; the first match stands for the pair.
  EXPECT_EQ(store.get("a", "1")->title, "first");
  ASSERT_TRUE(store.link("a", "1", "abc123").has_value());
  ASSERT_TRUE(store.remove("a", "1").has_value());
  auto file = ai::load_feed(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->sessions[0].task_id, "abc123");
  EXPECT_TRUE(file->sessions[0].hidden);
  // The second copy must keep its old values: a change applied to each match, or to the last,
  // would show here.
  EXPECT_EQ(file->sessions[1].task_id, std::nullopt);
  EXPECT_FALSE(file->sessions[1].hidden);
}

TEST_F(AiFeed, ACorruptFeedBlocksEveryOperationAndIsNeverRewritten) {
  // The record itself is well formed and only the version is unknown, so no operation may go by
  // the record and ignore the version.
  const std::string bad = R"({"ai-feed-spec":3,"sessions":[)" + rec("a", "1") + "]}";
  put(bad);
  const std::string message = corrupt("unsupported ai-feed-spec 3");
  EXPECT_EQ(store.get("a", "1").error().display(), message);
  EXPECT_EQ(store.list({}).error().display(), message);
  EXPECT_EQ(store.ack("a", "1", std::nullopt).error().display(), message);
  EXPECT_EQ(store.link("a", "1", "abc123").error().display(), message);
  EXPECT_EQ(store.remove("a", "1").error().display(), message);
  // The three changes above each had a chance to write; equal bytes show that none replaced what
  // it could not read.
  EXPECT_EQ(read_file(path), bad);
}

TEST_F(AiFeed, AChangeWaitsForTheLockAndTimesOut) {
  put(feed({rec("a", "1")}));
  const std::string before = read_file(path);
  // The result holds the lock and must stay alive until the end of the test; the writer that gave
  // it is a temporary. The lock shuts out a second holder in the same process too, so no other
  // process is needed here.
  auto held = lock::LockedWriter(path, 0s).lock();
  ASSERT_TRUE(held.has_value());
  // A short limit keeps the test quick, and the error text repeats it as 30ms.
  AiStore impatient(path, 30ms);
  auto r = impatient.remove("a", "1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            fmt::format("timed out after 30ms waiting for advisory lock {}", (path.parent_path() / ".sessions.json.lock").string()));
  EXPECT_EQ(read_file(path), before);
  // Readers do not wait for it.
  EXPECT_TRUE(impatient.get("a", "1").has_value());
}

// Two processes change distinct records of one feed through the lock; every
// change of both must be in the file at the end.
TEST_F(AiFeed, TwoProcessesLoseNoUpdate) {
  constexpr int per_process = 200;
  std::vector<std::string> records;
  for (const char* source : {"left", "right"})
    for (int i = 0; i < per_process; ++i) records.push_back(rec(source, std::to_string(i)));
  std::string text = feed(records);
  // Index 1 is just after the opening brace, so the foreign key comes first. It has to last
  // through all the rewrites of both processes.
  text.insert(1, R"("writer":"cli",)");
  put(text);

  // Failures come back as an exit code, because a test assertion failing in a forked child would
  // not be counted by the parent.
  const auto worker = [&](const char* source) -> int {
    // Each process opens its own store. The long wait leaves room for the other's turns, so a slow
    // machine does not turn contention into a timeout.
    AiStore mine(path, 60s);
    for (int i = 0; i < per_process; ++i) {
      const std::string session = std::to_string(i);
      // Even sessions are linked and odd ones acknowledged, so both kinds of change compete. The
      // id names its record: left and 6 give left0006.
      auto changed = (i % 2 == 0) ? mine.link(source, session, fmt::format("{}{:04}", source, i))
                                  : mine.ack(source, session, std::nullopt);
      if (!changed) {
        fmt::print(stderr, "{} {}: {}\n", source, i, changed.error().display());
        return 1;
      }
    }
    return 0;
  };
  std::vector<pid_t> children;
  for (const char* source : {"left", "right"}) {
    // Both children start before either is waited for; waiting inside this loop would run them one
    // after the other and test no contention.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit skips destructors and exit handlers, so the child neither tears down the fixture's
    // folder under the others nor goes on to run the rest of the tests.
    if (pid == 0) ::_exit(worker(source));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status means something only after a normal exit, so a child killed by a signal
    // fails on the first half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto file = ai::load_feed(path);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  // A rewrite from stale content would keep this count and lose only fields, so each record is
  // checked below as well.
  ASSERT_EQ(file->sessions.size(), records.size());
  for (const AiRecord& r : file->sessions) {
    const int i = std::stoi(r.session_id);
    if (i % 2 == 0) {
      // The id must be the one made for this very record. A missing one means that the other
      // process wrote back a feed it had read before the link.
      EXPECT_EQ(r.task_id, fmt::format("{}{:04}", r.source, i)) << r.source << "/" << i;
    } else {
      EXPECT_TRUE(r.acked_at.has_value()) << r.source << "/" << i;
    }
  }
  ASSERT_EQ(file->foreign.size(), 1u);
  EXPECT_EQ(file->foreign[0].key, "writer");
}

// ---- Default path ---------------------------------------------------------------

TEST(AiFeedPath, ComesFromHome) {
  const char* saved = std::getenv("HOME");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string old = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  auto path = ai::global_ai_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, std::filesystem::path("/home/someone/.vorn/ai/sessions.json"));
  // An unset HOME and an empty one are treated alike. Taking the empty one as given would lead to
  // a path that does not start at a home folder.
  for (bool set_empty : {false, true}) {
    if (set_empty) {
      ::setenv("HOME", "", 1);
    } else {
      ::unsetenv("HOME");
    }
    auto none = ai::global_ai_path();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), "could not resolve the current user's home directory");
    // The store passes the failure on and does not fall back to some other path.
    EXPECT_FALSE(AiStore::open_default().has_value());
  }
  if (saved) ::setenv("HOME", old.c_str(), 1);
}

}  // namespace
