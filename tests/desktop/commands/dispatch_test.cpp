/*
 * Checks how a command call travels from its name and payload to one reply, and how the runtime
 * below it schedules work. A name is looked up in a table, its handler fetches state and decodes
 * arguments, and the answer comes either at once or later from the blocking pool. The first tests
 * use the program's own commands; the later ones build small tables whose handlers throw, wait or
 * echo. Promises serve as gates there, so the order of events is fixed by the test and not by
 * timing. Replies are compared as whole texts, so a change in wording fails here.
 */
#include "desktop/commands/dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/commands/board.hpp"
#include "tests/desktop/command_harness.hpp"

namespace vorn::desktop {
namespace {

using testing::Harness;
using testing::ok;
using testing::rejected;
using testing::Replies;
using testing::Reply;

// ---- Decoding, through the program's own commands ------------------------------------------------

struct DecodeCase {
  // Printed when the case fails, so that a row of the table can be found by its description.
  const char* what;
  const char* command;
  const char* args;  // JSON text
  // The whole expected reply, success or rejection, so a case also fails when the text is right
  // but the outcome is not.
  Reply reply;
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

// Each case gets a new harness with no project open. A reply of "no project is open" therefore
// means that decoding succeeded and the command itself ran.
TEST_P(Decoding, RejectsWithTheExactText) {
  Harness h;
  const DecodeCase& c = GetParam();
  EXPECT_EQ(h.call(c.command, c.args), c.reply) << c.what;
}

// A valid intent, for the cases that fail on another argument.
#define INTENT R"({"type":"set_body","id":"a1","body":"x"})"

// Arguments are decoded in the order the handler asks for them, not the order in the JSON:
// project_mutate reads sourcePath, then intent, then projectPath, and reports the first that
// fails. An array or a bare string as payload counts as an object without the key. INTENT is a
// string literal, so the compiler joins it to the literals beside it.
INSTANTIATE_TEST_SUITE_P(
    Table, Decoding,
    ::testing::Values(
        DecodeCase{"missing key", "open_project", "{}",
                   rejected("invalid args `path` for command `open_project`: "
                            "command open_project missing required key path")},
        DecodeCase{"wrong type", "open_project", R"({"path":5})",
                   rejected("invalid args `path` for command `open_project`: "
                            "invalid type: integer `5`, expected a string")},
        DecodeCase{"null for a required text", "create_vorn_md", R"({"dir":null})",
                   rejected("invalid args `dir` for command `create_vorn_md`: "
                            "invalid type: null, expected a string")},
        DecodeCase{"key in another case", "open_project", R"({"Path":"/tmp"})",
                   rejected("invalid args `path` for command `open_project`: "
                            "command open_project missing required key path")},
        DecodeCase{"payload that is an array", "mutate", R"([{"type":"add_task","body":"x"}])",
                   rejected("invalid args `intent` for command `mutate`: "
                            "command mutate missing required key intent")},
        DecodeCase{"payload that is a bare string", "open_project", R"("/tmp")",
                   rejected("invalid args `path` for command `open_project`: "
                            "command open_project missing required key path")},
        DecodeCase{"first failure in declared order", "project_mutate",
                   R"({"projectPath":7,"intent":{"type":"nope"},"sourcePath":true})",
                   rejected("invalid args `sourcePath` for command `project_mutate`: "
                            "invalid type: boolean `true`, expected a string")},
        DecodeCase{"second argument after a valid first", "project_mutate",
                   R"({"projectPath":7,"intent":{"type":"nope"},"sourcePath":"VORN.md"})",
                   rejected("invalid args `intent` for command `project_mutate`: unknown variant `nope`, expected "
                            "one of `add_task`, `set_completed`, `set_partial`, `set_failed`, `set_body`, "
                            "`set_priority`, `move_task`")},
        DecodeCase{"third argument", "project_mutate", R"({"projectPath":7,"intent":)" INTENT "}",
                   rejected("invalid args `projectPath` for command `project_mutate`: "
                            "invalid type: integer `7`, expected a string")},
        DecodeCase{"lower-case key of an optional argument is ignored", "project_mutate",
                   R"({"sourcepath":5,"projectpath":5,"intent":)" INTENT "}",
                   rejected("no project is open")},
        DecodeCase{"null optionals read as absent", "project_mutate",
                   R"({"sourcePath":null,"projectPath":null,"intent":)" INTENT "}", rejected("no project is open")},
        DecodeCase{"an optional list of the wrong type", "project_snapshot", R"({"looseSources":"VORN.md"})",
                   rejected("invalid args `looseSources` for command `project_snapshot`: "
                            "invalid type: string \"VORN.md\", expected a sequence")},
        DecodeCase{"a wrong list element", "project_snapshot", R"({"looseSources":["a",1]})",
                   rejected("invalid args `looseSources` for command `project_snapshot`: "
                            "invalid type: integer `1`, expected a string")},
        DecodeCase{"extra keys are ignored", "desktop_status", R"({"anything":[1,2,3]})",
                   ok(R"({"startup_ms":null,"shortcut_status":{"status":"pending"}})")},
        DecodeCase{"the project guard runs after decoding", "project_mutate",
                   R"({"projectPath":"/p","intent":)" INTENT "}",
                   rejected("project changed before this write; reload and retry")}));

TEST(Dispatch, ABytesPayloadFailsTheFirstJsonArgumentOnly) {
  Harness h;
  EXPECT_EQ(h.call(commands(), "open_project", Payload::bytes("raw")),
            rejected("invalid args `path` for command `open_project`: command open_project expected a value for "
                     "key path but the IPC call used a bytes payload"));
  // sourcePath is optional and may be missing from a JSON payload, but a bytes payload still fails
  // it. Being optional does not excuse the wrong kind of payload.
  EXPECT_EQ(h.call(commands(), "project_mutate", Payload::bytes("raw")),
            rejected("invalid args `sourcePath` for command `project_mutate`: command project_mutate expected a "
                     "value for key sourcePath but the IPC call used a bytes payload"));
  // No JSON argument: the command runs.
  EXPECT_EQ(h.call(commands(), "desktop_status", Payload::bytes("raw")),
            ok(R"({"startup_ms":null,"shortcut_status":{"status":"pending"}})"));
}

TEST(Dispatch, NamesMatchExactly) {
  Harness h;
  // Covers case, stray spaces, a prefix, a longer name and the empty name: no trimming, folding or
  // prefix match takes place.
  for (const char* name : {"Snapshot", "snapshot ", " snapshot", "SNAPSHOT", "snap", "snapshots", ""}) {
    Replies replies;
    // Dispatch reports an unknown name by returning false. Turning that into a rejection is the
    // caller's part, which the harness plays in the next line.
    EXPECT_FALSE(commands().dispatch(h.env(), name, Payload::parse("{}"), replies.responder())) << name;
    EXPECT_EQ(h.call(name, "{}"), rejected(fmt::format("Command {} not found", name)));
  }
  // The exact name gets through to the command, whose own refusal shows that it ran.
  EXPECT_EQ(h.call("snapshot", "{}"), rejected("no project is open"));
  EXPECT_EQ(h.call("Snapshot", "{}"), rejected("Command Snapshot not found"));
}

TEST(Dispatch, TheBoardCommandsAreRegistered) {
  for (const char* name : {"open_project", "create_vorn_md", "snapshot", "mutate", "project_snapshot",
                           "project_mutate", "desktop_status"}) {
    // Looks the name up without running the command, so no project or state is needed.
    EXPECT_TRUE(commands().contains(name)) << name;
  }
}

TEST(Dispatch, AMissingStateIsReportedBeforeAnyArgument) {
  // No AppState is registered here, although the commands are in the table as usual.
  Harness h(std::nullopt, /*manage_state=*/false);
  const std::string text =
      "state not managed for field `state` on command `open_project`. You must call `.manage()` before using "
      "this command";
  // One call lacks the path and the other has one of the wrong type, yet both give the same text:
  // the state is looked up before the arguments.
  EXPECT_EQ(h.call("open_project", "{}"), rejected(text));
  EXPECT_EQ(h.call("open_project", R"({"path":5})"), rejected(text));
}

TEST(Dispatch, ASynchronousCommandHasAnsweredWhenDispatchReturns) {
  Harness h;
  Replies replies;
  // Kept in a variable so that it can be asked after the dispatch. There is no wait, because the
  // answer must already be there.
  shell::Responder r = replies.responder();
  ASSERT_TRUE(commands().dispatch(h.env(), "desktop_status", Payload::parse("{}"), r));
  EXPECT_TRUE(r.answered());
}

// ---- Commands of a table of the test's own -------------------------------------------------------------

// Echoes what it decoded: {"name":…,"count":…,"tags":…}.
Answer echo(Call& call) {
  // The arguments are decoded one after another, and failure is checked once at the end. Until
  // that check passes, the values must not be used.
  auto name = call.required<std::string>("name");
  auto count = call.optional<std::uint32_t>("count");
  // Takes a reader of its own, for a type that the plain optional form isn't asked for here. The
  // read options are passed on to the elements.
  auto tags = call.optional_with("tags", [](const json::Value& v, const json::ReadOptions& o) {
    return json::read_array<std::string>(v, o);
  });
  // Gives the text of the failed argument, with the command's name in it, so a handler doesn't
  // build that message itself.
  if (call.failed()) return call.rejection();
  std::string out;
  json::Writer w(out);
  w.begin_object().field("name", name).key("count");
  // An absent count is written as null, while absent tags become an empty array below. Tests that
  // compare whole replies depend on that difference.
  if (count) {
    w.unsigned_integer(*count);
  } else {
    w.null();
  }
  w.key("tags").begin_array();
  for (const auto& t : tags.value_or(std::vector<std::string>{})) w.string(t);
  w.end_array().end_object();
  return out;
}

TEST(Dispatch, OptionalArgumentsAbsentOrNullReadAlike) {
  Harness h;
  CommandTable table;
  table.add("echo", echo);
  // The same text is expected from a missing key and from an explicit null, so a handler can't
  // tell the two apart.
  const std::string none = R"({"name":"n","count":null,"tags":[]})";
  EXPECT_EQ(h.call(table, "echo", Payload::parse(R"({"name":"n"})")), ok(none));
  EXPECT_EQ(h.call(table, "echo", Payload::parse(R"({"name":"n","count":null,"tags":null})")), ok(none));
  EXPECT_EQ(h.call(table, "echo", Payload::parse(R"({"name":"n","count":3,"tags":["a"]})")),
            ok(R"({"name":"n","count":3,"tags":["a"]})"));
  // The two refusals differ on purpose: -1 is an integer outside the range of u32, an invalid
  // value, while 1.5 is not an integer and so an invalid type.
  EXPECT_EQ(h.call(table, "echo", Payload::parse(R"({"name":"n","count":-1})")),
            rejected("invalid args `count` for command `echo`: invalid value: integer `-1`, expected u32"));
  EXPECT_EQ(h.call(table, "echo", Payload::parse(R"({"name":"n","count":1.5})")),
            rejected("invalid args `count` for command `echo`: invalid type: floating point `1.5`, expected u32"));
}

TEST(Dispatch, ACommandWithoutValueAnswersNull) {
  Harness h;
  CommandTable table;
  // A handler with nothing to return still answers, with JSON null, so a caller waiting for a
  // reply gets one.
  table.add("nothing", [](Call&) { return no_value(); });
  EXPECT_EQ(h.call(table, "nothing", Payload::parse("{}")), ok("null"));
}

TEST(Dispatch, AThrowingCommandIsAnsweredAndPoisonsTheLockItHeld) {
  Harness h;
  CommandTable table;
  // The real board commands share the table with the throwing ones, so the effect on the backend
  // lock can be seen through ordinary calls.
  register_board_commands(table);
  table.add("fails_holding_backend", [](Call& call) -> Answer {
    AppState* state = call.state<AppState>();
    if (call.failed()) return call.rejection();
    // The guard is alive when the exception leaves the handler, and that is what poisons the lock.
    // Releasing it before the throw would make the test pointless.
    auto guard = ops::DesktopOps(*state).lock_backend();
    if (!guard) return failure(guard.error());
    throw std::runtime_error("disk \"gone\"\n");
  });
  table.add("fails_holding_status", [](Call& call) -> Answer {
    // Throws an int, which carries no message, so the reply below ends after "panicked".
    auto guard = call.state<AppState>()->status.lock();
    throw 42;
  });

  // Shows that the lock is in order before the throw, so the poisoning below can only come from
  // the failing command.
  EXPECT_EQ(h.call(table, "snapshot", Payload::parse("{}")), rejected("no project is open"));
  EXPECT_EQ(h.call(table, "fails_holding_backend", Payload::parse("{}")),
            rejected(R"(command fails_holding_backend panicked with message "disk \"gone\"\n")"));
  // The lock stays poisoned for every later operation.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(h.call(table, "snapshot", Payload::parse("{}")), rejected("desktop backend lock is poisoned"));
    EXPECT_EQ(h.call(table, "open_project", Payload::parse(R"({"path":"/"})")),
              rejected("desktop backend lock is poisoned"));
  }
  // Asked directly and not through the table, the snapshot comes back as the second alternative of
  // its variant and does not throw.
  EXPECT_EQ(ops::DesktopOps(h.state()).snapshot_value().value.index(), 1u);

  // The status has a lock of its own, so it still answers while the backend is poisoned. Only the
  // next command, which throws while holding it, spoils it.
  EXPECT_EQ(h.call(table, "desktop_status", Payload::parse("{}")),
            ok(R"({"startup_ms":null,"shortcut_status":{"status":"pending"}})"));
  EXPECT_EQ(h.call(table, "fails_holding_status", Payload::parse("{}")),
            rejected("command fails_holding_status panicked"));
  EXPECT_EQ(h.call(table, "desktop_status", Payload::parse("{}")), rejected("desktop status lock is poisoned"));
}

TEST(Dispatch, AnOrdinaryFailureDoesNotPoison) {
  Harness h;
  // A refusal is returned and not thrown, so the guard is released normally, and repeating the
  // call gives the same answer each time.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.call("snapshot", "{}"), rejected("no project is open"));
  EXPECT_FALSE(h.state().project->poisoned());
}

// ---- Asynchronous commands ---------------------------------------------------------------------------------

// "wait": decodes "id" (text) and "gate" (the number of a gate to wait for),
// answers {"id":…} from the blocking pool once the gate opens.
class Gates {
 public:
  // Hands out a copy of the shared future, so several pieces of work can wait for the same gate.
  std::shared_future<void> gate(std::size_t i) { return futures_.at(i); }
  // Each gate can be opened once. A second set_value on the same promise throws std::future_error.
  void open(std::size_t i) { promises_.at(i).set_value(); }

