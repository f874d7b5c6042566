/*
 * Loads the WebView2 loader DLL, asks it which browser runtime is installed and, when that is
 * missing or too old, can download and run Microsoft's installer. ensureRuntime drives the
 * sequence: check, ask the user, install, check again. The install made by interactiveOffer
 * downloads into a private folder, opens the file for reading, verifies the signature on that
 * handle, and only then starts the program and waits for it. Handles and the folder belong to
 * scoped objects, so an early return with an error cleans up too, and their order of declaration
 * matters.
 */
#include "desktop/win32/webview2_runtime.h"

#include <objbase.h>
#include <softpub.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <wintrust.h>

#include <cstdio>
#include <vector>

#include "common/log.h"
#include "platform/cipher.h"
#include "platform/windows/owner_only_acl.h"
#include "platform/windows/win_error.h"

namespace velkor::desktop::win32 {

namespace {
using GetVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder, LPWSTR* versionInfo);

// Reads numbers joined by single dots and stops at the first character that fits neither, so
// "120.0.2210.91 beta" gives 120, 0, 2210, 91. A text that does not start with a digit gives an
// empty list, which compareVersions treats as all zeros.
std::vector<unsigned long> versionParts(std::string_view v) {
  std::vector<unsigned long> parts;
  size_t i = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    unsigned long n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') n = n * 10 + unsigned(v[i++] - '0');
    parts.push_back(n);
    if (i < v.size() && v[i] == '.') ++i;
  }
  return parts;
}

std::wstring moduleFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // When the buffer is too small the call fills it and returns its full size, so only a result
    // below the size is a whole path. Otherwise the buffer doubles and the call is repeated.
    DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return L"";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // The last separator is kept, so a caller can append a file name directly.
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// Owns one WinHTTP handle. Locals are destroyed in reverse order, so downloadFile closes the
// request, then the connection, then the session. A returned error is built before these closes
// run and so keeps the code of the call that failed.
struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET v) : h(v) {}
  ~InternetHandle() {
    if (h) WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};
}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  auto pa = versionParts(a), pb = versionParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    unsigned long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The two entry points lie inside this module, so pointers obtained from createEnvironment must
// not be called once the loader is gone.
WebView2Loader::~WebView2Loader() {
  if (module_) FreeLibrary(module_);
}

Result<std::unique_ptr<WebView2Loader>> WebView2Loader::load() { return load(moduleFolder() + L"WebView2Loader.dll"); }

Result<std::unique_ptr<WebView2Loader>> WebView2Loader::load(const std::wstring& path) {
  // Owned from the start: if an entry point is missing below, the return destroys the object and
  // unloads the DLL again.
  std::unique_ptr<WebView2Loader> loader(new WebView2Loader());
  loader->module_ = LoadLibraryW(path.c_str());
  if (!loader->module_) return {nullptr, platform::win::lastError("failed to load " + platform::win::narrow(path))};
  loader->create_ = GetProcAddress(loader->module_, "CreateCoreWebView2EnvironmentWithOptions");
  loader->version_ = GetProcAddress(loader->module_, "GetAvailableCoreWebView2BrowserVersionString");
  if (!loader->create_ || !loader->version_)
    return {nullptr, Error::New(platform::win::narrow(path) + " lacks the WebView2 entry points")};
  return {std::move(loader), Error()};
}

Result<std::string> WebView2Loader::runtimeVersion() const {
  LPWSTR version = nullptr;
  // The null folder asks for the runtime installed on the machine rather than one shipped in a
  // fixed folder.
  HRESULT hr = reinterpret_cast<GetVersionFn>(reinterpret_cast<void*>(version_))(nullptr, &version);
  std::string text = version ? platform::win::narrow(version) : "";
  // The string was allocated for the caller, so it is copied first and then freed here, before
  // either error return can skip it.
  if (version) CoTaskMemFree(version);
  if (FAILED(hr)) return {"", platform::win::fromCode(DWORD(hr), "no WebView2 runtime")};
  if (text.empty()) return {"", Error::New("no WebView2 runtime is installed")};
  return {text, Error()};
}

Error ensureRuntime(const WebView2Loader& loader, const RuntimeOffer& offer) {
  // Run before the offer and again after the install, so both checks apply the same minimum
  // version. Its error text says why the runtime was turned down and goes into the later messages.
  auto usable = [&]() -> Error {
    auto v = loader.runtimeVersion();
    if (!v.ok()) return v.err;
    if (compareVersions(v.value, kMinimumRuntimeVersion) < 0)
      return Error::New("the WebView2 runtime " + v.value + " is older than " + kMinimumRuntimeVersion);
    return Error();
  };
  Error first = usable();
  if (!first) return Error();
  log::linef("WebView2 runtime not usable: %s", first.message().c_str());
  // An offer without an ask function counts as a refusal. One whose ask can return true must have
  // install set as well, since it is called next without a test.
  if (!offer.ask || !offer.ask()) {
    return Error::New("the Microsoft Edge WebView2 Runtime is required and was not installed (" + first.message() +
                      ")");
  }
  Result<unsigned long> status = offer.install();
  if (!status.ok()) {
    return Error::WrapAround("failed to install the Microsoft Edge WebView2 Runtime: ", status.err);
  }
  // The second check decides, not the installer's exit status: a nonzero status with a usable
  // runtime is a success, and a zero status without one is an error that quotes it.
  if (Error again = usable()) {
    return Error::New("the Microsoft Edge WebView2 Runtime is still missing after the install (installer status " +
                      std::to_string(status.value) + "; " + again.message() + ")");
  }
  return Error();
}

