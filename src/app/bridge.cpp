#include "app/bridge.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <variant>

#include "app/app.h"

namespace velkor::bridge {
namespace {

enum class Type { Text, Boolean, Integer };
using Arg = std::variant<std::string, bool, int64_t>;
using Args = std::vector<Arg>;

struct Operation {
  const char* name;
  std::vector<Type> params;
  std::function<Outcome(App&, const Args&)> run;
};

Outcome value(json::Json v) { return Outcome{Status::Ok, std::move(v), {}}; }
Outcome none() { return Outcome{Status::Ok, nullptr, {}}; }
Outcome failure(const Error& e) { return Outcome{Status::Failed, nullptr, e.message()}; }
Outcome fromError(const Error& e) { return e ? failure(e) : none(); }
Outcome fromText(const Result<std::string>& r) { return r.ok() ? value(r.value) : failure(r.err); }

const std::string& text(const Args& a, size_t i) { return std::get<std::string>(a[i]); }

const std::vector<Operation>& table() {
  static const std::vector<Operation> ops = {
      {"StartupCheck", {}, [](App& app, const Args&) { return value(toJson(app.StartupCheck())); }},
      {"Login", {Type::Text, Type::Text},
       [](App& app, const Args& a) { return value(toJson(app.Login(text(a, 0), text(a, 1)))); }},
      {"DeleteSessionWithCredentials", {Type::Text, Type::Text, Type::Integer},
       [](App& app, const Args& a) {
         return value(toJson(app.DeleteSessionWithCredentials(text(a, 0), text(a, 1), std::get<int64_t>(a[2]))));
       }},
      {"ValidateSession", {}, [](App& app, const Args&) { return value(app.ValidateSession()); }},
      {"LogoutAndForget", {}, [](App& app, const Args&) { return fromError(app.LogoutAndForget()); }},
      {"LoadAppData", {}, [](App& app, const Args&) { return fromText(app.LoadAppData()); }},
      {"SaveAppData", {Type::Text}, [](App& app, const Args& a) { return fromError(app.SaveAppData(text(a, 0))); }},
      {"StartCore", {}, [](App& app, const Args&) { return fromText(app.StartCore()); }},
      {"StopCore", {}, [](App& app, const Args&) { return fromText(app.StopCore()); }},
      {"GetCoreStatus", {}, [](App& app, const Args&) { return fromText(app.GetCoreStatus()); }},
      {"FindFastestLocation", {}, [](App& app, const Args&) { return fromText(app.FindFastestLocation()); }},
      {"GetLocationsWithPing", {},
       [](App& app, const Args&) {
         auto r = app.GetLocationsWithPing();
         if (!r.ok()) return failure(r.err);
         json::Json list = json::Json::array();
         for (const auto& l : r.value) list.push_back(toJson(l));
         return value(std::move(list));
       }},
      {"GetMyIP", {}, [](App& app, const Args&) { return value(toJson(app.GetMyIP())); }},
      {"SetMiniMode", {Type::Boolean},
       [](App& app, const Args& a) {
         app.SetMiniMode(std::get<bool>(a[0]));
         return none();
       }},
      {"LoadFile", {}, [](App& app, const Args&) { return fromText(app.LoadFile()); }},
      {"NotifyConnectionLost", {},
       [](App& app, const Args&) {
         app.NotifyConnectionLost();
         return none();
       }},
      {"NotifyReconnecting", {},
       [](App& app, const Args&) {
         app.NotifyReconnecting();
         return none();
       }},
      {"NotifyReconnected", {},
       [](App& app, const Args&) {
         app.NotifyReconnected();
         return none();
       }},
      {"GetNetworkState", {}, [](App& app, const Args&) { return value(app.GetNetworkState()); }},
      {"GetStartWithSystem", {},
       [](App& app, const Args&) {
         auto r = app.GetStartWithSystem();
         return r.ok() ? value(r.value) : failure(r.err);
       }},
      {"SetStartWithSystem", {Type::Boolean},
       [](App& app, const Args& a) { return fromError(app.SetStartWithSystem(std::get<bool>(a[0]))); }},
      {"GetSystemLanguages", {}, [](App& app, const Args&) { return value(json::Json(app.GetSystemLanguages())); }},
      {"SetLanguage", {Type::Text},
       [](App& app, const Args& a) {
         app.SetLanguage(text(a, 0));
         return none();
       }},
      {"BrowserOpenURL", {Type::Text},
       [](App& app, const Args& a) {
         app.BrowserOpenURL(text(a, 0));
         return none();
       }},
  };
  return ops;
}

const Operation* find(std::string_view name) {
  for (const auto& op : table()) {
    if (name == op.name) return &op;
  }
  return nullptr;
}

const char* typeName(Type t) {
  switch (t) {
    case Type::Text:
      return "string";
    case Type::Boolean:
      return "bool";
    case Type::Integer:
      return "int64";
  }
  return "?";
}

// A number decodes into a 64-bit signed integer only when it is written as a
// whole number in range: 1.5, 2.0 and 1e3 are refused.
bool decode(const json::Json& v, Type t, Arg& out) {
  switch (t) {
    case Type::Text:
      if (!v.is_string()) return false;
      out = v.get<std::string>();
      return true;
    case Type::Boolean:
      if (!v.is_boolean()) return false;
      out = v.get<bool>();
      return true;
    case Type::Integer:
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<int64_t>();
        return true;
      }
      if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
        out = int64_t(v.get<uint64_t>());
        return true;
      }
      return false;
  }
  return false;
}

