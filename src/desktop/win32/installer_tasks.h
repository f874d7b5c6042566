#pragma once
// Work the installer and uninstaller hand to the client's own executable: they
// run elevated and, with no plug-in, cannot do it safely themselves.
#include <optional>
#include <string>

namespace velkor::desktop::win32 {

// "--remove-user-data": removes `profileFolder` (the web view's folder of the
// user running it) without following links planted inside.
// "--start-as-user": starts `executable` through the desktop's shell, so it
// runs as the signed-in user with that user's own rights, not the
// installer's. Returns the exit status when argv asks for one of them,
// nothing otherwise.
std::optional<int> runInstallerTask(int argc, wchar_t** argv, const std::wstring& profileFolder,
                                    const std::wstring& executable);

}  // namespace velkor::desktop::win32
