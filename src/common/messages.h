#pragma once
// The back end's fixed texts in the user's language: the tray menu, the
// notifications, the texts the page shows from the back end. English is the
// source language; a message the catalog lacks reads as written. The catalogs
// are the build's compiled ones (the page embeds the same). Log lines are
// never looked up here.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace velkor::i18n {

using Params = std::vector<std::pair<std::string_view, std::string>>;

// Fills each {name} of `text` from `params`; a name with no value stays.
std::string fill(std::string_view text, const Params& params);

class Messages {
 public:
  // Takes the catalogs, in place of any before: {"<tag>": {"messages":
  // {"<English>": "<text>" or ["<form>", ...]}}, ...}. Text that does not
  // read so changes nothing.
  Error load(std::string_view catalogs);

  // An unknown tag selects English. Then calls the change hooks (on this
  // thread, without the lock held).
  void setLanguage(const std::string& tag);
  std::string language() const;
  bool has(const std::string& tag) const;

  // `msgid` in the current language, placeholders filled.
  std::string tr(std::string_view msgid, const Params& params = {}) const;

  // Called after each setLanguage, until dropped by the returned number.
  size_t onChange(std::function<void()> hook);
  void dropHook(size_t id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>> catalogs_;
  std::string current_ = "en";
  std::map<size_t, std::function<void()>> hooks_;
  size_t nextHook_ = 1;
};

// Marks a text for the catalogs where it is chosen, not yet shown.
constexpr const char* N_(const char* msgid) { return msgid; }

// The text of `msgid` in `messages`' language, English when there is none.
inline std::string translate(const Messages* messages, std::string_view msgid, const Params& params = {}) {
  return messages ? messages->tr(msgid, params) : fill(msgid, params);
}

}  // namespace velkor::i18n
