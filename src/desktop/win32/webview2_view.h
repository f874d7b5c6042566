#pragma once
// The browser view on Windows: WebView2 through the loader beside the
// executable, showing the embedded page from a virtual host name.
#include <memory>

#include "desktop/win32/browser_view.h"
#include "desktop/win32/webview2_runtime.h"

namespace velkor::desktop::win32 {

// `offer` is made when the runtime is missing or too old (prepare()).
std::unique_ptr<BrowserView> makeWebView2View(RuntimeOffer offer);

}  // namespace velkor::desktop::win32
