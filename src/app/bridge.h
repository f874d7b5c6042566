#pragma once
// The bound-operation table: every operation the page may call, its
// arguments and how its result and error reach the page. Every shell (the
// GTK window, the devhost) calls App through this one table.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velkor {
class App;

namespace bridge {

enum class Status {
  Ok,                // result holds the value (null for none)
  Failed,            // the operation returned an error; error holds its text
  BadArguments,      // rejected without running; error says why
  UnknownOperation,  // no such operation
};

struct Outcome {
  Status status = Status::Ok;
  json::Json result;
  std::string error;
};

// {"ok":true,"result":...} or {"ok":false,"error":"..."}.
json::Json envelope(const Outcome& outcome);

// Decodes the arguments of a call without running it: Ok, or the refusal
// that `Bridge::call` would answer.
Outcome checkCall(std::string_view operation, const json::Json& args);

class Bridge {
 public:
  explicit Bridge(App& app) : app_(app) {}

  bool has(std::string_view operation) const;
  std::vector<std::string> operations() const;

  // Decodes `args` (a JSON array) for `operation`, waits until Startup has
  // returned, then runs it on the calling thread.
  Outcome call(std::string_view operation, const json::Json& args);
  // The same from the JSON text of the argument array.
  Outcome callText(std::string_view operation, std::string_view argsText);

 private:
  App& app_;
};

}  // namespace bridge
}  // namespace velkor
