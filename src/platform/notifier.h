#pragma once
// Desktop notifications: a short message the user sees even with the window
// hidden. May be called from any thread.
#include <memory>
#include <string>

#include "common/error.h"

namespace velkor::platform {

struct Notification {
  std::string title;
  std::string body;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // An error when no notification service took it; the caller only logs it.
  virtual Error notify(const Notification& n) = 0;
};

}  // namespace velkor::platform
