// File primitives on Windows: folders, durable replacement and its access list.
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <set>

#include "platform/windows/owner_only_acl.h"
#include "platform/windows/win_error.h"
#include "storage/files.h"
#include "storage/sealed_file.h"
#include "windows/win_test_support.h"

namespace velkor::test {
namespace {

using platform::win::narrow;
using platform::win::widen;

// The SIDs an access list lets in, as SDDL strings.
std::set<std::string> allowedSids(PACL dacl) {
  std::set<std::string> sids;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
      sids.insert(narrow(text));
      LocalFree(text);
    }
  }
  return sids;
}

TEST(WinFiles, ReplaceKeepsOneWholeFileOpenOnlyToUserSystemAndAdministrators) {
  WinTempDir dir;
  const std::string path = dir.file("app_data.bin");
  const std::string staging = storage::OrderedFile::stagingPath(path);
  ASSERT_FALSE(storage::replaceFile(path, staging, "first"));
  ASSERT_FALSE(storage::replaceFile(path, staging, std::string(100000, 'x')));
  ASSERT_FALSE(storage::replaceFile(path, staging, "third"));
  EXPECT_EQ(storage::readFile(path).value, "third");
  EXPECT_TRUE(isNotExist(storage::readFile(staging).err));

  // The descriptor the file is created with: the user, SYSTEM and
  // Administrators, nothing inherited.
  auto sddl = platform::win::ownerOnlySddl();
  ASSERT_TRUE(sddl.ok()) << sddl.err.message();
  const size_t at = sddl.value.find(";;;") + 3;
  const std::string user = sddl.value.substr(at, sddl.value.find(')') - at);
  const std::set<std::string> wanted{user, "S-1-5-18", "S-1-5-32-544"};
  auto sd = platform::win::ownerOnlySecurity();
  ASSERT_TRUE(sd.ok()) << sd.err.message();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.value.get(), &present, &dacl, &defaulted));
  EXPECT_EQ(allowedSids(dacl), wanted);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd.value.get(), &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);

  // The file lets in nobody else (Wine reports only what the Unix mode
  // bits can hold, a subset of the list).
  PACL fileDacl = nullptr;
  PSECURITY_DESCRIPTOR fileSd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &fileDacl, nullptr, &fileSd),
            static_cast<DWORD>(ERROR_SUCCESS));
  const auto onFile = allowedSids(fileDacl);
  LocalFree(fileSd);
  EXPECT_TRUE(onFile.count(user)) << "the user is let in";
  for (const auto& sid : onFile) EXPECT_TRUE(wanted.count(sid)) << sid << " is let in";
}

TEST(WinFiles, FoldersAndErrors) {
  WinTempDir dir;
  // Either separator; existing folders are no error.
  const std::string nested = dir.path() + "/a\\b/c";
  ASSERT_FALSE(storage::mkdirAll(nested));
  ASSERT_FALSE(storage::mkdirAll(nested));
  ASSERT_FALSE(storage::replaceFile(nested + "\\f", nested + "\\f.next", "x"));
  EXPECT_TRUE(storage::mkdirAll(nested + "\\f"));  // a file is in the way

  auto missing = storage::readFile(dir.file("missing.bin"));
  EXPECT_TRUE(isNotExist(missing.err)) << missing.err.message();
  EXPECT_TRUE(isNotExist(storage::removePath(dir.file("missing.bin"))));

  // A folder in the target's place is refused, and nothing is left beside it.
  EXPECT_TRUE(storage::replaceFile(dir.path() + "\\a", dir.path() + "\\a.next", "x"));
  EXPECT_TRUE(isNotExist(storage::readFile(dir.path() + "\\a.next").err));

  // A folder goes only when empty.
  EXPECT_TRUE(storage::removePath(dir.path() + "\\a\\b\\c"));
  ASSERT_FALSE(storage::removePath(nested + "\\f"));
  EXPECT_FALSE(storage::removePath(nested));
}

}  // namespace
}  // namespace velkor::test
