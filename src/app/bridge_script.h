#pragma once
// The script every shell injects before the page's own: window.velkor with
// the bound operations, the event channel and the window operations.
#include <string>
#include <vector>

namespace velkor::bridge {

enum class Transport {
  WebKit,  // script message handler with reply ("velkor"); events via __velkorDispatch
  WebView2,  // chrome.webview messages: calls carry an id, answers and events come back as messages
  Http,    // the devhost's /bridge endpoints with its token; events via server-sent events
};

std::string pageScript(Transport transport, const std::vector<std::string>& operations,
                       const std::string& token = "");

}  // namespace velkor::bridge
