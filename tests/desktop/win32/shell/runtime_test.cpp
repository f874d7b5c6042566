// The WebView2 runtime check with the real loader from the SDK (Wine has no
// runtime, so the loader reports none) and the version rule.
#include <gtest/gtest.h>

#include "desktop/win32/webview2_runtime.h"
#include "platform/windows/win_error.h"
#include "support/win_test_support.h"

namespace velkor::test {
namespace {

using desktop::win32::compareVersions;
using desktop::win32::ensureRuntime;
using desktop::win32::RuntimeOffer;
using desktop::win32::WebView2Loader;

TEST(WebView2Runtime, VersionsCompareByTheirNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"94.0.992.31", "94.0.992.31", 0},      {"94.0.992.30", "94.0.992.31", -1},
      {"94.0.1000.0", "94.0.992.31", 1},      {"120.0.2210.91", "94.0.992.31", 1},
      {"93.9.9999.99", "94.0.992.31", -1},    {"94", "94.0.0.0", 0},
      {"94.0.992.31 beta", "94.0.992.31", 0}, {"", "94.0.992.31", -1},
      {"95.0.1.2 canary", "94.9", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int got = compareVersions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
  }
}

#if VELKOR_HAVE_WEBVIEW2
// The SDK's loader is copied beside the test program.
TEST(WebView2Runtime, LoaderFromTheProgramFolderReportsNoRuntimeUnderWine) {
  auto missing = WebView2Loader::load(L"C:\\nowhere\\WebView2Loader.dll");
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.err.message().find("WebView2Loader.dll"), std::string::npos) << missing.err.message();

  auto loader = WebView2Loader::load();
  ASSERT_TRUE(loader.ok()) << loader.err.message();
  EXPECT_NE(loader.value->createEnvironment(), nullptr);
  auto version = loader.value->runtimeVersion();
  EXPECT_FALSE(version.ok()) << "a WebView2 runtime under Wine: " << version.value;
}

TEST(WebView2Runtime, TheOfferDecidesAndTheRuntimeIsCheckedAgain) {
  auto loader = WebView2Loader::load();
  ASSERT_TRUE(loader.ok()) << loader.err.message();
  struct Case {
    const char* name;
    bool answer;
    Result<unsigned long> installResult;
    int installs;
    const char* error;
  };
  const Case cases[] = {
      {"declined", false, {0, Error()}, 0, "the Microsoft Edge WebView2 Runtime is required and was not installed"},
      {"installer failed", true, {0, Error::New("download failed: HTTP status 404")}, 1,
       "failed to install the Microsoft Edge WebView2 Runtime: download failed: HTTP status 404"},
      // The installer's own status says why, next to the check's.
      {"installed, still missing", true, {0x80040c01, Error()}, 1,
       "the Microsoft Edge WebView2 Runtime is still missing after the install (installer status 2147748865; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0, installs = 0;
    RuntimeOffer offer{[&] {
                         ++asked;
                         return c.answer;
                       },
                       [&] {
                         ++installs;
                         return c.installResult;
                       }};
    Error err = ensureRuntime(*loader.value, offer);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(installs, c.installs);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
  }
}

#endif

// The installer runs only when Microsoft signed it: an unsigned program (this
// test program, checked through its open handle) is refused.
TEST(WebView2Runtime, UnsignedInstallerIsRefused) {
  wchar_t self[MAX_PATH] = {};
  ASSERT_TRUE(GetModuleFileNameW(nullptr, self, MAX_PATH));
  HANDLE file = CreateFileW(self, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  Error unsigned_ = desktop::win32::verifyMicrosoftSignature(file, self);
  CloseHandle(file);
  ASSERT_TRUE(unsigned_);
  EXPECT_EQ(unsigned_.message().rfind("the installer's signature does not check out", 0), 0u) << unsigned_.message();
}

}  // namespace
}  // namespace velkor::test
