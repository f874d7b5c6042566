#include "platform/windows/owner_only_acl.h"

#include <windows.h>
// after windows.h
#include <sddl.h>

#include <vector>

#include "platform/windows/win_error.h"

namespace velkor::platform::win {

void LocalFreeDeleter::operator()(void* p) const { LocalFree(p); }

Result<std::string> ownerOnlySddl() {
  Result<std::string> r;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    r.err = lastError("open process token");
    return r;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  const bool got = GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (!got) {
    r.err = fromCode(err, "query process user");
    return r;
  }
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
    r.err = lastError("convert user SID");
    return r;
  }
  // P: protected (no inherited entries); FA: full access.
  r.value = "D:P(A;;FA;;;" + narrow(sid) + ")(A;;FA;;;SY)(A;;FA;;;BA)";
  LocalFree(sid);
  return r;
}

Result<SecurityDescriptor> ownerOnlySecurity() {
  Result<SecurityDescriptor> r;
  auto sddl = ownerOnlySddl();
  if (!sddl.ok()) {
    r.err = sddl.err;
    return r;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl.value).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    r.err = lastError("build access list");
    return r;
  }
  r.value.reset(sd);
  return r;
}

}  // namespace velkor::platform::win
