// The dialogs plug-in: the system's open dialog (GtkFileChooserNative), for
// one folder or one file with name filters. Pages reach it through the
// bridge's openDialog(options), which resolves with the chosen path or null.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/plugin.hpp"

namespace vorn::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "md", "txt"
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct OpenDialogOptions {
  bool directory = false;
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;  // the folder the dialog starts in
  friend bool operator==(const OpenDialogOptions&, const OpenDialogOptions&) = default;
};

// Reads the page's options: {directory?: bool, title?: string, defaultPath?:
// string, filters?: [{name: string, extensions: [string]}], multiple?: false}.
// Unknown keys are ignored; several selections are not offered.
Result<OpenDialogOptions> parse_open_dialog_options(const json::Value& args);

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }

  // Main thread: shows the dialog (modal to `parent` when given) and calls
  // `done` with the chosen path, or nothing when the user cancelled.
  void open(Window* parent, const OpenDialogOptions& options,
            std::function<void(std::optional<std::string>)> done);

  // "open": the page's options → the chosen path as a JSON string, or null.
  void page_call(App& app, Window& window, std::string_view op, const json::Value& args,
                 Responder responder) override;
};

}  // namespace vorn::shell
