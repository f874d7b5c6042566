#pragma once
// The access list of the files the client writes for itself: the user who
// runs it, SYSTEM (the core service reads the application data) and the
// Administrators group, nobody else, and nothing inherited from the folder.
#include <memory>

#include "common/error.h"

namespace velkor::platform::win {

struct LocalFreeDeleter {
  void operator()(void* p) const;
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

Result<SecurityDescriptor> ownerOnlySecurity();
// The SDDL text it is made from (the current user's SID filled in).
Result<std::string> ownerOnlySddl();

}  // namespace velkor::platform::win
