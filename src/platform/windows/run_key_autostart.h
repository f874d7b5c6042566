#pragma once
// "Start with the system" on Windows: a value under the user's Run key
// naming the executable, quoted, with the start-hidden argument.
#include <memory>
#include <string>

#include "platform/autostart.h"

namespace velkor::platform {

class RunKeyAutostart : public Autostart {
 public:
  // `keyPath` under HKEY_CURRENT_USER; the product uses the Run key itself.
  RunKeyAutostart(std::wstring valueName, std::wstring exePath,
                  std::wstring keyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run");

  Result<bool> isEnabled() override;
  Error enable() override;
  Error disable() override;
  Error refresh() override;

  // The command the value holds: "<exe>" --start-hidden.
  std::wstring command() const;

 private:
  std::wstring valueName_;
  std::wstring exePath_;
  std::wstring keyPath_;
};

// The path of the running executable (the installed client when it runs).
std::wstring currentExecutablePath();

}  // namespace velkor::platform
