// Start-up of the desktop application. The first half runs the real `orlix`
// executable as a child process on this test's private display, each run with
// its own home folder, and reads what it reports once it is ready
// (VORN_TEST_EXIT_AFTER_READY, desktop/lib.hpp). The second half drives the
// setup step and the shortcut handler inside a shell built here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "desktop/app_state.hpp"
#include "desktop/lib.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/global_shortcut.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "tests/desktop/gui_env.hpp"
#include "tests/desktop/shell_harness.hpp"
#include "tests/support/temp_dir.hpp"

#include <sys/wait.h>
#include <unistd.h>

// Xlib last: its macros (None, Status, Bool) clash with names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using vorn::testing::GuiEnvironment;
using vorn::testing::GuiTest;
using vorn::testing::pump_until;
using vorn::testing::send_keys;
using vorn::testing::read_file;
using vorn::testing::run_js;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// A small task file that is enough for its folder to open as a project.
constexpr std::string_view kTaskFile =
    "---\nvorn-spec: 1\n---\n\n# Tasks\n\n## Todo\n\n- [ ] write the start-up <!--t:abc123-->\n";

// The executable under test: VORN_ORLIX_BINARY, else desktop/orlix of the
// build folder this test lives in.
fs::path orlix_binary() {
  // An empty variable counts as unset.
  if (const char* given = std::getenv("VORN_ORLIX_BINARY"); given != nullptr && *given != '\0') return given;
  // Goes up two levels from the test program: build/tests/some_test leads to build/desktop/orlix.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "desktop" / "orlix";
}

// Walks object members: at(v, {"status", "startup_ms"}); nullptr when absent.
const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  // The result points into v, so v must outlive it. A member that is present but null gives a
  // pointer to a null value, not nullptr.
  const json::Value* cur = &v;
  for (std::string_view k : keys) {
    cur = cur->find(k);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

std::string text_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* found = at(v, keys);
  // A missing member and one that is not a string both give "<absent>", so a failed comparison
  // prints something readable instead of following a null pointer.
  return found != nullptr && found->as_string() != nullptr ? *found->as_string() : std::string("<absent>");
}

bool flag_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* found = at(v, keys);
  // A missing member, or one that is not a boolean, reads as false.
  return found != nullptr && found->as_bool().value_or(false);
}

struct Outcome {
  process::ExitStatus status;
  std::string out;
  std::string err;
  // Stays null too when the first line of output is not valid JSON.
  json::Value report;  // the ready line; null when there was none
};

// One run of the executable with a home folder of its own.
class AppRun {
 public:
  AppRun() {
    for (const char* sub : {"home", "data", "cache", "config"}) fs::create_directories(dir_ / sub);
  }
  fs::path home() const { return dir_ / "home"; }
  fs::path root() const { return dir_.path(); }
  // The .vorn folder is not created here; a test that wants a preferences file makes the folder
  // first.
  fs::path preferences() const { return home() / ".vorn" / "desktop.json"; }

  // Added after the defaults of start(). A name may also be in its removal list, as VORN_AI_STORE
  // is; the value set here has to win over the removal.
  void set(std::string name, std::string value) { env_.emplace_back(std::move(name), std::move(value)); }
  void without_home() { no_home_ = true; }
  void without_display() { no_display_ = true; }

