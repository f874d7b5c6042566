#include "platform/languages.h"

namespace velkor::platform {

std::vector<std::string> languagesFromEnvironment(const std::function<std::string(const char*)>& env) {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = env(name);
    if (!locale.empty()) break;
  }
  const auto names = [](const std::string& l) { return !l.empty() && l != "C" && l != "POSIX" && l.rfind("C.", 0) != 0; };
  std::vector<std::string> out;
  if (!names(locale)) return out;
  const std::string list = env("LANGUAGE");
  size_t start = 0;
  while (start <= list.size() && !list.empty()) {
    const size_t colon = list.find(':', start);
    const std::string entry = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!entry.empty()) out.push_back(entry);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  out.push_back(locale);
  return out;
}

}  // namespace velkor::platform
