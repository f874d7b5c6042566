#pragma once
// Text from the other side of a connection, made fit for an error or a log
// line: cut short and with control characters spelled out, so a reply can
// neither flood the log nor forge lines in it.
#include <cstddef>
#include <string>
#include <string_view>

namespace velkor {

constexpr size_t kExcerptBytes = 200;

// The first `maxBytes` of `body` (never splitting a UTF-8 sequence), with
// C0 controls, DEL and C1 controls escaped (\n, \r, \t, \xNN, \u00NN); a cut
// body ends in "... (N bytes)". A short body of printable text comes back
// unchanged.
std::string bodyExcerpt(std::string_view body, size_t maxBytes = kExcerptBytes);

}  // namespace velkor