std::string describe(const json::Json& v) {
  std::string s = json::dump(v);
  if (s.size() > 64) s = s.substr(0, 61) + "...";
  return s;
}

}  // namespace

json::Json envelope(const Outcome& o) {
  json::Json e = json::Json::object();
  if (o.status == Status::Ok) {
    e["ok"] = true;
    e["result"] = o.result;
  } else {
    e["ok"] = false;
    e["error"] = o.error;
  }
  return e;
}

bool Bridge::has(std::string_view operation) const { return find(operation) != nullptr; }

std::vector<std::string> Bridge::operations() const {
  std::vector<std::string> names;
  for (const auto& op : table()) names.emplace_back(op.name);
  return names;
}

namespace {

// The operation and its decoded arguments, or the refusal.
Outcome decodeCall(std::string_view operation, const json::Json& args, const Operation*& op, Args& decoded) {
  op = find(operation);
  if (!op) return Outcome{Status::UnknownOperation, nullptr, "unknown operation " + std::string(operation)};
  if (!args.is_array()) return Outcome{Status::BadArguments, nullptr, "arguments must be a JSON array"};
  if (args.size() != op->params.size()) {
    return Outcome{Status::BadArguments, nullptr,
                   strformat("%s takes %zu argument(s), got %zu", op->name, op->params.size(), args.size())};
  }
  decoded.assign(args.size(), Arg{});
  for (size_t i = 0; i < args.size(); ++i) {
    if (!decode(args[i], op->params[i], decoded[i])) {
      return Outcome{Status::BadArguments, nullptr,
                     strformat("%s: argument %zu: cannot decode %s into %s", op->name, i + 1,
                               describe(args[i]).c_str(), typeName(op->params[i]))};
    }
  }
  return none();
}

}  // namespace

Outcome checkCall(std::string_view operation, const json::Json& args) {
  const Operation* op = nullptr;
  Args decoded;
  return decodeCall(operation, args, op, decoded);
}

Outcome Bridge::call(std::string_view operation, const json::Json& args) {
  const Operation* op = nullptr;
  Args decoded;
  if (Outcome refused = decodeCall(operation, args, op, decoded); refused.status != Status::Ok) return refused;
  app_.waitUntilStarted();
  return op->run(app_, decoded);
}

Outcome Bridge::callText(std::string_view operation, std::string_view argsText) {
  if (!has(operation)) return call(operation, json::Json::array());
  auto parsed = json::parse(argsText.empty() ? std::string_view("[]") : argsText);
  if (!parsed.ok()) return Outcome{Status::BadArguments, nullptr, "arguments are not JSON: " + parsed.err.message()};
  return call(operation, parsed.value);
}

}  // namespace velkor::bridge
