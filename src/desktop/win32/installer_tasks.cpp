/*
 * Turns a lone command-line switch into one errand and an exit status, before the client starts up
 * normally. One switch deletes the profile folder; the other sets up COM on this thread and walks,
 * interface by interface, from the desktop's window to an object that launches the program. The
 * result is 0 when done, 1 on failure, and empty when the arguments name no errand.
 */
#include "desktop/win32/installer_tasks.h"

#include <windows.h>
// after windows.h
#include <exdisp.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shobjidl.h>

#include <string_view>

#include "common/log.h"
#include "platform/windows/remove_tree.h"
#include "platform/windows/win_error.h"

namespace velkor::desktop::win32 {

namespace {

// Owns one COM reference and releases it at scope end, so every early return below cleans up.
// out() does not release what is already held: fill each one only once.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// The desktop's own Explorer window runs as the signed-in user; asking its
// shell to start the program makes the program that user's, whatever the
// rights of this process. The documented route: ShellWindows → the desktop's
// browser → its view → IShellDispatch2::ShellExecute.
HRESULT startThroughDesktopShell(const std::wstring& executable) {
  ComPtr<IShellWindows> windows;
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(windows.out()));
  if (FAILED(hr)) return hr;
  VARIANT empty;
  VariantInit(&empty);
  long hwnd = 0;
  ComPtr<IDispatch> desktop;
  hr = windows->FindWindowSW(&empty, &empty, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.out());
  // S_FALSE means no desktop window was found, yet FAILED() lets it pass; it becomes E_FAIL here
  // so that the null `desktop` is not used.
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  ComPtr<IServiceProvider> services;
  if (FAILED(hr = desktop->QueryInterface(IID_PPV_ARGS(services.out())))) return hr;
  ComPtr<IShellBrowser> browser;
  if (FAILED(hr = services->QueryService(SID_STopLevelBrowser, IID_PPV_ARGS(browser.out())))) return hr;
  ComPtr<IShellView> view;
  if (FAILED(hr = browser->QueryActiveShellView(view.out()))) return hr;
  ComPtr<IDispatch> background;
  if (FAILED(hr = view->GetItemObject(SVGIO_BACKGROUND, IID_PPV_ARGS(background.out())))) return hr;
  ComPtr<IShellFolderViewDual> folderView;
  if (FAILED(hr = background->QueryInterface(IID_PPV_ARGS(folderView.out())))) return hr;
  ComPtr<IDispatch> application;
  if (FAILED(hr = folderView->get_Application(application.out()))) return hr;
  ComPtr<IShellDispatch2> shell;
  if (FAILED(hr = application->QueryInterface(IID_PPV_ARGS(shell.out())))) return hr;
  BSTR file = SysAllocString(executable.c_str());
  if (!file) return E_OUTOFMEMORY;
  hr = shell->ShellExecute(file, empty, empty, empty, empty);
  SysFreeString(file);
  return hr;
}

}  // namespace

std::optional<int> runInstallerTask(int argc, wchar_t** argv, const std::wstring& profileFolder,
                                    const std::wstring& executable) {
  // Exactly one argument after the program name: "--start-as-user x" gives argc 3 and is no
  // errand.
  if (argc != 2) return std::nullopt;
  const std::wstring_view task = argv[1];
  if (task == L"--remove-user-data") {
    if (Error err = platform::win::removeTreeNoFollow(profileFolder)) {
      log::linef("could not remove the web view's data: %s", err.message().c_str());
      return 1;
    }
    return 0;
  }
  if (task == L"--start-as-user") {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    // The interface pointers are locals of this call, so they are released before CoUninitialize.
    const HRESULT hr = startThroughDesktopShell(executable);
    CoUninitialize();
    if (FAILED(hr) || hr == S_FALSE) {
      log::linef("could not start the client through the desktop's shell: %s",
                 platform::win::systemMessage(hr).c_str());
      return 1;
    }
    return 0;
  }
  return std::nullopt;
}

}  // namespace velkor::desktop::win32