  Outcome start() const {
    process::Options o;
    o.cwd = dir_.path();
    o.timeout = std::chrono::minutes(2);
    // Drops what the child would inherit from the environment of the test, so that stores
    // configured there cannot change the result.
    o.env_remove = {"VORN_AI_STORE", "VORN_READING_STORE", "VORN_WORKSPACE_STORE", "VORN_TEST_READY_REPORT",
                    "VORN_TEST_SCREENSHOT"};
    // Both go, since GTK could otherwise open a Wayland display when the X one is missing.
    if (no_display_) {
      o.env_remove.emplace_back("DISPLAY");
      o.env_remove.emplace_back("WAYLAND_DISPLAY");
    }
    if (no_home_) o.env_remove.emplace_back("HOME");
    else o.env_set.emplace_back("HOME", home().string());
    // Set even without a home folder, so that data, cache and configuration looked up this way
    // stay in this run's own folder.
    o.env_set.emplace_back("XDG_DATA_HOME", (dir_ / "data").string());
    o.env_set.emplace_back("XDG_CACHE_HOME", (dir_ / "cache").string());
    o.env_set.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").string());
    o.env_set.emplace_back("VORN_TEST_EXIT_AFTER_READY", "1");
    for (const auto& kv : env_) o.env_set.push_back(kv);
    auto ran = process::run({orlix_binary().string()}, o);
    // start() returns a value, which rules out the ASSERT macros, so a failure is thrown and fails
    // the test that way.
    if (!ran) throw std::runtime_error("orlix did not start: " + ran.error().message());
    Outcome outcome{ran->status, ran->out, ran->err, json::Value()};
    if (ran->timed_out) throw std::runtime_error("orlix did not finish in time; stderr: " + ran->err);
    // The report is the first line. Without a line break find() gives npos and the whole output is
    // taken.
    std::string line = ran->out.substr(0, ran->out.find('\n'));
    // A parse failure is not an error here: the report stays null and the caller decides what that
    // means.
    if (auto parsed = json::parse(line)) outcome.report = std::move(*parsed);
    return outcome;
  }

 private:
  // Tests look at files in here after start() has returned, so the AppRun has to live until those
  // checks are done.
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  bool no_home_ = false;
  bool no_display_ = false;
};

// What every start must show: it exits cleanly after reporting, the main
// window is visible with the embedded page, the capture window exists hidden,
// and the ready payload is the recorded start-up time.
void expect_started(const Outcome& run) {
  ASSERT_TRUE(run.status.success()) << "stderr:\n" << run.err;
  ASSERT_TRUE(run.report.is_object()) << "no ready line; stdout:\n" << run.out << "\nstderr:\n" << run.err;
  EXPECT_TRUE(flag_at(run.report, {"windows", "main", "visible"}));
  EXPECT_EQ(text_at(run.report, {"windows", "main", "url"}), "orlix-app://localhost/index.html");
  // A missing window would read as false too; the url check that follows shows that the window
  // exists.
  EXPECT_FALSE(flag_at(run.report, {"windows", "capture", "visible"}));
  EXPECT_EQ(text_at(run.report, {"windows", "capture", "url"}), "orlix-app://localhost/index.html");
  const json::Value* ready = at(run.report, {"ready"});
  const json::Value* recorded = at(run.report, {"status", "startup_ms"});
  ASSERT_TRUE(ready != nullptr && recorded != nullptr);
  // Checked before the comparison, because two empty optionals are equal and would let a report
  // without numbers pass.
  ASSERT_TRUE(recorded->as_u64().has_value()) << "startup_ms must be recorded";
  EXPECT_EQ(ready->as_u64(), recorded->as_u64());
}

class Startup : public GuiTest {};

TEST_F(Startup, WithoutAHomeFolderItSaysSoAndStillOpensTheMainWindow) {
  AppRun run;
  run.without_home();
  Outcome started = run.start();
  expect_started(started);
  // Takes the wording from the error type, so the test follows the text that the program itself
  // would use.
  std::string no_home = error::Error::simple(error::Kind::NoHomeDir).display();
  // Searched for rather than compared, as libraries may write lines of their own to stderr. The
  // closing line break pins the end of the message.
  EXPECT_NE(started.err.find("AI feed store unavailable: " + no_home + "\n"), std::string::npos) << started.err;
  // Without a feed store there is no feed watcher and nothing to reopen.
  EXPECT_FALSE(flag_at(started.report, {"ai_watching"}));
  // The member must be present and null; at() gives nullptr only when it is absent.
  EXPECT_TRUE(at(started.report, {"project"})->is_null());
  // A missing home folder does not keep the later steps from running.
  EXPECT_EQ(text_at(started.report, {"status", "shortcut_status", "status"}), "registered");
}

