#include "common/messages.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velkor::i18n {
namespace {

constexpr const char* kCatalogs = R"({
  "de": {"name": "Deutsch", "messages": {"Connect": "Verbinden", "Connect to {name}": "Mit {name} verbinden",
         "{n} locations": ["{n} Standort", "{n} Standorte"], "Empty": ""}},
  "fa": {"name": "فارسی", "messages": {"Connect": "اتصال"}}
})";

TEST(Messages, LooksUpTheCurrentLanguageAndFallsBackToEnglish) {
  Messages m;
  ASSERT_FALSE(m.load(kCatalogs));
  EXPECT_EQ(m.tr("Connect"), "Connect");
  m.setLanguage("de");
  struct Case {
    const char* msgid;
    Params params;
    const char* want;
  };
  const Case cases[] = {
      {"Connect", {}, "Verbinden"},
      {"Connect to {name}", {{"name", "Zürich {x}"}}, "Mit Zürich {x} verbinden"},  // a value is not re-read
      {"{n} locations", {{"n", "1"}}, "1 Standort"},                                // first plural form
      {"Empty", {}, "Empty"},                                                       // an empty translation is none
      {"Not in the catalog {name}", {{"name", "Oslo"}}, "Not in the catalog Oslo"},
      {"Unfilled {other}", {{"name", "Oslo"}}, "Unfilled {other}"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.tr(c.msgid, c.params), c.want) << c.msgid;

  m.setLanguage("fa");
  EXPECT_EQ(m.tr("Connect"), "اتصال");
  m.setLanguage("xx");
  EXPECT_EQ(m.language(), "en");
  EXPECT_EQ(m.tr("Connect"), "Connect");
  EXPECT_EQ(translate(nullptr, "Connect to {name}", {{"name", "Oslo"}}), "Connect to Oslo");
}

TEST(Messages, CatalogsThatDoNotReadChangeNothing) {
  Messages m;
  ASSERT_FALSE(m.load(kCatalogs));
  for (const char* bad : {"", "[1]", R"({"de": {"nothing": 1}})", R"({"de": )"}) {
    EXPECT_TRUE(m.load(bad)) << bad;
  }
  m.setLanguage("de");
  EXPECT_EQ(m.tr("Connect"), "Verbinden");
}

TEST(Messages, HooksRunOnEachChangeUntilDropped) {
  Messages m;
  ASSERT_FALSE(m.load(kCatalogs));
  std::atomic<int> calls{0};
  std::string seen;
  const size_t id = m.onChange([&] {
    ++calls;
    seen = m.tr("Connect");  // the hook may read the messages: no lock is held
  });
  m.setLanguage("de");
  EXPECT_EQ(seen, "Verbinden");
  m.dropHook(id);
  m.setLanguage("fa");
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace velkor::i18n
