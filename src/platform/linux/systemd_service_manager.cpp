#include "platform/linux/systemd_service_manager.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

#include "build_config.h"

namespace velkor::platform {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
// A hung bus must not hold a bound call longer than an HTTP request may.
constexpr uint64_t kCallTimeoutUsec = 10ull * 1000 * 1000;

// Owns one sd_bus_error for the length of a call.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }

  Error toError(int r) const {
    const int errnum = sd_bus_error_is_set(&e) ? sd_bus_error_get_errno(&e) : -r;
    std::string text;
    if (e.message && *e.message) {
      text = e.message;
    } else if (e.name && *e.name) {
      text = e.name;
    } else {
      text = std::strerror(errnum);
    }
    return Error::FromErrno(errnum, std::move(text));
  }
};

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

BusPtr ref(sd_bus* b) { return BusPtr(sd_bus_ref(b)); }

Result<std::string> unitProperty(sd_bus* bus, const std::string& path, const char* name) {
  Result<std::string> out;
  BusError err;
  char* value = nullptr;
  const int r = sd_bus_get_property_string(bus, kDestination, path.c_str(), kUnitInterface, name, &err.e, &value);
  if (r < 0) {
    out.err = err.toError(r);
    return out;
  }
  out.value = value ? value : "";
  std::free(value);
  return out;
}

class SystemdUnit final : public Service {
 public:
  SystemdUnit(sd_bus* bus, std::string unit, std::string path)
      : bus_(ref(bus)), unit_(std::move(unit)), path_(std::move(path)) {}

  Result<ServiceState> queryState() override {
    Result<ServiceState> out;
    auto active = unitProperty(bus_.get(), path_, "ActiveState");
    if (!active.ok()) {
      out.err = active.err;
      return out;
    }
    // Managers older than the freezer have no FreezerState: never frozen.
    auto freezer = unitProperty(bus_.get(), path_, "FreezerState");
    return serviceStateFromUnit(active.value, freezer.ok() ? freezer.value : "running");
  }

  Error start() override {
    BusError err;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManagerInterface, "StartUnit", &err.e,
                                     &reply, "ss", unit_.c_str(), "replace");
    MessagePtr owned(reply);
    if (r < 0) return err.toError(r);
    return Error();
  }

 private:
  BusPtr bus_;  // a reference of its own: the unit stays usable whatever is closed first
  std::string unit_;
  std::string path_;
};

class SystemdConnection final : public ServiceManagerConnection {
 public:
  SystemdConnection(BusPtr bus, std::map<std::string, std::string> units)
      : bus_(std::move(bus)), units_(std::move(units)) {}

  Result<std::unique_ptr<Service>> openService(const std::string& name) override {
    Result<std::unique_ptr<Service>> out;
    auto it = units_.find(name);
    const std::string unit = it != units_.end() ? it->second : name;

    // LoadUnit answers for units that are not loaded yet, where GetUnit fails.
    BusError err;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManagerInterface, "LoadUnit", &err.e, &raw,
                               "s", unit.c_str());
    MessagePtr reply(raw);
    if (r < 0) {
      out.err = err.toError(r);
      return out;
    }
    const char* path = nullptr;
    r = sd_bus_message_read(reply.get(), "o", &path);
    if (r < 0) {
      out.err = Error::FromErrno(-r, std::string("bad LoadUnit reply: ") + std::strerror(-r));
      return out;
    }
    const std::string unitPath = path;
    auto load = unitProperty(bus_.get(), unitPath, "LoadState");
    if (!load.ok()) {
      out.err = load.err;
      return out;
    }
    if (load.value == "not-found") {
      out.err = Error::FromErrno(ENOENT, "unit " + unit + " not found");
      return out;
    }
    out.value = std::make_unique<SystemdUnit>(bus_.get(), unit, unitPath);
    return out;
  }

 private:
  BusPtr bus_;
  std::map<std::string, std::string> units_;
};

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(std::map<std::string, std::string> units) : units_(std::move(units)) {}

  Result<std::unique_ptr<ServiceManagerConnection>> connect() override {
    Result<std::unique_ptr<ServiceManagerConnection>> out;
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    BusPtr bus(raw);
    if (r < 0) {
      out.err = Error::FromErrno(-r, std::strerror(-r));
      return out;
    }
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUsec);
    // Completes the handshake now, so a bus that refuses us fails here.
    const char* unique = nullptr;
    r = sd_bus_get_unique_name(bus.get(), &unique);
    if (r < 0) {
      out.err = Error::FromErrno(-r, std::strerror(-r));
      return out;
    }
    out.value = std::make_unique<SystemdConnection>(std::move(bus), units_);
    return out;
  }

 private:
  const std::map<std::string, std::string> units_;
};

}  // namespace

Result<ServiceState> serviceStateFromUnit(const std::string& activeState, const std::string& freezerState) {
  Result<ServiceState> out;
  if (activeState == "inactive" || activeState == "failed") {
    out.value = ServiceState::Stopped;
  } else if (activeState == "activating") {
    out.value = ServiceState::StartPending;
  } else if (activeState == "deactivating" || activeState == "maintenance") {
    out.value = ServiceState::StopPending;
  } else if (activeState == "active" || activeState == "reloading" || activeState == "refreshing") {
    if (freezerState == "frozen") {
      out.value = ServiceState::Paused;
    } else if (freezerState == "freezing") {
      out.value = ServiceState::PausePending;
    } else if (freezerState == "thawing") {
      out.value = ServiceState::ContinuePending;
    } else {
      out.value = ServiceState::Running;
    }
  } else {
    out.err = Error::New("unknown unit state '" + activeState + "'");
  }
  return out;
}

std::shared_ptr<ServiceManager> makeSystemdServiceManager() {
  return makeSystemdServiceManager({{"Velkor", build::kServiceUnit}});
}

std::shared_ptr<ServiceManager> makeSystemdServiceManager(std::map<std::string, std::string> unitForService) {
  return std::make_shared<SystemdServiceManager>(std::move(unitForService));
}

}  // namespace velkor::platform
