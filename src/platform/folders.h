#pragma once
// Well-known folders, from the environment where it names them. On Windows:
// ProgramData (else "C:\ProgramData"), AppData, the user's temporary path.
#include <string>

namespace velkor::platform {

struct Folders {
  // Machine-wide program data base (`ProgramData` when set and not empty,
  // else the build-time machine-wide default).
  static std::string programDataBase();
  // The user's roaming configuration folder (`AppData` when set, else
  // $XDG_CONFIG_HOME, else ~/.config). Empty when none is known.
  static std::string userConfigBase();
  // The per-user runtime folder ($XDG_RUNTIME_DIR, else $TMPDIR, else /tmp).
  static std::string userRuntimeDir();
};

}  // namespace velkor::platform
