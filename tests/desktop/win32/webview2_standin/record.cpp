#include "record.h"

#include <windows.h>

#include <cstdio>
#include <mutex>

namespace velkor::standin {

namespace {
const ULONGLONG kStart = GetTickCount64();
thread_local const char* inHandler = nullptr;
}

InHandler::InHandler(const char* event) : outer_(inHandler) { inHandler = event; }
InHandler::~InHandler() { inHandler = outer_; }

void record(const char* call, json::Json fields) {
  static std::mutex lock;
  static FILE* out = [] {
    wchar_t path[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"VELKOR_TEST_WEBVIEW2_RECORD", path, MAX_PATH);
    return n && n < MAX_PATH ? _wfopen(path, L"ab") : nullptr;
  }();
  if (!out) return;
  json::Json line = json::Json::object();
  line["ms"] = GetTickCount64() - kStart;
  line["call"] = call;
  if (inHandler) line["inHandler"] = inHandler;
  for (auto& [k, v] : fields.items()) line[k] = v;
  const std::string text = json::dump(line) + "\n";
  std::lock_guard<std::mutex> hold(lock);
  fwrite(text.data(), 1, text.size(), out);
  fflush(out);
}

}  // namespace velkor::standin
