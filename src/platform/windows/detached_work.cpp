#include "platform/detached_work.h"

#include <windows.h>

#include <memory>

namespace velkor::platform {

// The process's default thread pool, which grows for callbacks that block.
bool runDetached(std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  auto callback = [](PTP_CALLBACK_INSTANCE instance, PVOID context) {
    std::unique_ptr<std::function<void()>> w(static_cast<std::function<void()>*>(context));
    // It may block for long: the pool is told, so it does not wait for it.
    CallbackMayRunLong(instance);
    (*w)();
  };
  if (!TrySubmitThreadpoolCallback(callback, owned.get(), nullptr)) return false;
  (void)owned.release();
  return true;
}

}  // namespace velkor::platform
