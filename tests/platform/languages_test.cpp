#include "platform/languages.h"

#include <gtest/gtest.h>

#include <map>

namespace velkor::platform {
namespace {

TEST(Languages, TheEnvironmentInTheOrderGettextReadsIt) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"LANG alone", {{"LANG", "de_DE.UTF-8"}}, {"de_DE.UTF-8"}},
      {"LC_MESSAGES before LANG", {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fa_IR.UTF-8"}}, {"fa_IR.UTF-8"}},
      {"LC_ALL before both", {{"LANG", "de_DE"}, {"LC_MESSAGES", "fa_IR"}, {"LC_ALL", "ru_RU.UTF-8"}}, {"ru_RU.UTF-8"}},
      {"an empty LC_ALL counts as unset", {{"LC_ALL", ""}, {"LANG", "tr_TR.UTF-8"}}, {"tr_TR.UTF-8"}},
      {"LANGUAGE's list first, empty entries left out",
       {{"LANGUAGE", "fa:ar::en"}, {"LANG", "de_DE.UTF-8"}},
       {"fa", "ar", "en", "de_DE.UTF-8"}},
      {"LANGUAGE is ignored under the C locale", {{"LANGUAGE", "fa"}, {"LANG", "C"}}, {}},
      {"C.UTF-8 names no language", {{"LANGUAGE", "fa"}, {"LC_ALL", "C.UTF-8"}}, {}},
      {"POSIX names no language", {{"LANG", "POSIX"}}, {}},
  };
  for (const auto& c : cases) {
    const auto got = languagesFromEnvironment([&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace velkor::platform
