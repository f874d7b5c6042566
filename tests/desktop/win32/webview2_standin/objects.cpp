#include "objects.h"

#include <cwctype>

namespace velkor::standin {

namespace {
bool sameName(const std::wstring& a, LPCWSTR b) { return b && _wcsicmp(a.c_str(), b) == 0; }

template <class T>
HRESULT out(T* dst, T value) {
  if (!dst) return E_POINTER;
  *dst = value;
  return S_OK;
}

HRESULT outString(LPWSTR* dst, const std::wstring& s) {
  if (!dst) return E_POINTER;
  *dst = coString(s);
  return *dst ? S_OK : E_OUTOFMEMORY;
}

template <class I>
HRESULT outCom(I** dst, I* p) {
  if (!dst) return E_POINTER;
  *dst = p;
  if (p) p->AddRef();
  return S_OK;
}

std::wstring trim(const std::wstring& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::iswspace(s[a])) ++a;
  while (b > a && std::iswspace(s[b - 1])) --b;
  return s.substr(a, b - a);
}
}  // namespace

HeaderList parseHeaderLines(const std::wstring& text) {
  HeaderList list;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(L'\n', at);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = text.substr(at, end - at);
    const size_t colon = line.find(L':');
    if (colon != std::wstring::npos && colon > 0) list.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    at = end + 1;
  }
  return list;
}

HRESULT HeaderIterator::GetCurrentHeader(LPWSTR* name, LPWSTR* value) {
  if (!name || !value) return E_POINTER;
  if (at_ >= list_.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  *name = coString(list_[at_].first);
  *value = coString(list_[at_].second);
  return S_OK;
}
HRESULT HeaderIterator::get_HasCurrentHeader(BOOL* has) { return out<BOOL>(has, at_ < list_.size()); }
HRESULT HeaderIterator::MoveNext(BOOL* has) {
  if (at_ < list_.size()) ++at_;
  return out<BOOL>(has, at_ < list_.size());
}

HRESULT HeaderStore::get(LPCWSTR name, LPWSTR* value) const {
  if (!value) return E_POINTER;
  for (auto& [n, v] : list)
    if (sameName(n, name)) return outString(value, v);
  *value = nullptr;
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}
HRESULT HeaderStore::contains(LPCWSTR name, BOOL* c) const {
  if (!c) return E_POINTER;
  *c = FALSE;
  for (auto& h : list)
    if (sameName(h.first, name)) *c = TRUE;
  return S_OK;
}
HRESULT HeaderStore::matching(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** it) const {
  if (!it) return E_POINTER;
  HeaderList some;
  for (auto& h : list)
    if (sameName(h.first, name)) some.push_back(h);
  *it = new HeaderIterator(std::move(some));
  return S_OK;
}
HRESULT HeaderStore::all(ICoreWebView2HttpHeadersCollectionIterator** it) const {
  if (!it) return E_POINTER;
  *it = new HeaderIterator(list);
  return S_OK;
}
void HeaderStore::set(LPCWSTR name, LPCWSTR value) {
  remove(name);
  if (name && value) list.emplace_back(name, value);
}
void HeaderStore::remove(LPCWSTR name) {
  HeaderList keep;
  for (auto& h : list)
    if (!sameName(h.first, name)) keep.push_back(h);
  list = std::move(keep);
}

HRESULT WebResourceRequest::get_Uri(LPWSTR* v) { return outString(v, uri); }
HRESULT WebResourceRequest::put_Uri(LPCWSTR v) {
  if (!v) return E_INVALIDARG;
  uri = v;
  return S_OK;
}
HRESULT WebResourceRequest::get_Method(LPWSTR* v) { return outString(v, method); }
HRESULT WebResourceRequest::put_Method(LPCWSTR v) {
  if (!v) return E_INVALIDARG;
  method = v;
  return S_OK;
}
HRESULT WebResourceRequest::get_Content(IStream** v) { return outCom(v, content.get()); }
HRESULT WebResourceRequest::put_Content(IStream* v) {
  content = v;
  return S_OK;
}
HRESULT WebResourceRequest::get_Headers(ICoreWebView2HttpRequestHeaders** v) {
  return outCom<ICoreWebView2HttpRequestHeaders>(v, headers.get());
}

HRESULT WebResourceResponse::get_Content(IStream** v) { return outCom(v, content.get()); }
HRESULT WebResourceResponse::put_Content(IStream* v) {
  content = v;
  return S_OK;
}
HRESULT WebResourceResponse::get_Headers(ICoreWebView2HttpResponseHeaders** v) {
  return outCom<ICoreWebView2HttpResponseHeaders>(v, headers.get());
}
HRESULT WebResourceResponse::get_StatusCode(int* v) { return out(v, status); }
HRESULT WebResourceResponse::put_StatusCode(int v) {
  status = v;
  return S_OK;
}
HRESULT WebResourceResponse::get_ReasonPhrase(LPWSTR* v) { return outString(v, reason); }
HRESULT WebResourceResponse::put_ReasonPhrase(LPCWSTR v) {
  reason = v ? v : L"";
  return S_OK;
}

std::string readStream(IStream* s) {
  std::string all;
  if (!s) return all;
  char buf[16384];
  for (;;) {
    ULONG got = 0;
    const HRESULT hr = s->Read(buf, sizeof buf, &got);
    all.append(buf, got);
    if (FAILED(hr) || got == 0) break;
  }
  return all;
}

HRESULT NavigationStartingArgs::get_Uri(LPWSTR* v) { return outString(v, uri); }
HRESULT NavigationStartingArgs::get_IsUserInitiated(BOOL* v) { return out(v, userInitiated); }
HRESULT NavigationStartingArgs::get_IsRedirected(BOOL* v) { return out(v, redirected); }
HRESULT NavigationStartingArgs::get_Cancel(BOOL* v) { return out(v, cancel); }
HRESULT NavigationStartingArgs::put_Cancel(BOOL v) {
  cancel = v;
  return S_OK;
}
HRESULT NavigationStartingArgs::get_NavigationId(UINT64* v) { return out(v, id); }

HRESULT NavigationCompletedArgs::get_IsSuccess(BOOL* v) { return out(v, success); }
HRESULT NavigationCompletedArgs::get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* v) { return out(v, status); }
HRESULT NavigationCompletedArgs::get_NavigationId(UINT64* v) { return out(v, id); }