TEST_F(Startup, WithAHomeFolderItWatchesTheDefaultFeedAndPrintsNothingOfItsOwn) {
  AppRun run;
  run.set("VORN_AI_STORE", "");  // empty counts as unset
  Outcome started = run.start();
  expect_started(started);
  // Looks just for the word used in store failures, so unrelated library output does not fail the
  // test.
  EXPECT_EQ(started.err.find("unavailable"), std::string::npos) << started.err;
  EXPECT_TRUE(flag_at(started.report, {"ai_watching"}));
  EXPECT_TRUE(fs::is_directory(run.home() / ".vorn" / "ai")) << "the feed's folder is created to be watched";
  // Nothing was opened, so desktop.json is not written.
  EXPECT_FALSE(fs::exists(run.preferences()));
}

TEST_F(Startup, TheFeedNamedByTheEnvironmentIsWatchedEvenWhenItsFolderIsMissing) {
  AppRun run;
  run.set("VORN_AI_STORE", "feeds/agents/sessions.json");  // relative: against the working folder
  Outcome started = run.start();
  expect_started(started);
  EXPECT_TRUE(flag_at(started.report, {"ai_watching"}));
  // The working folder is the run's root, so the parent of the relative path becomes feeds/agents
  // below it.
  EXPECT_TRUE(fs::is_directory(run.root() / "feeds" / "agents"));
  EXPECT_FALSE(fs::exists(run.home() / ".vorn" / "ai")) << "the default feed is not touched";
}

TEST_F(Startup, AShortcutHeldByAnotherProgramIsReportedAndStartUpGoesOn) {
  Display* other = XOpenDisplay(GuiEnvironment::get().display().c_str());
  ASSERT_NE(other, nullptr);
  KeyCode space = XKeysymToKeycode(other, XK_space);
  // Taken on the display that the child will use, and held for its whole run because the child
  // registers its shortcut while starting.
  XGrabKey(other, space, ShiftMask | Mod4Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  AppRun run;
  Outcome started = run.start();
  // Released before any check, so a failing one cannot leave the keys grabbed for later tests.
  XCloseDisplay(other);
  expect_started(started);
  EXPECT_EQ(text_at(started.report, {"status", "shortcut_status", "status"}), "error");
  EXPECT_EQ(text_at(started.report, {"status", "shortcut_status", "message"}),
            "全局快捷键 Super+Shift+Space 注册失败，可能已被其他应用占用：<Super><Shift>space is grabbed by another program");
}

TEST_F(Startup, TheRunningMainWindowCanBePictured) {
  AppRun run;
  fs::path picture = run.root() / "main.png";
  run.set("VORN_TEST_SCREENSHOT", picture.string());
  Outcome started = run.start();
  expect_started(started);
  // Stops here if saving failed, since the file would be missing or incomplete below.
  ASSERT_EQ(text_at(started.report, {"screenshot"}), "saved");
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(picture.c_str(), &error);
  ASSERT_NE(image, nullptr) << (error != nullptr ? error->message : "");
  // The same size as the main window is configured with, 1180 by 780.
  EXPECT_EQ(gdk_pixbuf_get_width(image), 1180);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 780);
  // The page drew something: the picture is not one flat colour.
  const guchar* px = gdk_pixbuf_read_pixels(image);
  // Rows may be padded, so offsets use the stride: 1180 pixels of 3 channels fill 3540 bytes, but
  // the next row can start later than that.
  int stride = gdk_pixbuf_get_rowstride(image);
  int channels = gdk_pixbuf_get_n_channels(image);
  std::set<std::uint32_t> colours;
  // Every fourth pixel both ways is enough: 295 columns by 195 rows, or 57525 samples.
  for (int y = 0; y < gdk_pixbuf_get_height(image); y += 4) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); x += 4) {
      const guchar* p = px + y * stride + x * channels;
      // Packs red, green and blue into one number, so 255, 128, 0 becomes 0xFF8000. An alpha
      // channel, if there is one, is left out.
      colours.insert(static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2]);
    }
  }
  // The pixels belong to the image, so it is released only after the last read.
  g_object_unref(image);
  EXPECT_GT(colours.size(), 16u);
}

