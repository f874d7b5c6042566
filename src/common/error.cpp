#include "common/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace velkor {

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::FromErrno(int errnum, std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->errnum = errnum;
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view format, const Error& inner) {
  auto n = std::make_shared<Node>();
  const std::string innerText = inner ? inner.message() : std::string("<nil>");
  std::string out;
  out.reserve(format.size() + innerText.size());
  const auto pos = format.find("%w");
  if (pos == std::string_view::npos) {
    out.assign(format);
  } else {
    out.append(format.substr(0, pos));
    out.append(innerText);
    out.append(format.substr(pos + 2));
  }
  n->message = std::move(out);
  n->cause = inner.node_;
  return Error(std::move(n));
}

Error Error::WrapAround(std::string_view prefix, const Error& inner, std::string_view suffix) {
  auto n = std::make_shared<Node>();
  n->message.append(prefix);
  n->message.append(inner ? inner.message() : std::string("<nil>"));
  n->message.append(suffix);
  n->cause = inner.node_;
  return Error(std::move(n));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Error Error::unwrap() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::is(const Error& target) const {
  if (!target.node_) return !node_;
  for (auto n = node_; n; n = n->cause) {
    if (n == target.node_) return true;
  }
  return false;
}

int Error::errnum() const {
  for (auto n = node_; n; n = n->cause) {
    if (n->errnum != 0) return n->errnum;
  }
  return 0;
}

bool isNotExist(const Error& err) { return err.errnum() == ENOENT; }

std::string strformat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

}  // namespace velkor
