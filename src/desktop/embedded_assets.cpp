#include "desktop/embedded_assets.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace velkor::assets {

// Defined by the generated source.
namespace generated {
extern const std::vector<Asset> kPage;
extern const std::vector<Asset> kIcons;
extern const bool kPlaceholder;
}  // namespace generated

const std::vector<Asset>& all() { return generated::kPage; }
const std::vector<Asset>& icons() { return generated::kIcons; }
bool isPlaceholderPage() { return generated::kPlaceholder; }

const Asset* find(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& a : generated::kPage) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

namespace {
// Icon files carry their size in the name ("icon-64.png"); the first number wins.
int sizeOf(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(name[i]))) {
      int v = 0;
      while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) v = v * 10 + (name[i++] - '0');
      return v;
    }
  }
  return 0;
}
}  // namespace

std::string_view iconFor(int size) {
  const auto& list = icons();
  if (list.empty()) return {};
  const Asset* best = nullptr;
  for (const auto& a : list) {
    int s = sizeOf(a.path);
    if (s >= size && (!best || s < sizeOf(best->path))) best = &a;
  }
  if (!best) {
    best = &*std::max_element(list.begin(), list.end(),
                              [](const Asset& a, const Asset& b) { return sizeOf(a.path) < sizeOf(b.path); });
  }
  return best->data;
}

}  // namespace velkor::assets
