// File primitives on Windows: folders, durable replacement and its access list.
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <set>

#include "platform/files.h"
#include "platform/windows/owner_only_acl.h"
#include "platform/windows/win_error.h"
#include "storage/sealed_file.h"
#include "support/win_test_support.h"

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
  storage::OrderedFile file;
  // A writer that crashed left a temporary file; the first save sweeps it.
  const std::string leftover = dir.file(".app_data.bin.999999-0123456789abcdef.tmp");
  HANDLE h = CreateFileW(widen(leftover).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  ASSERT_FALSE(file.write(file.ticket(), path, "first"));
  EXPECT_FALSE(pathExists(leftover));
  ASSERT_FALSE(file.write(file.ticket(), path, std::string(100000, 'x')));
  ASSERT_FALSE(file.write(file.ticket(), path, "third"));
  EXPECT_EQ(platform::readFile(path).value, "third");
  EXPECT_EQ(platform::readRegularFile(path, 5).value, "third");
  EXPECT_FALSE(platform::readRegularFile(path, 4).ok());
  EXPECT_EQ(platform::readRegularFile(dir.path(), 100).err.message(), dir.path() + " is not a regular file");
  // Nothing but the file is left in the folder.
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(widen(dir.file("*")).c_str(), &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::set<std::string> names;
  do {
    names.insert(narrow(found.cFileName));
  } while (FindNextFileW(find, &found));
  FindClose(find);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "app_data.bin"}));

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
  ASSERT_FALSE(platform::mkdirAll(nested));
  ASSERT_FALSE(platform::mkdirAll(nested));
  storage::OrderedFile file;
  ASSERT_FALSE(file.write(file.ticket(), nested + "\\f", "x"));
  EXPECT_TRUE(platform::mkdirAll(nested + "\\f"));  // a file is in the way

  auto missing = platform::readFile(dir.file("missing.bin"));
  EXPECT_TRUE(isNotExist(missing.err)) << missing.err.message();
  EXPECT_TRUE(isNotExist(platform::removePath(dir.file("missing.bin"))));

  // A folder in the target's place is refused.
  EXPECT_TRUE(file.write(file.ticket(), dir.path() + "\\a", "x"));

  // A folder goes only when empty.
  EXPECT_TRUE(platform::removePath(dir.path() + "\\a\\b\\c"));
  ASSERT_FALSE(platform::removePath(nested + "\\f"));
  EXPECT_FALSE(platform::removePath(nested));
}

}  // namespace
}  // namespace velkor::test
