#pragma once
// Files compiled into the executable: the page (index.html and assets/) and
// the icon images.
#include <string_view>
#include <vector>

namespace velkor::assets {

struct Asset {
  std::string_view path;  // "index.html", "assets/app.js" (no leading slash)
  std::string_view mime;  // Content-Type
  std::string_view data;
};

// The page's file at `path` (a leading "/" is ignored; "" is index.html).
const Asset* find(std::string_view path);
const std::vector<Asset>& all();
// Icon images (PNG), smallest first.
const std::vector<Asset>& icons();
// The PNG closest to `size` pixels square (the largest when none is bigger).
std::string_view iconFor(int size);
// True when the page is the built-in placeholder (no frontend build found).
bool isPlaceholderPage();

}  // namespace velkor::assets
