/*
 * Runs real child processes, mostly small shell snippets, and checks what the caller gets back:
 * exit status, captured streams, start errors, timeouts and the state the child inherits. Most
 * tests go through must_run, which turns an unexpected start error into a test failure, while
 * tests that expect an error call run directly. The last two use start and finish, which split the
 * same work so that the caller can act in between. Several tests change process-wide state such as
 * the environment, signal handling or descriptors 0 to 2, and put it back because later tests
 * share the process.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vorn::process {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs a shell snippet; "$@" are the extra arguments.
std::vector<std::string> sh(const std::string& script, std::vector<std::string> args = {}) {
  // The shell takes the first word after the script as $0, so the second "sh" fills that slot and
  // args begin at $1. Without it the first argument would be missing from "$@".
  std::vector<std::string> argv{"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// An error is recorded without stopping the test, and a default Output is returned so that the
// caller can still read its fields. One start failure can therefore bring further failed
// expectations after it.
Output must_run(const std::vector<std::string>& argv, const Options& options = {}) {
  auto result = run(argv, options);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result.value_or(Output{});
}

TEST(ProcessRun, ArgumentsReachTheChildUnchanged) {
  // The values cover what a shell or a careless join would alter: empty and blank words, quotes,
  // expansions, separators, a line break and a word that looks like an option.
  const std::vector<std::string> args{"two words", "\"quoted\" 'single'", "", "  ",
                                      "$HOME `id` ; | & *", "Grüße, 世界 🚀", "line\nbreak",
                                      "-n", "back\\slash"};
  // printf repeats its format for as long as arguments remain, giving one bracketed line per
  // argument. The brackets make empty and blank arguments visible, and the doubled backslash
  // leaves the \n for printf itself to interpret.
  std::vector<std::string> argv{"printf", "<%s>\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& a : args) expected += "<" + a + ">\n";

  EXPECT_EQ(must_run(argv).out, expected);                   // PATH lookup
  argv[0] = "/usr/bin/printf";                              // explicit path
  EXPECT_EQ(must_run(argv).out, expected);
  // Here the words pass through a shell as well; the quoted "$@" hands them on without splitting
  // or expanding them.
  EXPECT_EQ(must_run(sh(R"(printf '<%s>\n' "$@")", args)).out, expected);
}

TEST(ProcessRun, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    ExitStatus status;
  };
  const Case cases[] = {
      {"exit 0", {ExitStatus::Kind::Exited, 0}},
      {"exit 3", {ExitStatus::Kind::Exited, 3}},
      {"exit 255", {ExitStatus::Kind::Exited, 255}},
      {"kill -TERM $$", {ExitStatus::Kind::Signaled, SIGTERM}},
      {"kill -KILL $$", {ExitStatus::Kind::Signaled, SIGKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = must_run(sh(c.script));
    EXPECT_EQ(out.status, c.status);
    // Both parts of the status count: "exit 3" fails on its value, and a death by signal is no
    // success whatever its number.
    EXPECT_EQ(out.status.success(), c.status.value == 0 && c.status.kind == ExitStatus::Kind::Exited);
  }
  auto killed = must_run(sh("kill -TERM $$"));
  EXPECT_EQ(killed.status.signal(), SIGTERM);
  // A signal death has no exit code, so code() is empty instead of giving the 128 plus signal
  // number that shells report.
  EXPECT_EQ(killed.status.code(), std::nullopt);
}

TEST(ProcessRun, KeepsStderrApartFromStdout) {
  // The writes alternate between the streams, so each buffer must join its own pieces in order.
  // The exit code of 1 is still an outcome and not an error of run.
  auto out = must_run(sh("printf out1; printf err1 >&2; printf out2; printf err2 >&2; exit 1"));
  EXPECT_EQ(out.out, "out1out2");
  EXPECT_EQ(out.err, "err1err2");
  EXPECT_EQ(out.status.code(), 1);

  Options discard;
  discard.err = Sink::Discard;
  auto quiet = must_run(sh("printf out; printf err >&2"), discard);
  EXPECT_EQ(quiet.out, "out");
  EXPECT_EQ(quiet.err, "");
  // The earlier setting for err stays in place, so this run discards both streams.
  discard.out = Sink::Discard;
  EXPECT_EQ(must_run(sh("printf out; printf err >&2"), discard).out, "");
}

TEST(ProcessRun, StartFailuresCarryTheOsError) {
  vorn::testing::TempDir dir;
  // The content is a valid script, which leaves the missing execute permission as the reason it
  // cannot start.
  vorn::testing::write_file(dir / "not-executable", "#!/bin/sh\necho hi\n");
  ::chmod((dir / "not-executable").c_str(), 0644);
  vorn::testing::write_file(dir / "a-file", "");

  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::filesystem::path cwd;
    int code;
  };
  // The first six rows fail with the system's own code for the program or the directory. The last
  // two cannot be expressed as an argument vector at all and give EINVAL; the explicit length of 3
  // keeps the NUL and the "b" after it in the string.
  const Case cases[] = {
      {"missing program on PATH", {"vorn-no-such-program-x7", "--version"}, {}, ENOENT},
      {"missing program path", {(dir / "missing").string()}, {}, ENOENT},
      {"not executable", {(dir / "not-executable").string()}, {}, EACCES},
      {"directory as program", {dir.path().string()}, {}, EACCES},
      {"missing working directory", {"true"}, dir / "gone", ENOENT},
      {"working directory is a file", {"true"}, dir / "a-file", ENOTDIR},
      {"empty argv", {}, {}, EINVAL},
      {"NUL in an argument", {"echo", std::string("a\0b", 3)}, {}, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.cwd = c.cwd;
    auto result = run(c.argv, options);
    // The lines below read error(), which is valid only on a failed result, so the test has to
    // stop here if the start succeeded.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().stage, Error::Stage::Start);
    EXPECT_EQ(result.error().os_code, c.code);
  }
  auto missing = run({"vorn-no-such-program-x7"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(ProcessRun, FeedsLargeInputWhileCollectingLargeOutput) {
  // 20,000 lines (about 1.3 MB) in and out: far beyond the pipe buffers in both
  // directions, so writing all input before reading would deadlock.
  std::string input;
  // The counter makes every line different, so a lost, repeated or swapped chunk changes the text
  // even where the total size stays the same.
  for (int i = 0; i < 20000; ++i) input += fmt::format("line {:05} with some padding text ✓ {}\n", i, i * 7);
  Options options;
  options.input = input;
  auto cat = must_run({"cat"}, options);
  EXPECT_TRUE(cat.status.success());
  EXPECT_FALSE(cat.input_incomplete);
  EXPECT_EQ(cat.out.size(), input.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both huge strings; the size check
  // above gives the readable hint.
  EXPECT_TRUE(cat.out == input);

  // Output on both streams at once while input is still being written.
  auto both = must_run(sh("tee /dev/stderr"), options);
  EXPECT_TRUE(both.out == input);
  // tee copies its input to stdout and to the named file, here its own stderr, so both buffers
  // must hold the whole input.
  EXPECT_TRUE(both.err == input);

  // Input without a trailing newline, and an empty input (immediate end of file).
  options.input = "no newline";
  EXPECT_EQ(must_run({"cat"}, options).out, "no newline");
  options.input = "";
  EXPECT_EQ(must_run({"wc", "-c"}, options).out, "0\n");
}

TEST(ProcessRun, CapturesLargeOutputWithoutInput) {
  auto big = must_run(sh("head -c 10485760 /dev/zero"));
  EXPECT_TRUE(big.status.success());
  EXPECT_EQ(big.out.size(), 10485760u);
  // No byte other than NUL may appear, which also shows that zero bytes do not cut the captured
  // string short.
  EXPECT_EQ(big.out.find_first_not_of('\0'), std::string::npos);

  // The child fills stderr before writing stdout: reading only stdout first
  // would wait forever.
  auto stderr_first = must_run(sh("head -c 3000000 /dev/zero >&2; printf done"));
  EXPECT_EQ(stderr_first.err.size(), 3000000u);
  EXPECT_EQ(stderr_first.out, "done");

  // Without input the child reads /dev/null, not the caller's standard input.
  EXPECT_EQ(must_run({"cat"}).out, "");
}

TEST(ProcessRun, ChildClosingItsInputEarlyDoesNotKillTheCaller) {
  Options options;
  // 8 << 20 is 8 MiB, far more than a pipe normally holds, so the write cannot finish before the
  // child exits and must meet a closed pipe.
  options.input = std::string(8 << 20, 'x');
  auto early = must_run(sh("head -c 5 >/dev/null; printf read-five"), options);
  EXPECT_TRUE(early.status.success());
  EXPECT_EQ(early.out, "read-five");
  // Unwritten input is reported beside a successful status, so the caller decides whether it
  // matters.
  EXPECT_TRUE(early.input_incomplete);

  auto ignores = must_run({"true"}, options);
  EXPECT_TRUE(ignores.status.success());
  EXPECT_TRUE(ignores.input_incomplete);

  // No SIGPIPE is left pending for this thread, and the mask is as before.
  sigset_t pending, mask;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  // SIG_BLOCK with a null set changes nothing; the call above only copies the current mask out.
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

TEST(ProcessRun, ChildStartsWithDefaultSignalState) {
  // Even when the caller's thread blocks signals and the process ignores
  // SIGPIPE, the child starts with an empty mask and SIGPIPE at its default.
  sigset_t block, old;
  // Blocked signals and ignored dispositions both survive exec, so a child would inherit these
  // settings unless they are reset before the program starts.
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto* old_pipe = ::signal(SIGPIPE, SIG_IGN);
  // grep reads its own status through /proc/self, so the lines describe the child. The caller's
  // settings are restored before the first assertion, since a failing ASSERT leaves the test at
  // once.
  auto out = must_run({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_THAT(out.out, HasSubstr("SigBlk:\t0000000000000000\n"));
  const auto ign = out.out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // "SigIgn:\t" is 8 characters long and 16 hex digits follow it. Signal n is bit n - 1, so
  // SIGPIPE, number 13 on Linux, is bit 12, or 0x1000.
  const auto ignored = std::stoull(out.out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

TEST(ProcessRun, RemovesAndSetsEnvironmentVariables) {
  ::setenv("VORN_PROC_TEST_REMOVE", "gone", 1);
  ::setenv("VORN_PROC_TEST_KEEP", "kept", 1);
  ::setenv("VORN_PROC_TEST_OVERRIDE", "old", 1);
  Options options;
  // The second name was never set: removing an absent variable must not be an error.
  options.env_remove = {"VORN_PROC_TEST_REMOVE", "VORN_PROC_TEST_NEVER_SET"};
  options.env_set = {{"VORN_PROC_TEST_OVERRIDE", "new"}, {"GIT_TERMINAL_PROMPT", "0"},
                     {"VORN_PROC_TEST_SPACES", "a b=c"}};
  auto out = must_run({"env"}, options);
  EXPECT_THAT(out.out, Not(HasSubstr("VORN_PROC_TEST_REMOVE")));
  // The leading line break ties the match to the start of an entry, so text inside another value
  // cannot satisfy it.
  EXPECT_THAT(out.out, HasSubstr("\nVORN_PROC_TEST_KEEP=kept\n"));
  EXPECT_THAT(out.out, HasSubstr("GIT_TERMINAL_PROMPT=0\n"));
  EXPECT_THAT(out.out, HasSubstr("VORN_PROC_TEST_SPACES=a b=c\n"));
  EXPECT_THAT(out.out, Not(HasSubstr("VORN_PROC_TEST_OVERRIDE=old")));
  // The first entry of that name must also be the last one with the new value; a duplicate would
  // put the two at different offsets.
  EXPECT_EQ(out.out.find("VORN_PROC_TEST_OVERRIDE="), out.out.rfind("VORN_PROC_TEST_OVERRIDE=new"));
  // PATH is inherited, so the caller's lookup works inside the child too.
  EXPECT_THAT(out.out, HasSubstr("PATH="));

  // An entry is stored as a NUL-terminated "name=value", so a name that is empty or holds "=" or
  // NUL could not be read back as given.
  for (auto bad : {std::string(""), std::string("A=B"), std::string("A\0B", 3)}) {
    Options invalid;
    invalid.env_set = {{bad, "x"}};
    auto result = run({"true"}, invalid);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().os_code, EINVAL);
  }
  ::unsetenv("VORN_PROC_TEST_REMOVE");
  ::unsetenv("VORN_PROC_TEST_KEEP");
  ::unsetenv("VORN_PROC_TEST_OVERRIDE");
}

TEST(ProcessRun, RunsInTheWorkingDirectory) {
  vorn::testing::TempDir dir;
  std::filesystem::create_directory(dir / "sub dir ü");
  vorn::testing::write_file(dir / "sub dir ü" / "script.sh", "printf 'from script'\n");
  Options options;
  options.cwd = dir / "sub dir ü";
  auto out = must_run({"pwd", "-P"}, options);
  // pwd -P prints the path with symbolic links resolved, so the expected path is made canonical
  // too; the temporary directory may itself lie behind a link.
  EXPECT_EQ(out.out, std::filesystem::canonical(options.cwd).string() + "\n");
  // Relative paths given to the child resolve against its directory.
  EXPECT_EQ(must_run({"sh", "script.sh"}, options).out, "from script");
}

TEST(ProcessRun, ChildSeesOnlyStandardDescriptors) {
  vorn::testing::TempDir dir;
  // One descriptor opened the proper way, and two deliberately inheritable
  // ones, as careless code elsewhere in the process might leave behind.
  int cloexec = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int inheritable = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // NOLINT
  int inheritable_pipe[2];
  ASSERT_EQ(::pipe(inheritable_pipe), 0);  // NOLINT
  ASSERT_GE(cloexec, 0);
  ASSERT_GE(inheritable, 0);

  // The child's standard input comes from a pipe in one round and from /dev/null in the other, so
  // both setups are checked for stray descriptors.
  for (bool with_input : {false, true}) {
    Options options;
    if (with_input) options.input = "x";
    // $$ is the shell's own process id, so the listing shows the shell's descriptors and not the
    // extra one ls opens to read the directory.
    auto out = must_run(sh("cat >/dev/null; ls /proc/$$/fd"), options);
    EXPECT_EQ(out.out, "0\n1\n2\n") << "with input: " << with_input;
  }
  ::close(cloexec);
  ::close(inheritable);
  ::close(inheritable_pipe[0]);
  ::close(inheritable_pipe[1]);
}

TEST(ProcessRun, LeavesNoDescriptorsOrChildrenBehind) {
  // The iterator's own descriptor is counted too, but it appears in both counts and cancels out.
  auto count_fds = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const auto before = count_fds();
  Options options;
  options.input = "abc";
  // Twenty rounds of one good and one failed start make even a leak of a single descriptor per
  // call show up in the count.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(run({"cat"}, options));
    ASSERT_FALSE(run({"vorn-no-such-program-x7"}));
  }
  EXPECT_EQ(count_fds(), before);
  // Every child was reaped: there is nothing left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // A child still running would have made waitpid return 0, and an unreaped one its process id.
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessRun, TimeoutKillsAndReapsTheChild) {
  Options options;
  options.timeout = std::chrono::milliseconds(100);
  auto slow = must_run({"sleep", "30"}, options);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.status.signal(), SIGKILL);

  // A child that closed its streams but keeps running is also bounded.
  auto silent = must_run(sh("exec >&- 2>&-; exec sleep 30"), options);
  EXPECT_TRUE(silent.timed_out);
  // Both pipes reach end of file at once here, so the time limit must cover the wait for the exit
  // as well as the reading. The exec makes sleep take over the shell's process, so the kill hits
  // it directly.
  EXPECT_EQ(silent.status.signal(), SIGKILL);

  options.timeout = std::chrono::milliseconds(60'000);
  auto fast = must_run(sh("printf quick"), options);
  EXPECT_FALSE(fast.timed_out);
  EXPECT_EQ(fast.out, "quick");
  EXPECT_TRUE(fast.status.success());
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ProcessRun, WorksWhenTheCallerHasNoStandardDescriptors) {
  // A process started without 0, 1 and 2 gets its pipes on those numbers; the
  // child must still see each stream in its place.
  int saved[3];
  // The copies get numbers from 10 up, clear of the three about to be closed, and are closed on
  // exec so that they stay out of the child's listing.
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  Options options;
  options.input = "in";
  // With descriptors 0 to 2 closed a failure message has nowhere to go, so this calls run instead
  // of must_run and checks the result only after they are restored.
  auto result = run(sh("cat; ls /proc/$$/fd; printf err >&2"), options);
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ASSERT_TRUE(result) << result.error().message();
  // "in" has no line break, so the first line of the listing follows it directly.
  EXPECT_EQ(result->out, "in0\n1\n2\n");
  EXPECT_EQ(result->err, "err");
  EXPECT_TRUE(result->status.success());
}

TEST(ProcessStart, TheChildRunsUntilFinishCollectsItsOutcome) {
  testing::TempDir dir;
  const std::filesystem::path marker = dir.path() / "ran";
  Options options;
  options.input = "fed at finish";
  // The script touches the marker first and then uses both streams, the input and a non-zero exit,
  // so one outcome shows that each of them got through.
  auto started = start(sh("touch \"$1\"; printf out; cat >&2; exit 3", {marker.string()}), options);
  ASSERT_TRUE(started) << started.error().message();
  // The child works while the caller does: the marker appears before finish.
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) ::usleep(10'000);
  // The loop above polls up to 500 times at 10 ms, so the child has about five seconds to get this
  // far.
  EXPECT_TRUE(std::filesystem::exists(marker));

  auto output = started->finish();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->out, "out");
  EXPECT_EQ(output->err, "fed at finish");
  EXPECT_EQ(output->status.code(), 3);
  // One outcome per child.
  auto again = started->finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code, EINVAL);

  EXPECT_FALSE(start({"vorn-no-such-program-x7"}).has_value()) << "start failures come from start";
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ProcessStart, AChildNobodyFinishesIsKilledAndReaped) {
  testing::TempDir dir;
  const std::filesystem::path late = dir.path() / "late";
  {
    auto started = start(sh("sleep 0.3; touch \"$1\"", {late.string()}));
    ASSERT_TRUE(started) << started.error().message();
    // Both handles go out of scope at the closing brace, and the child must be ended exactly once
    // although two objects are destroyed.
    Started moved = std::move(*started);  // the moved-from handle owns nothing
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child is left to wait for";
  EXPECT_EQ(errno, ECHILD);
  ::usleep(600'000);
  // The wait of 0.6 s is twice the child's delay of 0.3 s, so a surviving shell would have created
  // the file by now.
  EXPECT_FALSE(std::filesystem::exists(late)) << "the child was killed, not left running";

  // The timeout counts from the start, not from finish.
  Options options;
  options.timeout = std::chrono::milliseconds(100);
  auto slow = start({"sleep", "30"}, options);
  ASSERT_TRUE(slow);
  ::usleep(300'000);
  // The 100 ms limit has already passed during the 300 ms pause. Measuring from here shows that
  // finish does not sit out the 30 s sleep, with a wide margin for slow machines.
  const auto before = std::chrono::steady_clock::now();
  auto output = slow->finish();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_TRUE(output->timed_out);
  EXPECT_EQ(output->status.signal(), SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vorn::process
