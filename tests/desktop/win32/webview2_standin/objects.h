#pragma once
// The stand-in's small objects: header collections, web resource requests
// and responses, and the event arguments.
#include <memory>
#include <string>
#include <vector>

#include "com_support.h"

namespace velkor::standin {

using HeaderList = std::vector<std::pair<std::wstring, std::wstring>>;

// "Name: value" lines (CRLF or LF) as CreateWebResourceResponse takes them.
HeaderList parseHeaderLines(const std::wstring& text);

class HeaderIterator final
    : public ComObject<NotImplICoreWebView2HttpHeadersCollectionIterator, ICoreWebView2HttpHeadersCollectionIterator> {
 public:
  explicit HeaderIterator(HeaderList list) : list_(std::move(list)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override;
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override;

 private:
  HeaderList list_;
  size_t at_ = 0;
};

// Shared by the request and response header interfaces.
class HeaderStore {
 public:
  HeaderList list;
  HRESULT get(LPCWSTR name, LPWSTR* value) const;
  HRESULT contains(LPCWSTR name, BOOL* out) const;
  HRESULT matching(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) const;
  HRESULT all(ICoreWebView2HttpHeadersCollectionIterator** out) const;
  void set(LPCWSTR name, LPCWSTR value);
  void remove(LPCWSTR name);
};

class RequestHeaders final : public ComObject<NotImplICoreWebView2HttpRequestHeaders, ICoreWebView2HttpRequestHeaders> {
 public:
  HeaderStore store;
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR n, LPWSTR* v) override { return store.get(n, v); }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR n, ICoreWebView2HttpHeadersCollectionIterator** it) override {
    return store.matching(n, it);
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR n, BOOL* c) override { return store.contains(n, c); }
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR n, LPCWSTR v) override {
    store.set(n, v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR n) override {
    store.remove(n);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** it) override {
    return store.all(it);
  }
};

class ResponseHeaders final
    : public ComObject<NotImplICoreWebView2HttpResponseHeaders, ICoreWebView2HttpResponseHeaders> {
 public:
  HeaderStore store;
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR n, LPCWSTR v) override {
    if (!n || !v) return E_INVALIDARG;
    store.list.emplace_back(n, v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR n, BOOL* c) override { return store.contains(n, c); }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR n, LPWSTR* v) override { return store.get(n, v); }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR n, ICoreWebView2HttpHeadersCollectionIterator** it) override {
    return store.matching(n, it);
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** it) override {
    return store.all(it);
  }
};

class WebResourceRequest final
    : public ComObject<NotImplICoreWebView2WebResourceRequest, ICoreWebView2WebResourceRequest> {
 public:
  std::wstring uri, method;
  ComPtr<RequestHeaders> headers = ComPtr<RequestHeaders>::adopt(new RequestHeaders());
  ComPtr<IStream> content;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR v) override;
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR v) override;
  HRESULT STDMETHODCALLTYPE get_Content(IStream** v) override;
  HRESULT STDMETHODCALLTYPE put_Content(IStream* v) override;
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** v) override;
};

class WebResourceResponse final
    : public ComObject<NotImplICoreWebView2WebResourceResponse, ICoreWebView2WebResourceResponse> {
 public:
  int status = 200;
  std::wstring reason;
  ComPtr<ResponseHeaders> headers = ComPtr<ResponseHeaders>::adopt(new ResponseHeaders());
  ComPtr<IStream> content;
  HRESULT STDMETHODCALLTYPE get_Content(IStream** v) override;
  HRESULT STDMETHODCALLTYPE put_Content(IStream* v) override;
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** v) override;
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* v) override;
  HRESULT STDMETHODCALLTYPE put_StatusCode(int v) override;
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR v) override;
};

// The rest of the stream from its current position.
std::string readStream(IStream* s);

class NavigationStartingArgs final
    : public ComObject<NotImplICoreWebView2NavigationStartingEventArgs, ICoreWebView2NavigationStartingEventArgs> {
 public:
  std::wstring uri;
  UINT64 id = 0;
  BOOL cancel = FALSE, userInitiated = FALSE, redirected = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override;
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override;
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override;
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override;
};

class NavigationCompletedArgs final
    : public ComObject<NotImplICoreWebView2NavigationCompletedEventArgs, ICoreWebView2NavigationCompletedEventArgs> {
 public:
  BOOL success = TRUE;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  UINT64 id = 0;
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* v) override;
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* v) override;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override;
};

class NewWindowRequestedArgs final
    : public ComObject<NotImplICoreWebView2NewWindowRequestedEventArgs, ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  std::wstring uri;
  BOOL handled = FALSE;
  ComPtr<ICoreWebView2> newWindow;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* v) override;
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** v) override;
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override;
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override;
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override;
};

class WebMessageArgs final
    : public ComObject<NotImplICoreWebView2WebMessageReceivedEventArgs, ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  std::wstring source, json, text;
  bool isString = false;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override;
};

class WebResourceRequestedArgs final
    : public ComObject<NotImplICoreWebView2WebResourceRequestedEventArgs,
                       ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ComPtr<WebResourceRequest> request;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** v) override;
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** v) override;
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* v) override;
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* v) override;
};

class ProcessFailedArgs final
    : public ComObject<NotImplICoreWebView2ProcessFailedEventArgs2, ICoreWebView2ProcessFailedEventArgs2,
                       ICoreWebView2ProcessFailedEventArgs> {
 public:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  COREWEBVIEW2_PROCESS_FAILED_REASON reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
  int exitCode = 0;
  std::wstring description;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* v) override;
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* v) override;
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* v) override;
  HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* v) override;
};

class ScriptDialogArgs final
    : public ComObject<NotImplICoreWebView2ScriptDialogOpeningEventArgs, ICoreWebView2ScriptDialogOpeningEventArgs> {
 public:
  std::wstring uri, message, defaultText, resultText;
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
  bool accepted = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_SCRIPT_DIALOG_KIND* v) override;
  HRESULT STDMETHODCALLTYPE get_Message(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE Accept() override;
  HRESULT STDMETHODCALLTYPE get_DefaultText(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE get_ResultText(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE put_ResultText(LPCWSTR v) override;
};

class ContentLoadingArgs final
    : public ComObject<NotImplICoreWebView2ContentLoadingEventArgs, ICoreWebView2ContentLoadingEventArgs> {
 public:
  BOOL errorPage = FALSE;
  UINT64 id = 0;
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* v) override;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override;
};

class SourceChangedArgs final
    : public ComObject<NotImplICoreWebView2SourceChangedEventArgs, ICoreWebView2SourceChangedEventArgs> {
 public:
  BOOL newDocument = TRUE;
  HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* v) override;
};

class DOMContentLoadedArgs final
    : public ComObject<NotImplICoreWebView2DOMContentLoadedEventArgs, ICoreWebView2DOMContentLoadedEventArgs> {
 public:
  UINT64 id = 0;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override;
};

class PermissionRequestedArgs final
    : public ComObject<NotImplICoreWebView2PermissionRequestedEventArgs, ICoreWebView2PermissionRequestedEventArgs> {
 public:
  std::wstring uri;
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* v) override;
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override;
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* v) override;
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE v) override;
};

class DownloadStartingArgs final
    : public ComObject<NotImplICoreWebView2DownloadStartingEventArgs, ICoreWebView2DownloadStartingEventArgs> {
 public:
  BOOL cancel = FALSE, handled = FALSE;
  std::wstring path;
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override;
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override;
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* v) override;
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR v) override;
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override;
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override;
};

}  // namespace velkor::standin
