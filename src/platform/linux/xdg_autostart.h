#pragma once
// The XDG autostart entry: the installed desktop entry, copied into the
// user's autostart folder with the start-hidden argument on its Exec line.
#include <memory>
#include <string>
#include <vector>

#include "platform/autostart.h"

namespace velkor::platform {

class XdgAutostart : public Autostart {
 public:
  // `autostartDir` holds the user's entries; the installed entry `entryName`
  // is looked up in `<dataDir>/applications/` of each data folder in order.
  XdgAutostart(std::string autostartDir, std::vector<std::string> dataDirs, std::string entryName);

  // The folders of the XDG base-directory rules: $XDG_CONFIG_HOME (else
  // ~/.config)/autostart; $XDG_DATA_HOME (else ~/.local/share), then
  // $XDG_DATA_DIRS (else /usr/local/share:/usr/share).
  static std::unique_ptr<XdgAutostart> fromEnvironment(const std::string& entryName);

  Result<bool> isEnabled() override;
  Error enable() override;
  Error disable() override;
  Error refresh() override;

  std::string entryPath() const { return autostartDir_ + "/" + entryName_; }

 private:
  // The installed entry's text, from the first data folder that has it.
  Result<std::string> findInstalled() const;
  std::string autostartDir_;
  std::vector<std::string> dataDirs_;
  std::string entryName_;
};

// The installed entry's text with the argument added to the Exec line of its
// [Desktop Entry] group; an error when that group has no Exec line.
Result<std::string> autostartEntryText(const std::string& installed);

}  // namespace velkor::platform