Error downloadFile(const std::wstring& url, const std::wstring& path) {
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into `url` itself instead of a copy.
  // These parts are not null-terminated, which is why the strings below are built with explicit
  // lengths.
  parts.dwHostNameLength = DWORD(-1);
  parts.dwUrlPathLength = DWORD(-1);
  parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return platform::win::lastError("bad download address");
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query, such as "?LinkId=2124703", is split off from the path and has to be joined on
  // again, or the server would get a request without it.
  if (parts.lpszExtraInfo) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  InternetHandle session(WinHttpOpen(L"Velkor VPN", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) {
    // Before Windows 8.1 there is no automatic proxy type.
    session.h = WinHttpOpen(L"Velkor VPN", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!session.h) return platform::win::lastError("download failed");
  // In milliseconds: 10 s to resolve the name, 10 s to connect, 30 s to send and 60 s to receive.
  // They limit single steps, not the whole download.
  WinHttpSetTimeouts(session.h, 10000, 10000, 30000, 60000);
  InternetHandle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (!connection.h) return platform::win::lastError("download failed");
  InternetHandle request(WinHttpOpenRequest(connection.h, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request.h) return platform::win::lastError("download failed");
  if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.h, nullptr))
    return platform::win::lastError("download failed");
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return platform::win::lastError("download failed");
  // Checked before the file is created, so the body of an error page is never saved and an
  // existing file at `path` is left as it was.
  if (status != 200) return Error::New("download failed: HTTP status " + std::to_string(status));

  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return platform::win::lastError("failed to create " + platform::win::narrow(path));
  Error err;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD got = 0, wrote = 0;
    if (!WinHttpReadData(request.h, buf.data(), DWORD(buf.size()), &got)) {
      err = platform::win::lastError("download failed");
      break;
    }
    // A successful read of zero bytes marks the end of the body.
    if (got == 0) break;
    if (!WriteFile(file, buf.data(), got, &wrote, nullptr) || wrote != got) {
      err = platform::win::lastError("failed to write " + platform::win::narrow(path));
      break;
    }
  }
  // The file was opened without sharing, so it must be closed before the deletion below can work.
  // After a failed read or write no partial file is meant to stay behind.
  CloseHandle(file);
  if (err) DeleteFileW(path.c_str());
  return err;
}

// Three tests in turn: Windows must trust the signature, with revocation checked for the whole
// chain; the chain must end in a Microsoft root; and the signer's display name must match exactly.
// The first one that fails gives the error.
Error verifyMicrosoftSignature(HANDLE handle, const std::wstring& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  // The bytes checked are the bytes of this handle, which the caller keeps
  // open (others may only read) until the program has run.
  file.hFile = handle;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  // Keeps the result of the check in hWVTStateData, where the signer is looked up below. That
  // state stays allocated until the closing call at the end.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  Error err;
  if (status != ERROR_SUCCESS) {
    err = platform::win::fromCode(DWORD(status), "the installer's signature does not check out");
  } else {
    // The signer and its chain as the check itself found them, not read
    // again from the file.
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    // The first signer, not a countersigner such as a timestamp; certificate 0 in its chain is the
    // signer's own.
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* leaf = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (!signer || !leaf || !signer->pChainContext) {
      err = Error::New("the installer's signature cannot be read");
    } else {
      CERT_CHAIN_POLICY_PARA para{};
      para.cbSize = sizeof para;
      // Microsoft's code signing chains to "Microsoft Root Certificate
      // Authority 2011", which the policy accepts only with this flag.
      para.dwFlags = MICROSOFT_ROOT_CERT_CHAIN_POLICY_CHECK_APPLICATION_ROOT_FLAG;
      CERT_CHAIN_POLICY_STATUS policy{};
      policy.cbSize = sizeof policy;
      wchar_t name[256] = {};
      CertGetNameStringW(leaf->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
      // The call returns true whenever it could carry out the check, and the verdict itself is in
      // policy.dwError, so both are tested. GetLastError matters only when the call itself failed.
      if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_MICROSOFT_ROOT, signer->pChainContext, &para,
                                            &policy) ||
          policy.dwError != 0) {
        err = platform::win::fromCode(policy.dwError ? policy.dwError : GetLastError(),
                                      "the installer's signature does not lead to a Microsoft root");
      } else if (std::wstring(name) != L"Microsoft Corporation") {
        err = Error::New("the installer is signed by \"" + platform::win::narrow(name) +
                         "\", not by Microsoft Corporation");
      }
    }
  }
  // Needed after a failed check as well, with the same structure, to free the state. The provider,
  // signer and certificate pointers above belong to that state and are invalid from here on.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return err;
}

