#pragma once
// Small COM helpers for the stand-in's objects.
#include <objbase.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>

#include "webview2_not_impl.h"

namespace velkor::standin {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(T* p) : p_(p) {  // NOLINT: takes its own reference
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() {
    if (p_) p_->Release();
  }
  // Takes a reference the caller already owns.
  static ComPtr adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    *this = ComPtr();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// VELKOR_TEST_WEBVIEW2_WITHOUT: interfaces an older runtime would not have.
bool refusedInterface(REFIID riid);

// Reference counting and QueryInterface for a class whose interfaces form
// one chain (Top extends each of Also).
template <class Base, class Top, class... Also>
class ComObject : public Base {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (refusedInterface(riid)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(Top)) ||
        (IsEqualIID(riid, __uuidof(Also)) || ...)) {
      *out = static_cast<Top*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// An event's handlers: each held (AddRef'd) from add_ until remove_ or the
// end of the object that raises it.
template <class Handler>
class Handlers {
 public:
  ~Handlers() { clear(); }
  HRESULT add(Handler* h, EventRegistrationToken* token) {
    if (!h || !token) return E_POINTER;
    h->AddRef();
    token->value = next_;
    map_[next_++] = h;
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    auto it = map_.find(token.value);
    if (it != map_.end()) {
      it->second->Release();
      map_.erase(it);
    }
    return S_OK;
  }
  void clear() {
    auto all = std::move(map_);
    map_.clear();
    for (auto& [k, h] : all) h->Release();
  }
  bool empty() const { return map_.empty(); }
  template <class... Args>
  void raise(Args... args) {
    // A handler may remove itself or others while it runs.
    std::map<INT64, ComPtr<Handler>> now;
    for (auto& [k, h] : map_) now.emplace(k, h);
    for (auto& [k, h] : now)
      if (map_.count(k)) h->Invoke(args...);
  }

 private:
  std::map<INT64, Handler*> map_;
  INT64 next_ = 1;
};

inline LPWSTR coString(const std::wstring& s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (out) memcpy(out, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return out;
}

inline std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

inline std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

}  // namespace velkor::standin
