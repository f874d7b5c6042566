// Takes the single-instance lock in <folder> as the client's entry does.
// Exit status: 0 when another instance holds it, 1 when it cannot be taken;
// a holder waits until the named event <event> is set, releases the lock and
// exits with 10.
#include <windows.h>

#include <cstdio>

#include "platform/instance_lock.h"
#include "platform/windows/win_error.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  using namespace velkor;
  auto attempt = platform::acquireInstanceLock(platform::win::narrow(argv[1]));
  if (attempt.heldElsewhere) return 0;
  if (!attempt.lock) {
    std::fprintf(stderr, "failed to check for single instance: %s\n", attempt.err.message().c_str());
    return 1;
  }
  HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
  if (!stop) return 3;
  WaitForSingleObject(stop, INFINITE);
  CloseHandle(stop);
  attempt.lock->release();
  return 10;
}