HRESULT NewWindowRequestedArgs::get_Uri(LPWSTR* v) { return outString(v, uri); }
HRESULT NewWindowRequestedArgs::put_NewWindow(ICoreWebView2* v) {
  newWindow = v;
  return S_OK;
}
HRESULT NewWindowRequestedArgs::get_NewWindow(ICoreWebView2** v) { return outCom(v, newWindow.get()); }
HRESULT NewWindowRequestedArgs::put_Handled(BOOL v) {
  handled = v;
  return S_OK;
}
HRESULT NewWindowRequestedArgs::get_Handled(BOOL* v) { return out(v, handled); }
HRESULT NewWindowRequestedArgs::get_IsUserInitiated(BOOL* v) { return out<BOOL>(v, FALSE); }

HRESULT WebMessageArgs::get_Source(LPWSTR* v) { return outString(v, source); }
HRESULT WebMessageArgs::get_WebMessageAsJson(LPWSTR* v) { return outString(v, json); }
HRESULT WebMessageArgs::TryGetWebMessageAsString(LPWSTR* v) {
  if (!v) return E_POINTER;
  if (!isString) {
    *v = nullptr;
    return E_INVALIDARG;
  }
  return outString(v, text);
}

HRESULT WebResourceRequestedArgs::get_Request(ICoreWebView2WebResourceRequest** v) {
  return outCom<ICoreWebView2WebResourceRequest>(v, request.get());
}
HRESULT WebResourceRequestedArgs::get_Response(ICoreWebView2WebResourceResponse** v) {
  return outCom(v, response.get());
}
HRESULT WebResourceRequestedArgs::put_Response(ICoreWebView2WebResourceResponse* v) {
  response = v;
  return S_OK;
}
HRESULT WebResourceRequestedArgs::get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* v) { return out(v, context); }

HRESULT ProcessFailedArgs::get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* v) { return out(v, kind); }
HRESULT ProcessFailedArgs::get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* v) { return out(v, reason); }
HRESULT ProcessFailedArgs::get_ExitCode(int* v) { return out(v, exitCode); }
HRESULT ProcessFailedArgs::get_ProcessDescription(LPWSTR* v) { return outString(v, description); }

HRESULT ScriptDialogArgs::get_Uri(LPWSTR* v) { return outString(v, uri); }
HRESULT ScriptDialogArgs::get_Kind(COREWEBVIEW2_SCRIPT_DIALOG_KIND* v) { return out(v, kind); }
HRESULT ScriptDialogArgs::get_Message(LPWSTR* v) { return outString(v, message); }
HRESULT ScriptDialogArgs::Accept() {
  accepted = true;
  return S_OK;
}
HRESULT ScriptDialogArgs::get_DefaultText(LPWSTR* v) { return outString(v, defaultText); }
HRESULT ScriptDialogArgs::get_ResultText(LPWSTR* v) { return outString(v, resultText); }
HRESULT ScriptDialogArgs::put_ResultText(LPCWSTR v) {
  resultText = v ? v : L"";
  return S_OK;
}

HRESULT ContentLoadingArgs::get_IsErrorPage(BOOL* v) { return out(v, errorPage); }
HRESULT ContentLoadingArgs::get_NavigationId(UINT64* v) { return out(v, id); }
HRESULT SourceChangedArgs::get_IsNewDocument(BOOL* v) { return out(v, newDocument); }
HRESULT DOMContentLoadedArgs::get_NavigationId(UINT64* v) { return out(v, id); }

HRESULT PermissionRequestedArgs::get_Uri(LPWSTR* v) { return outString(v, uri); }
HRESULT PermissionRequestedArgs::get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* v) { return out(v, kind); }
HRESULT PermissionRequestedArgs::get_IsUserInitiated(BOOL* v) { return out<BOOL>(v, TRUE); }
HRESULT PermissionRequestedArgs::get_State(COREWEBVIEW2_PERMISSION_STATE* v) { return out(v, state); }
HRESULT PermissionRequestedArgs::put_State(COREWEBVIEW2_PERMISSION_STATE v) {
  state = v;
  return S_OK;
}

HRESULT DownloadStartingArgs::get_Cancel(BOOL* v) { return out(v, cancel); }
HRESULT DownloadStartingArgs::put_Cancel(BOOL v) {
  cancel = v;
  return S_OK;
}
HRESULT DownloadStartingArgs::get_ResultFilePath(LPWSTR* v) { return outString(v, path); }
HRESULT DownloadStartingArgs::put_ResultFilePath(LPCWSTR v) {
  if (!v) return E_INVALIDARG;
  path = v;
  return S_OK;
}
HRESULT DownloadStartingArgs::get_Handled(BOOL* v) { return out(v, handled); }
HRESULT DownloadStartingArgs::put_Handled(BOOL v) {
  handled = v;
  return S_OK;
}

}  // namespace velkor::standin
