#pragma once
// Work on a thread nobody waits for, such as a host-name lookup that the
// system resolver cannot be stopped from. On Windows this is never a
// std::thread that is detached: with MinGW's thread library, a thread that
// ends before its detach() leaves its record to be handed to a later thread
// half reset, which then runs nothing or crashes on a null argument.
#include <functional>

namespace velkor::platform {

// False when no thread could be had; `work` has not run then.
bool runDetached(std::function<void()> work);

}  // namespace velkor::platform
