#pragma once
// The window shell as the back end sees it: the window operations, named
// events in both directions, the open-file dialog and opening a URL. Every
// operation may be called from any thread.
#include <functional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace velkor::platform {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct FileDialogOptions {
  std::string title;
  std::string filterName;      // "Text Files (*.txt)"
  std::string filterPattern;   // "*.txt"
};

// Result of the open-file dialog: an empty path means cancelled.
using FileDialogResult = Result<std::string>;

using EventHandler = std::function<void(const json::Json& data)>;  // data: a JSON array

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  virtual void setSize(Size s) = 0;
  virtual void setMinSize(Size s) = 0;
  virtual void setMaxSize(Size s) = 0;  // 0 × 0: no maximum
  // Shows a hidden window, restores a minimised one and brings it to the
  // front with the keyboard focus.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimise() = 0;
  // Ends the shell's run: the window closes and the shutdown hook runs.
  virtual void quit() = 0;

  // To the page: `data` is a JSON array.
  virtual void emit(const std::string& name, const json::Json& data) = 0;
  // From the page.
  virtual void on(const std::string& name, EventHandler handler) = 0;

  virtual FileDialogResult openFileDialog(const FileDialogOptions& options) = 0;
  // Opens `url` with the desktop's default handler.
  virtual Error openUrl(const std::string& url) = 0;
};

// The window as the product opens it.
inline constexpr const char* kWindowTitle = "Velkor VPN";
inline constexpr Size kWindowSize{1000, 600};

}  // namespace velkor::platform