TEST_F(Startup, WithoutADisplayTheRuntimeFailsWithItsReason) {
  AppRun run;
  run.without_display();
  Outcome started = run.start();
  EXPECT_FALSE(started.status.success());
  EXPECT_NE(started.err.find("desktop runtime failed: cannot open the display\n"), std::string::npos) << started.err;
  // The run must fail before it reports; a ready line would have been parsed into the report.
  EXPECT_TRUE(started.report.is_null()) << started.out;
}

// A save killed in an earlier run left its picture folder and its mark in the
// reading store: the next start settles them (the exit waits for that work).
TEST_F(Startup, WhatAKilledSaveLeftIsGoneAfterTheNextStart) {
  AppRun run;
  const fs::path images = run.home() / ".vorn" / "reading" / "images";
  // The folder gets one finished picture and one half-written temporary file, so the start has to
  // clear both kinds.
  fs::create_directories(images / "rkilled");
  write_file(images / "rkilled" / "1.png", "picture");
  write_file(images / "rkilled" / ".2.png.vorn-tmp-1-0", "half a picture");
  // Gets the number of a process that has surely ended: the child exits at once and is waited for.
  // The mark below then names a process that is no longer running.
  const pid_t ended = ::fork();
  // Uses _exit so that the child runs none of the exit handlers inherited from the test and
  // flushes none of its buffers.
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // The mark carries the process number in its name: for 4321 it is .rkilled.vorn-stage-4321-0.
  write_file(images / (".rkilled.vorn-stage-" + std::to_string(ended) + "-0"), "");
  Outcome started = run.start();
  expect_started(started);
  // Only the contents go; the images folder itself stays.
  EXPECT_TRUE(fs::is_directory(images));
  EXPECT_TRUE(vorn::testing::entry_names(images).empty());
}

// ---- desktop.json at start-up ---------------------------------------------------------

struct PreferencesCase {
  const char* name;
  // The file's text, with {project} standing for the project folder; nullptr: no file.
  const char* text;
  // Whether the project must be open and watched after the start.
  bool reopens;
  // Deletes the project folder before the start. The default lets the other rows leave it out.
  bool project_removed = false;
};

// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const PreferencesCase& c, std::ostream* os) { *os << c.name; }

// Puts the path in as it is, without JSON escaping, so it must not contain quotes or backslashes.
std::string expand(std::string_view text, const fs::path& project) {
  std::string out(text);
  const std::string key = "{project}";
  for (auto pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos)) {
    out.replace(pos, key.size(), project.string());
    // Continues behind the inserted path, so a path that itself contained the key would not be
    // expanded again. With "/tmp/b" put in at position 20 the search goes on at 26.
    pos += project.string().size();
  }
  return out;
}

class StartupPreferences : public GuiTest, public ::testing::WithParamInterface<PreferencesCase> {};

TEST_P(StartupPreferences, StartsAndReopensOnlyAValidLastProject) {
  const PreferencesCase& c = GetParam();
  AppRun run;
  // Created for every case, so that a refused file is refused for its own text and not because the
  // project is missing.
  fs::path project = run.root() / "projects" / "board";
  fs::create_directories(project);
  write_file(project / "VORN.md", kTaskFile);
  // Stays empty when the case has no file, which selects the matching check at the end.
  std::optional<std::string> written;
  if (c.text != nullptr) {
    written = expand(c.text, project);
    fs::create_directories(run.preferences().parent_path());
    write_file(run.preferences(), *written);
  }
  // Done after the file is written, so the file names a folder that no longer exists.
  if (c.project_removed) fs::remove_all(project);

  Outcome started = run.start();
  expect_started(started);
  if (c.reopens) {
    EXPECT_EQ(text_at(started.report, {"project"}), project.string());
    EXPECT_TRUE(flag_at(started.report, {"watching"})) << "the reopened project is watched";
  } else {
    EXPECT_TRUE(at(started.report, {"project"})->is_null()) << json::write(started.report);
    EXPECT_FALSE(flag_at(started.report, {"watching"}));
  }
  // Reopening never writes the file, and a bad file is left as it was.
  if (written) {
    EXPECT_EQ(read_file(run.preferences()), *written);
  } else {
    EXPECT_FALSE(fs::exists(run.preferences()));
  }
  EXPECT_FALSE(fs::exists(run.preferences().parent_path() / "desktop.json.tmp"));
}