 private:
  // Must be declared before futures_, whose initialiser walks over these promises. The future of a
  // promise can be taken once, so all four are taken there and kept.
  std::vector<std::promise<void>> promises_ = std::vector<std::promise<void>>(4);
  std::vector<std::shared_future<void>> futures_ = [this] {
    std::vector<std::shared_future<void>> f;
    for (auto& p : promises_) f.push_back(p.get_future().share());
    return f;
  }();
};

TEST(AsyncDispatch, AnswersArriveInCompletionOrder) {
  Harness h;
  Gates gates;
  CommandTable table;
  // The handler itself runs during dispatch and does the decoding. What it returns is the work for
  // the pool, together with the text put before the description of a broken task.
  table.add_async("wait", [&gates](Call& call) -> std::expected<BlockingWork, std::string> {
    auto id = call.required<std::string>("id");
    auto gate = call.required<std::uint32_t>("gate");
    if (call.failed()) return call.rejection();
    auto future = gates.gate(gate);
    // The ID and the future are captured by value, because the work runs after this handler and
    // its local variables are gone.
    return BlockingWork{[id, future] {
                          future.wait();
                          return Answer(fmt::format(R"({{"id":"{}"}})", id));
                        },
                        "等待任务中断："};
  });

  Replies replies;
  ASSERT_TRUE(table.dispatch(h.env(), "wait", Payload::parse(R"({"id":"first","gate":0})"), replies.responder("first")));
  ASSERT_TRUE(table.dispatch(h.env(), "wait", Payload::parse(R"({"id":"second","gate":1})"), replies.responder("second")));
  // A decoding failure of an asynchronous command is handled at once and
  // answered later, with the same text as a synchronous one.
  ASSERT_TRUE(table.dispatch(h.env(), "wait", Payload::parse(R"({"gate":1})"), replies.responder("bad")));
  // The bad call was dispatched last but is answered first, since the other two are still waiting
  // at closed gates.
  EXPECT_EQ(replies.wait(1).at(0),
            rejected("invalid args `id` for command `wait`: command wait missing required key id"));

  // Waiting for the reply before the other gate opens is what fixes the order. With both gates
  // open, either could finish first.
  gates.open(1);  // the second call's work finishes first ...
  EXPECT_EQ(replies.wait(2).at(1), ok(R"({"id":"second"})"));
  gates.open(0);  // ... and only then the first's
  EXPECT_EQ(replies.wait(3).at(2), ok(R"({"id":"first"})"));
  EXPECT_EQ(replies.tags(3), (std::vector<std::string>{"bad", "second", "first"}));
}

TEST(AsyncDispatch, WorkThatThrowsIsDescribedByThePool) {
  Harness h;
  CommandTable table;
  table.add_async("boom", [](Call&) -> std::expected<BlockingWork, std::string> {
    return BlockingWork{[]() -> Answer { throw std::runtime_error("boom \"now\"\tand\x01then"); }, "重新解析任务中断："};
  });
  table.add_async("silent", [](Call&) -> std::expected<BlockingWork, std::string> {
    // Combines an empty prefix with a thrown int, so the reply starts with "task" and has no
    // message.
    return BlockingWork{[]() -> Answer { throw 7; }, ""};
  });
  table.add_async("fails", [](Call&) -> std::expected<BlockingWork, std::string> {
    // Returns a failure without throwing. Its text reaches the caller as it is, without the
    // prefix, which is kept for work that broke off.
    return BlockingWork{[]() -> Answer { return failure("尚未登录"); }, "刷新任务中断："};
  });

  const Reply boom = h.call(table, "boom", Payload::parse("{}"));
  EXPECT_FALSE(boom.ok);
  // The number is matched as \d+, since the test is about the wording and the escapes and not
  // about how tasks are numbered.
  EXPECT_TRUE(std::regex_match(boom.text, std::regex(R"(重新解析任务中断：task \d+ panicked with message "boom \\"now\\"\\tand\\u\{1\}then")")))
      << boom.text;
  const Reply silent = h.call(table, "silent", Payload::parse("{}"));
  EXPECT_TRUE(std::regex_match(silent.text, std::regex(R"(task \d+ panicked)"))) << silent.text;
  EXPECT_EQ(h.call(table, "fails", Payload::parse("{}")), rejected("尚未登录"));
}

TEST(AsyncDispatch, QueuedWorkIsCancelledWhenTheRuntimeStops) {
  testing::AnswerLoop loop;
  shell::StateRegistry registry;
  // Frozen empty, because the two handlers below ask for no state.
  registry.freeze();
  runtime::Runtime::Options options;
  // With a single pool thread, one waiting task is enough to keep the next from starting.
  options.max_blocking = 1;
  auto rt = std::make_unique<runtime::Runtime>(options);
  CommandEnv env = CommandEnv::from_registry(registry, AppLink(), rt.get());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  CommandTable table;
  table.add_async("hold", [&](Call&) -> std::expected<BlockingWork, std::string> {
    // Everything but the gate is captured by reference, so the promises have to outlive the work.
    // The gate is a copy of the shared future.
    return BlockingWork{[&, released] {
                          running.set_value();
                          released.wait();
                          return no_value();
                        },
                        "抓取任务中断："};
  });
  table.add_async("queued", [](Call&) -> std::expected<BlockingWork, std::string> {
    return BlockingWork{[] { return no_value(); }, "抓取任务中断："};
  });

  Replies replies;
  ASSERT_TRUE(table.dispatch(env, "hold", Payload::parse("{}"), replies.responder("hold")));
  // Without this wait, the runtime might be stopped before "hold" has begun, and then it could be
  // cancelled as well.
  running.get_future().wait();  // the one pool thread is busy
  ASSERT_TRUE(table.dispatch(env, "queued", Payload::parse("{}"), replies.responder("queued")));
  // Whether the second task is queued behind the first or still on its way
  // to the pool when the runtime stops, it never runs: it is cancelled.
  std::thread stopper([&] { rt.reset(); });
  // The runtime is torn down on a second thread because "hold" is still waiting for this one. If
  // the teardown waits for running work, doing it here would block before release is reached.
  const Reply cancelled = replies.wait(1).at(0);
  EXPECT_TRUE(std::regex_match(cancelled.text, std::regex(R"(抓取任务中断：task 2 was cancelled)"))) << cancelled.text;
  release.set_value();
  stopper.join();
  // Work that had already started runs to its end and is answered normally, even though the
  // runtime is stopping.
  EXPECT_EQ(replies.wait(2).at(1), ok("null"));
  EXPECT_EQ(replies.tags(2), (std::vector<std::string>{"queued", "hold"}));
}

// ---- Runtime ------------------------------------------------------------------------------------------------------

TEST(Runtime, TheBlockingPoolGrowsForWorkThatWaits) {
  runtime::Runtime rt;
  // Six tasks that all wait for each other: a pool that stopped growing at fewer threads would
  // never let the last one in, and the test would hang.
  constexpr int kTasks = 6;
  std::atomic<int> inside{0};
  std::promise<void> all_in;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  std::promise<void> finished;
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn_blocking<int>(
        [&, released] {
          // The increment is atomic and each task sees a different result, so exactly one sees 6
          // and fulfils the promise. A second set_value would throw.
          if (++inside == kTasks) all_in.set_value();
          released.wait();
          return 1;
        },
        [&](runtime::TaskResult<int> r) {
          EXPECT_TRUE(r.has_value());
          // Counts completions in the same way as entries, so the last one to finish wakes the
          // test.
          if (++done == kTasks) finished.set_value();
        });
  }
  // Every task is running at once: none waits for another to end.
  all_in.get_future().wait();
  // At least six, not exactly six: the pool may hold more threads than there are tasks.
  EXPECT_GE(rt.blocking_threads(), static_cast<std::size_t>(kTasks));
  release.set_value();
  finished.get_future().wait();
}

TEST(Runtime, BackgroundWorkHasItsOwnBoundedLane) {
  runtime::Runtime::Options options;
  options.background_threads = 2;
  options.background_queue = 3;
  runtime::Runtime rt(options);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  // Counts its start and its end separately, so the test can tell a running task from one that is
  // merely queued.
  auto parse = [&, released] {
    ++started;
    released.wait();
    ++finished;
  };
  // Two run, three wait, the sixth is refused.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(rt.spawn_background(parse)) << i;
  while (started.load() < 2) std::this_thread::yield();
  // The loop above has waited until both threads hold a task, which leaves the queue empty.
  // Otherwise the first two might still take up places, and one of these three could be refused.
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(rt.spawn_background(parse)) << i;
  // Two running and three queued fill the lane. The sixth is refused at once with false; the
  // caller is not made to wait for a place.
  EXPECT_FALSE(rt.spawn_background(parse));
  EXPECT_EQ(rt.background_threads(), 2u);

  // The blocking pool is not held up by the busy lane.
  std::promise<int> answer;
  // The five background tasks are still held at their gate, so an answer here proves that blocking
  // work runs on other threads. The -1 would stand for a failed task.
  rt.spawn_blocking<int>([] { return 5; }, [&](runtime::TaskResult<int> r) { answer.set_value(r.value_or(-1)); });
  EXPECT_EQ(answer.get_future().get(), 5);

  // The tasks write to counters on this stack frame, so the test waits for all five to finish
  // before it returns.
  release.set_value();
  while (finished.load() < 5) std::this_thread::yield();
}

TEST(Runtime, FailureTexts) {
  using runtime::TaskFailure;
  // A cancelled or panicked task is named by its number, and the message is added only when there
  // is one.
  EXPECT_EQ((TaskFailure{TaskFailure::Kind::Cancelled, 3, std::nullopt}).display(), "task 3 was cancelled");
  EXPECT_EQ((TaskFailure{TaskFailure::Kind::Panicked, 4, std::nullopt}).display(), "task 4 panicked");
  // Quotes, the newline and the backslash are escaped, while the Chinese character stays as it is:
  // text outside ASCII is not turned into escapes.
  EXPECT_EQ((TaskFailure{TaskFailure::Kind::Panicked, 5, std::string("say \"hi\"\n\\ ok 中")}).display(),
            R"(task 5 panicked with message "say \"hi\"\n\\ ok 中")");
}

}  // namespace
}  // namespace vorn::desktop
