// A minimal Windows service for the service manager tests. It reports
// RUNNING and waits for STOP. Given a number of milliseconds on its command
// line, it first stays in START_PENDING that long, so a start can be seen
// half-way.
#include <windows.h>

#include <cwchar>

namespace {

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;
DWORD g_startDelayMs = 0;

void report(DWORD state, DWORD waitHintMs = 0) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  s.dwWaitHint = waitHintMs;
  SetServiceStatus(g_status, &s);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    SetEvent(g_stop);
    return NO_ERROR;
  }
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, wchar_t** argv) {
  g_status = RegisterServiceCtrlHandlerExW(argv[0], control, nullptr);
  if (!g_status) return;
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_startDelayMs) {
    report(SERVICE_START_PENDING, g_startDelayMs + 5000);
    Sleep(g_startDelayMs);
  }
  report(SERVICE_RUNNING);
  WaitForSingleObject(g_stop, INFINITE);
  report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1) g_startDelayMs = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
  wchar_t name[] = L"";  // ignored for a service in a process of its own
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