// Each refused text has one thing wrong. Malformed lacks the closing brace, and DuplicateKey
// repeats the key with the same valid path, so only the repetition can be the reason. The last
// argument turns the case name into the test name, which must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Files, StartupPreferences,
    ::testing::Values(
        PreferencesCase{"Missing", nullptr, false},
        PreferencesCase{"Valid", "{\n  \"last_project\": \"{project}\"\n}", true},
        PreferencesCase{"ValidWithOtherKeysAndSpace", "  {\"theme\": 1, \"last_project\": \"{project}\"}\n\n", true},
        PreferencesCase{"Null", "{\"last_project\": null}", false},
        PreferencesCase{"Malformed", "{\"last_project\": \"{project}\"", false},
        PreferencesCase{"DuplicateKey", "{\"last_project\": \"{project}\", \"last_project\": \"{project}\"}", false},
        PreferencesCase{"TrailingText", "{\"last_project\": \"{project}\"} and more", false},
        PreferencesCase{"WrongType", "{\"last_project\": 7}", false},
        PreferencesCase{"LastProjectGone", "{\n  \"last_project\": \"{project}\"\n}", false, true}),
    [](const ::testing::TestParamInfo<PreferencesCase>& info) { return std::string(info.param.name); });

// ---- The setup step and the shortcut handler in a shell built here -------------------

// A page that records the desktop events it hears.
shell::AssetTable recording_assets() {
  // The script is a file of its own because the content security policy blocks inline scripts.
  shell::AssetTable t;
  t.add("/index.html",
        "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"/rec.js\"></script></head>"
        "<body>recording</body></html>");
  t.add("/rec.js",
        "window.__log = [];\n"
        "for (const name of ['desktop://ready', 'desktop://shortcut-error'])\n"
        "  window.__ORLIX__.listen(name, (e) => window.__log.push([name, e.payload]));\n");
  return t;
}

// Members are destroyed in reverse order: the shell goes first, then the test's hold on the state,
// then the folder with the files they use.
class SetupStep : public GuiTest {
 protected:
  TempDir dir;
  std::shared_ptr<AppState> state;
  vorn::testing::ShellHarness h;
  // Not owned: it points to the plug-in held by the app and is valid only as long as the app is.
  shell::GlobalShortcutPlugin* shortcuts = nullptr;

  // Builds the shell but does not run the setup step; each test calls setup_app() when its files
  // and locks are ready. The harness waits for the page to load, so its listeners are in place
  // before events are sent.
  void build(std::optional<fs::path> preferences = std::nullopt, std::optional<ai::AiStore> feed = std::nullopt) {
    state = std::make_shared<AppState>(default_project_backend(), std::move(feed), std::move(preferences));
    h.build(recording_assets(), [&](shell::Builder& b) {
      auto plugin = std::make_unique<shell::GlobalShortcutPlugin>(&show_capture_window);
      shortcuts = plugin.get();
      b.plugin(std::move(plugin));
      // The app shares this object with the test, which can therefore read what the setup step
      // wrote.
      b.manage<AppState>(state);
    });
  }
  // The events the main page heard, as JSON text.
  std::string heard() {
    auto log = run_js(h.view("main"), "return window.__log;");
    // An error is returned as text, so it shows up in the failed comparison.
    return log ? *log : log.error();
  }
  DesktopStatus status() {
    // Copies the status while the lock is held. A poisoned lock gives a default status instead.
    auto guard = state->status.lock();
    return guard ? **guard : DesktopStatus{};
  }
};

