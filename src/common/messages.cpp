#include "common/messages.h"

#include "common/json.h"

namespace velkor::i18n {

std::string fill(std::string_view text, const Params& params) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const std::string* value = nullptr;
    for (const auto& [key, v] : params) {
      if (key == name) value = &v;
    }
    if (value) {
      out += *value;
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

Error Messages::load(std::string_view catalogs) {
  auto parsed = json::parse(catalogs);
  if (!parsed.ok()) return Error::Wrap("message catalogs: %w", parsed.err);
  if (!parsed.value.is_object()) return Error::New("message catalogs: not an object");
  std::map<std::string, std::map<std::string, std::string, std::less<>>> loaded;
  for (const auto& [tag, catalog] : parsed.value.items()) {
    if (!catalog.is_object() || !catalog.contains("messages") || !catalog["messages"].is_object()) {
      return Error::New("message catalogs: " + tag + " holds no messages");
    }
    auto& texts = loaded[tag];
    for (const auto& [id, text] : catalog["messages"].items()) {
      // A plural message's first form: the back end counts nothing.
      if (text.is_string()) {
        texts.emplace(id, text.get<std::string>());
      } else if (text.is_array() && !text.empty() && text[0].is_string()) {
        texts.emplace(id, text[0].get<std::string>());
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  catalogs_ = std::move(loaded);
  return {};
}

void Messages::setLanguage(const std::string& tag) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = catalogs_.count(tag) ? tag : "en";
    for (const auto& [id, hook] : hooks_) hooks.push_back(hook);
  }
  for (const auto& hook : hooks) hook();
}

std::string Messages::language() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

bool Messages::has(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tag == "en" || catalogs_.count(tag) > 0;
}

std::string Messages::tr(std::string_view msgid, const Params& params) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto catalog = catalogs_.find(current_);
  if (catalog != catalogs_.end()) {
    auto found = catalog->second.find(msgid);
    if (found != catalog->second.end() && !found->second.empty()) return fill(found->second, params);
  }
  return fill(msgid, params);
}

size_t Messages::onChange(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_.emplace(nextHook_, std::move(hook));
  return nextHook_++;
}

void Messages::dropHook(size_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_.erase(id);
}

}  // namespace velkor::i18n
