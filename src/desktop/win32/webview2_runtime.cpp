#include "desktop/win32/webview2_runtime.h"

#include <objbase.h>
#include <softpub.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <wintrust.h>

#include <cstdio>
#include <vector>

#include "common/log.h"
#include "platform/windows/win_error.h"

namespace velkor::platform::win {

namespace {
using GetVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder, LPWSTR* versionInfo);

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
    DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return L"";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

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

WebView2Loader::~WebView2Loader() {
  if (module_) FreeLibrary(module_);
}

Result<std::unique_ptr<WebView2Loader>> WebView2Loader::load() { return load(moduleFolder() + L"WebView2Loader.dll"); }

Result<std::unique_ptr<WebView2Loader>> WebView2Loader::load(const std::wstring& path) {
  std::unique_ptr<WebView2Loader> loader(new WebView2Loader());
  loader->module_ = LoadLibraryW(path.c_str());
  if (!loader->module_) return {nullptr, lastError("failed to load " + narrow(path))};
  loader->create_ = GetProcAddress(loader->module_, "CreateCoreWebView2EnvironmentWithOptions");
  loader->version_ = GetProcAddress(loader->module_, "GetAvailableCoreWebView2BrowserVersionString");
  if (!loader->create_ || !loader->version_)
    return {nullptr, Error::New(narrow(path) + " lacks the WebView2 entry points")};
  return {std::move(loader), Error()};
}

Result<std::string> WebView2Loader::runtimeVersion() const {
  LPWSTR version = nullptr;
  HRESULT hr = reinterpret_cast<GetVersionFn>(reinterpret_cast<void*>(version_))(nullptr, &version);
  std::string text = version ? narrow(version) : "";
  if (version) CoTaskMemFree(version);
  if (FAILED(hr)) return {"", fromCode(DWORD(hr), "no WebView2 runtime")};
  if (text.empty()) return {"", Error::New("no WebView2 runtime is installed")};
  return {text, Error()};
}

Error ensureRuntime(const WebView2Loader& loader, const RuntimeOffer& offer) {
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
  if (!offer.ask || !offer.ask()) {
    return Error::New("the Microsoft Edge WebView2 Runtime is required and was not installed (" + first.message() +
                      ")");
  }
  if (Error err = offer.install()) {
    return Error::WrapAround("failed to install the Microsoft Edge WebView2 Runtime: ", err);
  }
  if (Error again = usable()) {
    return Error::New("the Microsoft Edge WebView2 Runtime is still missing after the install (" + again.message() +
                      ")");
  }
  return Error();
}

Error downloadFile(const std::wstring& url, const std::wstring& path) {
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = DWORD(-1);
  parts.dwUrlPathLength = DWORD(-1);
  parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return lastError("bad download address");
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  InternetHandle session(WinHttpOpen(L"Velkor VPN", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) {
    // Before Windows 8.1 there is no automatic proxy type.
    session.h = WinHttpOpen(L"Velkor VPN", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!session.h) return lastError("download failed");
  WinHttpSetTimeouts(session.h, 10000, 10000, 30000, 60000);
  InternetHandle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (!connection.h) return lastError("download failed");
  InternetHandle request(WinHttpOpenRequest(connection.h, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request.h) return lastError("download failed");
  if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.h, nullptr))
    return lastError("download failed");
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return lastError("download failed");
  if (status != 200) return Error::New("download failed: HTTP status " + std::to_string(status));

  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return lastError("failed to create " + narrow(path));
  Error err;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD got = 0, wrote = 0;
    if (!WinHttpReadData(request.h, buf.data(), DWORD(buf.size()), &got)) {
      err = lastError("download failed");
      break;
    }
    if (got == 0) break;
    if (!WriteFile(file, buf.data(), got, &wrote, nullptr) || wrote != got) {
      err = lastError("failed to write " + narrow(path));
      break;
    }
  }
  CloseHandle(file);
  if (err) DeleteFileW(path.c_str());
  return err;
}

Error verifyMicrosoftSignature(const std::wstring& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (status != ERROR_SUCCESS) return fromCode(DWORD(status), "the installer's signature does not check out");

  // The signer named in the file's signature.
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &msg, nullptr))
    return lastError("the installer's signature cannot be read");
  std::wstring signer;
  DWORD size = 0;
  if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size) {
    std::vector<BYTE> buf(size);
    if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size)) {
      auto* info = reinterpret_cast<CMSG_SIGNER_INFO*>(buf.data());
      CERT_INFO wanted{};
      wanted.Issuer = info->Issuer;
      wanted.SerialNumber = info->SerialNumber;
      if (PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                           CERT_FIND_SUBJECT_CERT, &wanted, nullptr)) {
        wchar_t name[256] = {};
        CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
        signer = name;
        CertFreeCertificateContext(cert);
      }
    }
  }
  CryptMsgClose(msg);
  CertCloseStore(store, 0);
  if (signer != L"Microsoft Corporation") {
    return Error::New("the installer is signed by \"" + narrow(signer) + "\", not by Microsoft Corporation");
  }
  return Error();
}

RuntimeOffer interactiveOffer(std::wstring bootstrapperUrl, std::function<Error(const std::wstring&)> verify) {
  RuntimeOffer offer;
  offer.ask = [] {
    int answer = MessageBoxW(nullptr,
                             L"Velkor VPN needs the Microsoft Edge WebView2 Runtime to show its window, and it is "
                             L"not installed on this computer.\n\nDownload and install it now?",
                             L"Velkor VPN", MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND);
    return answer == IDYES;
  };
  offer.install = [url = std::move(bootstrapperUrl), verify = std::move(verify)]() -> Error {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) return lastError("no temporary folder");
    std::wstring setup = std::wstring(temp) + L"MicrosoftEdgeWebview2Setup.exe";
    log::line("downloading the WebView2 runtime installer");
    if (Error err = downloadFile(url, setup)) return err;
    if (Error err = verify ? verify(setup) : Error()) {
      DeleteFileW(setup.c_str());
      return err;
    }
    std::wstring command = L"\"" + setup + L"\" /silent /install";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(setup.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      Error err = lastError("failed to start the installer");
      DeleteFileW(setup.c_str());
      return err;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    DeleteFileW(setup.c_str());
    log::linef("the WebView2 runtime installer ended with status %lu", static_cast<unsigned long>(code));
    return Error();
  };
  return offer;
}

}  // namespace velkor::platform::win
