#include "platform/windows/registry_secrets_store.h"

#include <windows.h>

#include <vector>

#include "platform/windows/win_error.h"

namespace velkor::platform {
namespace {

class RegistryKey : public SecretsKey {
 public:
  explicit RegistryKey(HKEY h) : h_(h) {}
  ~RegistryKey() override { RegCloseKey(h_); }

  Result<std::string> readString(const std::string& name) override {
    // REG_EXPAND_SZ is taken as it is stored: its variables are not expanded.
    Result<std::string> r;
    auto raw = read(name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND);
    if (!raw.ok()) {
      r.err = raw.err;
      return r;
    }
    std::wstring text(reinterpret_cast<const wchar_t*>(raw.value.data()), raw.value.size() / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    r.value = win::narrow(text);
    return r;
  }

  Result<std::string> readBinary(const std::string& name) override { return read(name, RRF_RT_REG_BINARY); }

 private:
  Result<std::string> read(const std::string& name, DWORD flags) {
    Result<std::string> r;
    const std::wstring value = win::widen(name);
    for (;;) {
      DWORD size = 0;
      LSTATUS s = RegGetValueW(h_, nullptr, value.c_str(), flags, nullptr, nullptr, &size);
      if (s != ERROR_SUCCESS) {
        r.err = win::fromCode(static_cast<unsigned long>(s));
        return r;
      }
      std::string buf(size, '\0');
      s = RegGetValueW(h_, nullptr, value.c_str(), flags, nullptr, buf.data(), &size);
      if (s == ERROR_MORE_DATA) continue;  // it grew in between
      if (s != ERROR_SUCCESS) {
        r.err = win::fromCode(static_cast<unsigned long>(s));
        return r;
      }
      buf.resize(size);
      r.value = std::move(buf);
      return r;
    }
  }

  HKEY h_;
};

class RegistrySecretsStore : public SecretsStore {
 public:
  RegistrySecretsStore(HKEY root, std::wstring path) : root_(root), path_(std::move(path)) {}

  Result<std::unique_ptr<SecretsKey>> open() override {
    Result<std::unique_ptr<SecretsKey>> r;
    HKEY h = nullptr;
    // KEY_READ without a view flag: the native (64-bit) view of this process.
    LSTATUS s = RegOpenKeyExW(root_, path_.c_str(), 0, KEY_READ, &h);
    if (s != ERROR_SUCCESS) {
      r.err = win::fromCode(static_cast<unsigned long>(s));
      return r;
    }
    r.value = std::make_unique<RegistryKey>(h);
    return r;
  }

 private:
  HKEY root_;
  std::wstring path_;
};

}  // namespace

std::shared_ptr<SecretsStore> makeRegistrySecretsStore() {
  return std::make_shared<RegistrySecretsStore>(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velkor VPN");
}

Result<std::shared_ptr<SecretsStore>> makeRegistrySecretsStore(const std::string& key) {
  Result<std::shared_ptr<SecretsStore>> r;
  static const struct {
    const char* prefix;
    HKEY root;
  } kHives[] = {{"HKCU\\", HKEY_CURRENT_USER},
                {"HKEY_CURRENT_USER\\", HKEY_CURRENT_USER},
                {"HKLM\\", HKEY_LOCAL_MACHINE},
                {"HKEY_LOCAL_MACHINE\\", HKEY_LOCAL_MACHINE}};
  for (const auto& hive : kHives) {
    const std::string prefix = hive.prefix;
    if (key.size() > prefix.size() && _strnicmp(key.c_str(), prefix.c_str(), prefix.size()) == 0) {
      r.value = std::make_shared<RegistrySecretsStore>(hive.root, win::widen(key.substr(prefix.size())));
      return r;
    }
  }
  r.err = Error::New("registry key \"" + key + "\" does not start with HKCU\\ or HKLM\\");
  return r;
}

}  // namespace velkor::platform
