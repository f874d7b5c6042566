#pragma once
// Single-instance lock: a lock file in the per-user runtime folder that is held
// for the life of the process. A file left by a process that ended without
// releasing it never blocks the next start.
#include <memory>
#include <string>

#include "common/error.h"

namespace velkor::platform {

inline constexpr const char* kInstanceLockName = "velkor-app-instance";

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // Closes and deletes the lock file; failures are logged, nothing more.
  virtual void release() = 0;
};

struct LockAttempt {
  // Set when this process now holds the lock.
  std::unique_ptr<InstanceLock> lock;
  // True when another process holds it (not an error: the caller ends quietly).
  bool heldElsewhere = false;
  // The lock file could not be created or locked.
  Error err;
};

// Takes the lock "<folder>/<name>.lock"; a file owned by another user is an
// error, never shared.
LockAttempt acquireInstanceLock(const std::string& folder, const std::string& name = kInstanceLockName);

// This user's lock: in the user's own runtime folder when there is one, else
// in the shared temporary folder under a name that holds the user id.
LockAttempt acquireUserInstanceLock();

}  // namespace velkor::platform
