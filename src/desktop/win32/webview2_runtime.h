#pragma once
// The WebView2 loader beside the executable and the check for the browser
// runtime it needs, with the offer to install the runtime when it is missing.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor::desktop::win32 {

inline constexpr const char* kMinimumRuntimeVersion = "94.0.992.31";
// The official evergreen bootstrapper: a small installer that fetches the runtime.
inline constexpr const wchar_t* kBootstrapperUrl = L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// Compares the dotted numbers at the start of two version texts ("120.0.2210.91
// beta"): <0, 0 or >0. Missing parts count as 0.
int compareVersions(std::string_view a, std::string_view b);

class WebView2Loader {
 public:
  ~WebView2Loader();
  WebView2Loader(const WebView2Loader&) = delete;
  WebView2Loader& operator=(const WebView2Loader&) = delete;

  // WebView2Loader.dll from the executable's own folder (never the search
  // path), with both entry points the shell uses.
  static Result<std::unique_ptr<WebView2Loader>> load();
  static Result<std::unique_ptr<WebView2Loader>> load(const std::wstring& path);

  // The installed runtime's version; an error when there is none.
  Result<std::string> runtimeVersion() const;
  // CreateCoreWebView2EnvironmentWithOptions, as the SDK declares it.
  FARPROC createEnvironment() const { return create_; }

 private:
  WebView2Loader() = default;
  HMODULE module_ = nullptr;
  FARPROC create_ = nullptr;
  FARPROC version_ = nullptr;
};

struct RuntimeOffer {
  // Asks the user whether to install the runtime now.
  std::function<bool()> ask;
  // Fetches and runs the installer; returns its exit status once it has ended.
  std::function<Result<unsigned long>()> install;
};

// Before a downloaded installer runs: its Authenticode signature, read from
// the open `file` (`path` names it), must check out to a trusted root, chain
// to a Microsoft root and name Microsoft as the signer.
Error verifyMicrosoftSignature(HANDLE file, const std::wstring& path);
using InstallerCheck = std::function<Error(HANDLE file, const std::wstring& path)>;

// How long the installer may run before the client stops waiting for it and
// ends it: the runtime is a download of about 150 MB.
inline constexpr DWORD kInstallerWaitMs = 20 * 60 * 1000;

// A message box on the desktop (no owner window yet), and the bootstrapper
// over WinHTTP into a fresh folder of the user's own in the temporary folder,
// checked with `verify` on a handle that stays open (others may only read)
// until the installer has ended, run with its own progress window and waited
// for at most `waitMs`.
RuntimeOffer interactiveOffer(std::wstring bootstrapperUrl = kBootstrapperUrl,
                              InstallerCheck verify = verifyMicrosoftSignature, DWORD waitMs = kInstallerWaitMs);

// Checks the runtime; when it is missing or too old, offers the install and
// checks again. An error when the runtime is still unusable.
Error ensureRuntime(const WebView2Loader& loader, const RuntimeOffer& offer);

// GET `url` over WinHTTP (redirects followed, never from https to http) into
// the file `path`; an error unless the status was 200.
Error downloadFile(const std::wstring& url, const std::wstring& path);

}  // namespace velkor::desktop::win32
