#include "platform/detached_work.h"

#include <system_error>
#include <thread>

namespace velkor::platform {

bool runDetached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace velkor::platform
