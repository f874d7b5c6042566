// App's core-service operations and the shutdown hook.
#include "app/app.h"
#include "core/core_client.h"
#include "core/service_control.h"

namespace velkor {

namespace {
core::CoreClient coreClient(App& app) {
  return core::CoreClient(*app.httpClient, app.ctx, app.endpoints().coreUrl, app.serviceToken);
}
}  // namespace

Result<std::string> App::StartCore() {
  return coreClient(*this).start([this] { return ensureServiceIsRunning(); });
}

Result<std::string> App::StopCore() { return coreClient(*this).stop(); }

Result<std::string> App::GetCoreStatus() { return coreClient(*this).status(); }

Error App::ensureServiceIsRunning() {
  return core::ensureServiceRunning(platform_.serviceManager.get(), core::kServiceName);
}

void App::Shutdown(Context shutdownCtx) {
  // Neither the text nor the error matters once the process is ending. The
  // application context may be cancelled by now: the stop runs under the
  // context given here, bounded by the client's own limit.
  (void)core::CoreClient(*httpClient, std::move(shutdownCtx), endpoints().coreUrl, serviceToken).stop();
}

}  // namespace velkor
