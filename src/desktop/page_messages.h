#pragma once
// The back end's message catalogs: the same compiled catalogs the page
// embeds, read from the page's files.
#include <memory>

#include "common/log.h"
#include "common/messages.h"
#include "desktop/embedded_assets.h"

namespace velkor::desktop {

inline std::shared_ptr<i18n::Messages> pageMessages() {
  auto messages = std::make_shared<i18n::Messages>();
  const assets::Asset* catalogs = assets::find("assets/messages.json");
  if (!catalogs) {
    if (!assets::isPlaceholderPage()) log::line("Warning: the page carries no message catalogs; English only");
    return messages;
  }
  if (Error e = messages->load(catalogs->data)) log::linef("Warning: %s; English only", e.message().c_str());
  return messages;
}

}  // namespace velkor::desktop
