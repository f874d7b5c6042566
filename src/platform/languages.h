#pragma once
// The languages the user asked the system for, most wanted first, as the
// system names them ("de_DE.UTF-8", "pt-BR"); the page picks the best one it
// has. Empty when the system names none.
#include <functional>
#include <string>
#include <vector>

namespace velkor::platform {

std::vector<std::string> preferredLanguages();

// The POSIX rule over `env` (a lookup returning "" for an unset variable):
// LANGUAGE's colon-separated list, then the first set of LC_ALL, LC_MESSAGES
// and LANG. The "C" and "POSIX" locales name no language, and gettext
// ignores LANGUAGE under them.
std::vector<std::string> languagesFromEnvironment(const std::function<std::string(const char*)>& env);

}  // namespace velkor::platform
