#pragma once
// Starting the client with the user's session, hidden in the tray: an XDG
// autostart entry on Linux, a value under the user's Run key on Windows.
#include <memory>

#include "common/error.h"

namespace velkor::platform {

// The command-line argument that starts the client without showing its
// window; the tray's "Show Window" shows it.
inline constexpr const char* kStartHiddenArgument = "--start-hidden";

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the system will start the client at the next sign-in: what is
  // really there, which the user or another program may have changed.
  virtual Result<bool> isEnabled() = 0;
  virtual Error enable() = 0;
  // Removing what is not there is no error.
  virtual Error disable() = 0;
  // At each start: an entry of ours that differs from what enable() would
  // write now (an older package's) is written again; nothing else changes.
  virtual Error refresh() { return Error(); }
};

// This system's entry for the installed client.
std::unique_ptr<Autostart> makeAutostart();

}  // namespace velkor::platform