TEST_F(SetupStep, RecordsTheStatusReopensAndWatchesThenSendsReadyWithTheSameTime) {
  fs::path project = dir / "board";
  fs::create_directories(project);
  write_file(project / "VORN.md", kTaskFile);
  fs::path prefs = dir / "vorn" / "desktop.json";
  fs::create_directories(prefs.parent_path());
  std::string text = "{\n  \"last_project\": \"" + project.string() + "\"\n}";
  write_file(prefs, text);
  // Its folder is not created here; the setup step has to do that before it can watch the file.
  fs::path feed = dir / "ai" / "sessions.json";
  build(prefs, ai::AiStore(feed));
  EXPECT_EQ(status().shortcut_status, ShortcutStatus::pending());

  // A start five seconds ago counts in the recorded time.
  auto started = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  auto done = setup_app(h.app(), SetupContext{started, feed});
  ASSERT_TRUE(done.has_value()) << done.error().message;

  DesktopStatus s = status();
  ASSERT_TRUE(s.startup_ms.has_value());
  // The lower bound comes from the start being moved back by five seconds. The upper one is wide
  // enough for a slow machine but still catches a wrong unit or origin.
  EXPECT_GE(*s.startup_ms, 5000u);
  EXPECT_LT(*s.startup_ms, 120000u);
  EXPECT_EQ(s.shortcut_status, ShortcutStatus::registered());
  EXPECT_TRUE(shortcuts->is_registered(shell::kCaptureShortcut));
  // The event reaches the page through the loop, so it is not there yet when setup_app() returns.
  ASSERT_TRUE(pump_until([&] { return heard() != "[]"; }));
  // Comparing the whole log also proves that ready was sent once and that no shortcut error came
  // with it.
  EXPECT_EQ(heard(), "[[\"desktop://ready\"," + std::to_string(*s.startup_ms) + "]]");

  {
    // The block limits the life of the guard, so the project lock is free again before the checks
    // that follow.
    auto backend = state->project->lock();
    ASSERT_TRUE(backend.has_value());
    ASSERT_TRUE((*backend)->root.has_value());
    EXPECT_EQ(*(*backend)->root, project);
  }
  // The two stars unwrap the lock result and then the guard; the cast asks whether the slot holds
  // a watcher. The lock is held until the end of the statement.
  EXPECT_TRUE(static_cast<bool>(**state->watcher.lock()));
  EXPECT_TRUE(static_cast<bool>(**state->ai_watcher.lock()));
  EXPECT_TRUE(fs::is_directory(feed.parent_path()));
  EXPECT_EQ(read_file(prefs), text);
}

TEST_F(SetupStep, WithoutPreferencesOrFeedNothingIsOpenedOrWatched) {
  build();
  ASSERT_TRUE(setup_app(h.app(), SetupContext{std::chrono::steady_clock::now(), std::nullopt}).has_value());
  EXPECT_FALSE((*state->project->lock())->root.has_value());
  EXPECT_FALSE(static_cast<bool>(**state->watcher.lock()));
  EXPECT_FALSE(static_cast<bool>(**state->ai_watcher.lock()));
  // The start-up time is recorded even when there is nothing to open.
  EXPECT_TRUE(status().startup_ms.has_value());
}

TEST_F(SetupStep, ABrokenStatusLockFailsTheStepBeforeAnythingElse) {
  fs::path feed = dir / "ai" / "sessions.json";
  build(std::nullopt, ai::AiStore(feed));
  // The exception leaves the block while the guard is held, and that poisons the lock. The guard
  // has to be alive at the throw, or the lock would stay usable and the step would succeed.
  try {
    auto guard = state->status.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  auto done = setup_app(h.app(), SetupContext{std::chrono::steady_clock::now(), feed});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "desktop status lock is poisoned");
  EXPECT_FALSE(static_cast<bool>(**state->ai_watcher.lock()));
  EXPECT_FALSE(fs::exists(feed.parent_path())) << "the feed watcher must not start";
  // Pump a moment: no ready event goes out.
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(heard(), "[]");
}

