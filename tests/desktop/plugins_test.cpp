/*
 * Exercises the shell's clipboard, opener, deep link, credential and dialog plugins against the
 * private display and session bus of the GUI environment. Several operations finish only while the
 * GTK main loop runs, so the tests start them, pump the loop until a result shows up and then
 * check it. Files go to temporary folders, and the programs and stores involved are replaced by a
 * script, an in-memory store or a bus without the service. Dialog and deep link tests build a
 * whole shell through `ShellHarness`, since those plugins act as part of one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "desktop/config.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/clipboard.hpp"
#include "desktop/shell/credentials.hpp"
#include "desktop/shell/deep_link.hpp"
#include "desktop/shell/dialog.hpp"
#include "desktop/shell/opener.hpp"
#include "platform/json.hpp"
#include "tests/desktop/gui_env.hpp"
#include "tests/desktop/shell_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;
using vorn::testing::GuiTest;
using vorn::testing::pump_until;
using vorn::testing::read_file;
using vorn::testing::run_js;
using vorn::testing::ShellHarness;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// Adds nothing of its own; deriving from `GuiTest` makes sure that the display and GTK are ready
// before the first clipboard or dialog call.
class Plugins : public GuiTest {};

TEST_F(Plugins, ClipboardTextOnTheMainThreadAndFromAWorker) {
  ClipboardPlugin::write_text("剪贴板 text\nline 2");
  std::optional<Result<std::string>> got;
  // The callback writes to a local through a reference, so the test has to wait for it before
  // leaving the scope.
  ClipboardPlugin::read_text([&](Result<std::string> r) { got = std::move(r); });
  ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
  EXPECT_EQ(*got, "剪贴板 text\nline 2");

  std::atomic<bool> done{false};
  // Starts out as a failure, so that a worker whose wait runs out ends in a clear mismatch instead
  // of an empty string.
  Result<std::string> from_worker = fail("not read");
  std::thread worker([&] {
    auto future = ClipboardPlugin::read_text_from_worker();
    if (future.wait_for(std::chrono::seconds(30)) == std::future_status::ready) from_worker = future.get();
    // Set last, after `from_worker` has its final value. The main thread pumps until it sees this
    // flag instead of joining at once, because a blocked main thread could not serve the clipboard
    // request the worker is waiting for.
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(from_worker, "剪贴板 text\nline 2");
}

TEST_F(Plugins, ClipboardWithoutTextIsAnError) {
  // Only an image on the clipboard.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 2);
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
  // The clipboard holds its own reference to the image, so the test gives up only the one it
  // created.
  g_object_unref(pixbuf);
  std::optional<Result<std::string>> got;
  ClipboardPlugin::read_text([&](Result<std::string> r) { got = std::move(r); });
  ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message, kClipboardNoText);
}

// A stand-in opener that records its arguments, its standard streams and
// whether a descriptor of ours reached it.
fs::path fake_opener(const TempDir& dir, int leaked_fd) {
  fs::path script = dir / "fake-open";
  // The script collects its report in `opened.tmp` and renames it at the end. A rename is atomic,
  // so once `opened` exists the test can read it whole. It looks itself up under `/proc/$$/fd` to
  // see its standard streams and whether the given descriptor number is open.
  write_file(script, "#!/bin/sh\n"
                     "out=\"$(dirname \"$0\")/opened\"\n"
                     "in=\"$(readlink /proc/$$/fd/0)\"; so=\"$(readlink /proc/$$/fd/1)\"\n"
                     "{ printf 'arg=%s\\n' \"$1\"; printf 'argc=%s\\n' \"$#\";\n"
                     "  printf 'stdin=%s\\nstdout=%s\\n' \"$in\" \"$so\";\n"
                     "  if [ -e /proc/$$/fd/" + std::to_string(leaked_fd) + " ]; then echo leaked=yes; else echo leaked=no; fi\n"
                     "} > \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n");
  // The opener runs the file directly, so it needs the execute bit; being readable would not be
  // enough.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST_F(Plugins, OpenerStartsTheProgramWithoutAShellAndReturnsAtOnce) {
  TempDir dir;
  // A descriptor left inheritable by other code must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  OpenerPlugin opener(fake_opener(dir, leaky).string());
  // Space, `&`, `;`, `$(...)` and both quotes would each be changed or acted on by a shell. The
  // script must receive them as one unchanged argument, hence `argc=1` below.
  const std::string target = "https://example.org/a b?q=1&x=$(touch pwned);'\"";
  ASSERT_TRUE(opener.open(target).has_value());
  ::close(leaky);
  // `open` returns without waiting for the program, so its report may not be there yet.
  ASSERT_TRUE(pump_until([&] { return fs::exists(dir / "opened"); }));
  EXPECT_EQ(read_file(dir / "opened"), "arg=" + target + "\nargc=1\nstdin=/dev/null\nstdout=/dev/null\nleaked=no\n");
  // If a shell had expanded the target, `touch` would have created this file in its working
  // folder. Both the script's folder and the test's own are checked.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(Plugins, OpenerRefusals) {
  OpenerPlugin opener("/nonexistent/opener");
  auto missing = opener.open("https://example.org");
  ASSERT_FALSE(missing.has_value());
  // A program that can't be started is reported by `open` itself, with the system's error text,
  // even though the call doesn't wait for the program to finish.
  EXPECT_EQ(missing.error().message, "cannot start /nonexistent/opener: No such file or directory");
  EXPECT_FALSE(opener.open("").has_value());
  // The opener here doesn't exist, yet the message is about the target: the check for a leading
  // dash comes before any attempt to start the program.
  EXPECT_EQ(opener.open("--help").error().message, "refusing to open --help: it reads as an option");
}

TEST_F(Plugins, DeepLinkEntryRegistersTheSchemeAndIsWrittenOnce) {
  TempDir dir;
  const desktop::AppConfig& config = desktop::app_config();
  // One path, not a command line: the spaces, quotes, dollar and percent sign are all part of the
  // program's name and must survive as a single argument.
  std::string exec = "/opt/Pemtor Orlix/bin/orlix \"$HOME\" 100%";
  auto path = install_desktop_entry(config, dir / "applications", exec);
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, dir / "applications" / "com.pemtor.orlix.desktop");
  // The Exec value is escaped in two layers. Quoting the argument turns `$` into `\$`, then the
  // key file's own string rule doubles the backslash, giving `\\$` in the file and `\\\\$` in this
  // literal. The percent sign is doubled because a single one starts a field code such as `%u`.
  EXPECT_EQ(read_file(*path),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Pemtor Orlix\n"
            "Exec=\"/opt/Pemtor Orlix/bin/orlix \\\\\"\\\\$HOME\\\\\" 100%%\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/orlix;\n");
  // GLib reads the Exec line back to the original argument.
  GKeyFile* key = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(key, path->c_str(), G_KEY_FILE_NONE, nullptr));
  // Undoes the key file layer of escaping; `g_shell_parse_argv` then undoes the quoting.
  gchar* line = g_key_file_get_string(key, "Desktop Entry", "Exec", nullptr);
  gint argc = 0;
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(line, &argc, &argv, nullptr));
  // The program path and the `%u` placeholder. A higher count would mean that the path was split
  // at one of its spaces.
  ASSERT_EQ(argc, 2);
  EXPECT_EQ(std::string(argv[0]), "/opt/Pemtor Orlix/bin/orlix \"$HOME\" 100%%");  // %% is the field-code escape
  g_strfreev(argv);
  g_free(line);
  g_key_file_free(key);

  // Moves the file's times far into the past, so any rewrite shows up as a changed time regardless
  // of how coarse the clock is.
  struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path->c_str(), old, 0), 0);
  ASSERT_TRUE(install_desktop_entry(config, dir / "applications", exec).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000) << "an unchanged entry is not rewritten";

  // A desktop entry is read line by line, so a line break in the program path would end the Exec
  // value early; such a path is refused.
  EXPECT_FALSE(desktop_entry(config, "/bin/or\nlix").has_value());
}

TEST_F(Plugins, DeepLinkPluginWritesItsEntryWhenTheShellStarts) {
  TempDir dir;
  ShellHarness h;
  DeepLinkPlugin* plugin = nullptr;
  h.build(vorn::testing::test_assets(), [&](Builder& b) {
    auto p = std::make_unique<DeepLinkPlugin>(dir / "apps", "/usr/bin/orlix");
    // Taken before the move, because the builder becomes the owner and `p` is null afterwards. The
    // pointer is good only as long as the shell held by `h` keeps the plugin.
    plugin = p.get();
    b.plugin(std::move(p));
  });
  EXPECT_EQ(plugin->entry_path(), dir / "apps" / "com.pemtor.orlix.desktop");
  EXPECT_NE(read_file(plugin->entry_path()).find("Exec=\"/usr/bin/orlix\" %u\n"), std::string::npos);
}

// A secret that isn't there is a normal result, not an error: `load` gives nullopt and `remove`
// gives false. Service and account together form the key, and storing under an existing pair
// replaces the old secret.
TEST_F(Plugins, CredentialStoreDoubleKeepsSecretsByServiceAndAccount) {
  MemoryCredentialStore store;
  EXPECT_EQ(store.load("svc", "key").value(), std::nullopt);
  ASSERT_TRUE(store.store("svc", "key", "s3cret").has_value());
  ASSERT_TRUE(store.store("svc", "other", "x").has_value());
  ASSERT_TRUE(store.store("svc", "key", "replaced").has_value());
  EXPECT_EQ(store.load("svc", "key").value(), "replaced");
  EXPECT_EQ(store.load("other-svc", "key").value(), std::nullopt);
  EXPECT_EQ(store.remove("svc", "key").value(), true);
  EXPECT_EQ(store.remove("svc", "key").value(), false);
  EXPECT_EQ(store.load("svc", "other").value(), "x");
}

TEST_F(Plugins, SecretServiceStoreReportsAMissingServiceAsAnError) {
  // The private session bus has no Secret Service: every call fails cleanly.
  SecretServiceStore store("Pemtor Orlix");
  auto stored = store.store("com.pemtor.orlix.test", "api-key", "value");
  ASSERT_FALSE(stored.has_value());
  // Only the prefix is compared, as the rest of the text comes from the system and may vary.
  EXPECT_TRUE(stored.error().message.starts_with("credential store: cannot store the secret: "))
      << stored.error().message;
  auto loaded = store.load("com.pemtor.orlix.test", "api-key");
  // A missing service must be an error here rather than an empty result, or callers would take it
  // for a secret that was never saved.
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message.starts_with("credential store: cannot read the secret: "));
}

// An unknown option such as `x` is ignored, but a known one of the wrong type is refused.
// `multiple` may be given as long as it is false. A leading dot is removed from extensions, so
// ".markdown" becomes "markdown".
TEST_F(Plugins, DialogOptionsFromThePage) {
  struct Case {
    const char* json;
    Result<OpenDialogOptions> want;
  };
  const Case cases[] = {
      {"{}", OpenDialogOptions{}},
      {R"({"directory":true,"title":"选择项目文件夹","defaultPath":"/home/u"})",
       OpenDialogOptions{true, "选择项目文件夹", {}, "/home/u"}},
      {R"({"multiple":false,"filters":[{"name":"Markdown","extensions":["md",".markdown"]}],"x":1})",
       OpenDialogOptions{false, "", {{"Markdown", {"md", "markdown"}}}, std::nullopt}},
      {R"({"multiple":true})", fail("the open dialog picks one entry only")},
      {R"({"directory":"yes"})", fail("dialog option directory must be a boolean")},
      {R"({"filters":[{"name":"x"}]})", fail("a dialog filter needs a name and a list of extensions")},
      {"[]", fail("dialog options must be an object")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = json::parse(c.json);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(parse_open_dialog_options(*doc), c.want);
  }
}

// Finds the dialog GTK shows for the native chooser (no portal here).
GtkFileChooser* shown_chooser() {
  // The caller owns the list but not the windows in it, so only the list is freed below. If
  // several choosers were visible, the last in the list would be returned.
  GList* tops = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* l = tops; l != nullptr; l = l->next) {
    // A chooser that was already answered can still exist as a hidden window, so visibility is
    // required as well as the type.
    if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_FILE_CHOOSER(l->data);
    }
  }
  g_list_free(tops);
  return found;
}

TEST_F(Plugins, OpenDialogAnswersThePageWithTheChosenFolderOrNull) {
  TempDir dir;
  fs::create_directory(dir / "项目");
  ShellHarness h;
  h.build(vorn::testing::test_assets(), [](Builder& b) { b.plugin(std::make_unique<DialogPlugin>()); });
  WebKitWebView* main = h.view("main");
  // Starts the dialog without waiting for its promise, since the test itself has to answer the
  // dialog first. The outcome is left in `window.__picked`: the JSON of the value, or "error:" and
  // the reason.
  auto start = [&](const std::string& options) {
    webkit_web_view_evaluate_javascript(
        main,
        ("window.__ORLIX__.openDialog(" + options +
         ").then((v) => { window.__picked = JSON.stringify(v); }, (e) => { window.__picked = 'error:' + e; });")
            .c_str(),
        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  // `run_js` returns JSON, so "no answer yet" reads as `null`, while a cancelled dialog, stored as
  // the string "null", reads as `"null"` with quotes. The waits below depend on this difference.
  auto picked = [&] { return run_js(main, "return window.__picked === undefined ? null : window.__picked;"); };

  start(R"({directory: true, defaultPath: ")" + dir.path().string() + "\"}");
  ASSERT_TRUE(pump_until([] { return shown_chooser() != nullptr; }));
  GtkFileChooser* chooser = shown_chooser();
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, (dir / "项目").c_str()));
  // The chooser loads the folder before the selection holds.
  ASSERT_TRUE(pump_until([&] {
    GCharPtr chosen(gtk_file_chooser_get_filename(chooser));
    return chosen && std::string(chosen.get()) == (dir / "项目").string();
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return picked() != "null"; }));
  // Encoded twice: once by the page's `JSON.stringify` and once more by `run_js`, which turns that
  // string into JSON again.
  EXPECT_EQ(picked(), json::write(json::Value::string(json::write(json::Value::string((dir / "项目").string())))));

  // Clears the previous answer; otherwise the next wait would end at once with the old folder.
  ASSERT_TRUE(run_js(main, "window.__picked = undefined; return 1;").has_value());
  start("{filters: [{name: 'Markdown', extensions: ['md']}]}");
  ASSERT_TRUE(pump_until([] { return shown_chooser() != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(shown_chooser()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_until([&] { return picked() != "null"; }));
  EXPECT_EQ(picked(), "\"null\"");

  ASSERT_TRUE(run_js(main, "window.__picked = undefined; return 1;").has_value());
  // The option is refused before any dialog appears, so the promise is rejected and there is no
  // chooser to answer.
  start("{multiple: true}");
  ASSERT_TRUE(pump_until([&] { return picked() != "null"; }));
  EXPECT_EQ(picked(), "\"error:the open dialog picks one entry only\"");
}

}  // namespace
}  // namespace vorn::shell
