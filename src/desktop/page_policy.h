#pragma once
// Response headers of the page and its assets, in the window and the devhost:
// scripts, styles, fonts and fetches only from the page's own origin; images
// also as data: addresses (the page's empty icon); no plugins, frames, base
// changes or form posts.
namespace velkor::shell {
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-src 'none'; "
    "form-action 'none'";
inline constexpr const char* kContentTypeOptions = "nosniff";
}  // namespace velkor::shell