namespace {

// Separate from InternetHandle because CreateFileW reports failure as INVALID_HANDLE_VALUE, not as
// null.
struct FileHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~FileHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// A fresh folder only this user (with SYSTEM and the administrators) may
// enter, under a name nobody could have guessed, removed with its content.
class PrivateFolder {
 public:
  Error create() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    // With too small a buffer the call returns the size it needs, so a value above MAX_PATH means
    // that `temp` holds no path.
    if (n == 0 || n > MAX_PATH) return platform::win::lastError("no temporary folder");
    unsigned char bytes[8];
    if (Error err = platform::secureRandom(bytes, sizeof bytes)) return err;
    wchar_t hex[17];
    // Two digits a byte: 8 bytes make 16 characters, and the 17th place takes the terminator. The
    // count of 3 covers both digits and the terminator that the next round overwrites.
    for (int i = 0; i < 8; ++i) std::swprintf(hex + 2 * i, 3, L"%02x", bytes[i]);
    auto security = platform::win::ownerOnlySecurity();
    if (!security.ok()) return security.err;
    // Only points at the descriptor, so `security` has to live until the folder has been created.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.value.get(), FALSE};
    const std::wstring path = std::wstring(temp, n) + L"velkor-webview2-" + hex;
    // Fails if the name already exists, so a folder made by someone else is never taken over.
    if (!CreateDirectoryW(path.c_str(), &attributes))
      return platform::win::lastError("failed to create " + platform::win::narrow(path));
    // Set only after success: the destructor then removes nothing that this object did not create.
    path_ = path;
    return Error();
  }
  ~PrivateFolder() {
    if (path_.empty()) return;
    // The file goes first because RemoveDirectoryW removes only an empty folder.
    DeleteFileW(file().c_str());
    RemoveDirectoryW(path_.c_str());
  }
  std::wstring file() const { return path_ + L"\\MicrosoftEdgeWebview2Setup.exe"; }

 private:
  std::wstring path_;
};

}  // namespace

// The address and the check are moved into the install function, so the offer may outlive this
// call. Nothing is shown or downloaded until the two functions are called.
RuntimeOffer interactiveOffer(std::wstring bootstrapperUrl, InstallerCheck verify, DWORD waitMs) {
  RuntimeOffer offer;
  offer.ask = [] {
    int answer = MessageBoxW(nullptr,
                             L"Velkor VPN needs the Microsoft Edge WebView2 Runtime to show its window, and it is "
                             L"not installed on this computer.\n\nDownload and install it now?",
                             L"Velkor VPN", MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND);
    // Any other result, including 0 when the box could not be shown, counts as no.
    return answer == IDYES;
  };
  offer.install = [url = std::move(bootstrapperUrl), verify = std::move(verify),
                   waitMs]() -> Result<unsigned long> {
    // Declared before `held` so that it is destroyed after it: the open handle does not share
    // deletion, and the file could not be removed while it is held.
    PrivateFolder folder;
    if (Error err = folder.create()) return {0, err};
    const std::wstring setup = folder.file();
    log::line("downloading the WebView2 runtime installer");
    if (Error err = downloadFile(url, setup)) return {0, err};
    // Held from the check until the installer has ended; others may read it
    // (the system starting it) but not change, rename or delete it.
    FileHandle held;
    held.h = CreateFileW(setup.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (held.h == INVALID_HANDLE_VALUE)
      return {0, platform::win::lastError("failed to open " + platform::win::narrow(setup))};
    if (Error err = verify ? verify(held.h, setup) : Error()) return {0, err};
    // Without /silent: the bootstrapper shows its own progress while it
    // downloads the runtime.
    std::wstring command = L"\"" + setup + L"\" /install";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The full path is given as the program, so no search takes place, and the quotes keep a path
    // with spaces together as one argument. The command line is passed as a writable buffer
    // because CreateProcessW may change it.
    if (!CreateProcessW(setup.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      return {0, platform::win::lastError("failed to start the installer")};
    }
    CloseHandle(pi.hThread);
    DWORD code = 0;
    // A failed wait is handled like a timeout.
    if (WaitForSingleObject(pi.hProcess, waitMs) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, ERROR_TIMEOUT);
      // Termination is only requested by the call above, and a running program's file cannot be
      // deleted, so the process gets up to 5 s to be gone before the folder is removed.
      WaitForSingleObject(pi.hProcess, 5000);
      CloseHandle(pi.hProcess);
      return {0, Error::New("the installer did not finish within " + std::to_string(waitMs / 1000) +
                            " s and was stopped")};
    }
    // Read only after the process has ended; before that it would be STILL_ACTIVE. Any exit code
    // is returned as a success here, and ensureRuntime judges the outcome.
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    log::linef("the WebView2 runtime installer ended with status %lu", static_cast<unsigned long>(code));
    return {code, Error()};
  };
  return offer;
}

}  // namespace velkor::desktop::win32