TEST_F(SetupStep, AShortcutHeldElsewhereSendsTheErrorThenReady) {
  Display* other = XOpenDisplay(GuiEnvironment::get().display().c_str());
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_space), ShiftMask | Mod4Mask, DefaultRootWindow(other), True,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  build();
  ASSERT_TRUE(setup_app(h.app(), SetupContext{std::chrono::steady_clock::now(), std::nullopt}).has_value());
  // Registration was tried inside setup_app(), so the grab is no longer needed.
  XCloseDisplay(other);
  std::string message = shortcut_error_message("<Super><Shift>space is grabbed by another program");
  EXPECT_EQ(status().shortcut_status, ShortcutStatus::error(message));
  // Waits for ready and not just for a log with something in it, which could be seen when only the
  // shortcut error has arrived.
  ASSERT_TRUE(pump_until([&] { return heard().find("desktop://ready") != std::string::npos; }));
  // The exact text fixes the order, error before ready, and shows that the page gets the same
  // message as the stored status.
  EXPECT_EQ(heard(), "[[\"desktop://shortcut-error\",\"" + message + "\"],[\"desktop://ready\"," +
                         std::to_string(*status().startup_ms) + "]]");
}

// Makes the X server deliver what it has sent so far, then dispatches without blocking until the
// loop is idle. Use it before checking that something did not happen.
void settle() {
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST_F(SetupStep, TheShortcutShowsAndFocusesTheCaptureWindowAndNeverHidesIt) {
  build();
  ASSERT_TRUE(setup_app(h.app(), SetupContext{std::chrono::steady_clock::now(), std::nullopt}).has_value());
  shell::Window* capture = h.app().find_window("capture");
  ASSERT_FALSE(capture->is_visible());

  ASSERT_TRUE(send_keys("super+shift+space"));
  ASSERT_TRUE(pump_until([&] { return capture->is_visible(); })) << heard();
  // Focus is granted by the window system after the window is shown, so it is waited for
  // separately.
  ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(capture->gtk_window()) != 0; }));
  // A second press while it is shown keeps it shown.
  ASSERT_TRUE(send_keys("super+shift+space"));
  settle();
  EXPECT_TRUE(capture->is_visible());
  EXPECT_EQ(heard().find("shortcut-error"), std::string::npos) << heard();

  // A release does nothing, even to a hidden window.
  capture->hide();
  // Calls the handler directly, because sent keys would deliver a press along with the release and
  // show the window.
  show_capture_window(h.app(), shell::ShortcutEvent{std::string(shell::kCaptureShortcut),
                                                    shell::ShortcutState::Released, GDK_CURRENT_TIME});
  settle();
  EXPECT_FALSE(capture->is_visible());
}

TEST_F(SetupStep, WithoutTheCaptureWindowThePressIsReported) {
  build();
  // Destroys the widget, since closing the capture window would only hide it and leave it
  // registered.
  gtk_widget_destroy(GTK_WIDGET(h.app().find_window("capture")->gtk_window()));
  ASSERT_TRUE(pump_until([&] { return h.app().find_window("capture") == nullptr; }));
  // The handler has no caller to return an error to, so a missing window is reported to the page
  // as an event.
  show_capture_window(h.app(), shell::ShortcutEvent{std::string(shell::kCaptureShortcut),
                                                    shell::ShortcutState::Pressed, GDK_CURRENT_TIME});
  ASSERT_TRUE(pump_until([&] { return heard() != "[]"; }));
  EXPECT_EQ(heard(), "[[\"desktop://shortcut-error\",\"capture window is unavailable\"]]");
}

TEST(StartupTime, WholeMillisecondsNeverNegative) {
  using namespace std::chrono;
  // An arbitrary fixed origin, so the results do not depend on the clock. An end before the start
  // gives 0, and part of a millisecond is cut off, not rounded: 1999999 nanoseconds give 1, and 3
  // seconds and 7 milliseconds give 3007.
  steady_clock::time_point t0{seconds(100)};
  struct Case {
    nanoseconds offset;
    std::uint64_t ms;
  } cases[] = {{nanoseconds(0), 0}, {-milliseconds(5), 0}, {nanoseconds(999'999), 0},
               {nanoseconds(1'999'999), 1}, {seconds(3) + milliseconds(7), 3007}};
  for (const Case& c : cases) EXPECT_EQ(elapsed_ms(t0, t0 + c.offset), c.ms) << c.offset.count();
}

}  // namespace
}  // namespace vorn::desktop
