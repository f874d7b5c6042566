/*
 * Runs a throwaway dbus-daemon and, on a thread of its own, answers systemd manager calls from a
 * map of scripted units. PrivateBus comes first: its address goes to FakeSystemd, which registers
 * its object tables, claims the bus name and starts serving. sd-bus calls the free handlers, which
 * unpack the message, hand plain strings to the FakeSystemd methods and turn the outcome into a
 * reply or a D-Bus error. The test thread and the bus thread share units_ under mu_, while bus_
 * belongs to the serving thread until the destructor has joined it.
 */
#include "core/fake_systemd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velkor::test {
namespace {

constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";

// The open policy lets an ordinary process own org.freedesktop.systemd1 here; without the "own"
// rule the daemon would refuse the name and FakeSystemd would end with an error.
std::string busConfig(const std::string& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
         socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

PrivateBus::PrivateBus() {
  const std::string conf = dir_.file("bus.conf");
  writeFile(conf, busConfig(dir_.file("system_bus_socket")));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // --print-address writes to stdout, so descriptor 1 becomes the pipe. The duplicate is made
  // without close-on-exec, while the original ends close at exec.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // Its warnings (fd limits and the like) go to a file, read when it fails.
  const std::string logPath = dir_.file("dbus-daemon.log");
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string confArg = "--config-file=" + conf;
  const char* argv[] = {"dbus-daemon", confArg.c_str(), "--nofork", "--nopidfile", "--print-address", nullptr};
  const int rc = ::posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ);
  // After the spawn the parent gives up its write end too, or the read loop below would never see
  // end of file when the daemon dies without printing.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // posix_spawnp returns the error number instead of setting errno. pid_ goes back to -1 because a
  // failed spawn leaves it unspecified and the destructor signals any value above 0.
  if (rc != 0) {
    ::close(fds[0]);
    pid_ = -1;
    error_ = std::string("cannot run dbus-daemon: ") + std::strerror(rc);
    return;
  }
  // Reading the line doubles as the wait for readiness, since the daemon prints its address once
  // it listens. End of file before the first byte leaves the line empty.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(fds[0]);
  if (line.empty()) {
    error_ = "dbus-daemon printed no address: " + readFileOrEmpty(logPath);
    return;
  }
  address_ = line;
}

// Waiting reaps the daemon and lets it finish before dir_, which holds its socket and log, is
// destroyed.
PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

namespace {

FakeSystemd* self(void* userdata) { return static_cast<FakeSystemd*>(userdata); }

// The negative value returned by sd_bus_error_setf makes sd-bus answer the call with that error.
int methodLoadOrGet(sd_bus_message* m, void* userdata, sd_bus_error* err, bool create) {
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  std::string path;
  if (!self(userdata)->loadUnit(name, path, create)) {
    return sd_bus_error_setf(err, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not loaded.", name);
  }
  return sd_bus_reply_method_return(m, "o", path.c_str());
}

int methodLoadUnit(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  return methodLoadOrGet(m, userdata, err, true);
}
int methodGetUnit(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  return methodLoadOrGet(m, userdata, err, false);
}

// An empty errName is what marks success here, so startUnit has to fill it on each refusal.
int methodStartUnit(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  const char* name = nullptr;
  const char* mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &name, &mode);
  if (r < 0) return r;
  std::string job, errName, errMessage;
  self(userdata)->startUnit(name, mode, job, errName, errMessage);
  if (!errName.empty()) return sd_bus_error_set(err, errName.c_str(), errMessage.c_str());
  return sd_bus_reply_method_return(m, "o", job.c_str());
}

int getProperty(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply, void* userdata,
                sd_bus_error* err) {
  std::string value;
  if (!self(userdata)->property(path, property, value)) {
    return sd_bus_error_setf(err, "org.freedesktop.DBus.Error.UnknownObject", "Unknown object '%s'.", path);
  }
  return sd_bus_message_append(reply, "s", value.c_str());
}

// Decides which paths below the unit prefix exist; 0 means no such object. What goes into *found
// becomes the userdata of getProperty, so it must stay the FakeSystemd pointer.
int findUnit(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
  if (!self(userdata)->knows(path)) return 0;
  *found = userdata;
  return 1;
}

// The UNPRIVILEGED flag skips sd-bus's own check of the caller, so a refusal comes from the
// scripted unit.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", methodLoadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUnit", "s", "o", methodGetUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", methodStartUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Offset 0 hands the userdata pointer to getProperty unshifted; the getter finds the unit by
// object path.
const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", getProperty, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", getProperty, 0, 0),
    SD_BUS_PROPERTY("SubState", "s", getProperty, 0, 0),
    SD_BUS_PROPERTY("FreezerState", "s", getProperty, 0, 0),
    SD_BUS_VTABLE_END,
};

// Escapes the name for use in an object path: "velkor.service" ends in "/velkor_2eservice". The
// string is allocated by sd-bus and freed here.
std::string unitPath(const std::string& name) {
  char* p = nullptr;
  if (sd_bus_path_encode(kUnitPrefix, name.c_str(), &p) < 0) return "";
  std::string out = p;
  std::free(p);
  return out;
}

// A path outside the prefix gives 0 and an error gives a negative value; both become "", which
// knows() takes for no unit.
std::string unitName(const std::string& path) {
  char* n = nullptr;
  if (sd_bus_path_decode(path.c_str(), kUnitPrefix, &n) <= 0) return "";
  std::string out = n;
  std::free(n);
  return out;
}

}  // namespace

// Each step runs only if the ones before it succeeded. The name is requested after both tables are
// registered, so a client that sees it finds the objects in place, and the thread starts last
// because the setup uses bus_ from this one.
FakeSystemd::FakeSystemd(const std::string& busAddress) {
  int r = sd_bus_new(&bus_);
  if (r >= 0) r = sd_bus_set_address(bus_, busAddress.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  if (r >= 0) r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1",
                                           "org.freedesktop.systemd1.Manager", kManagerVtable, this);
  if (r >= 0) r = sd_bus_add_fallback_vtable(bus_, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit", kUnitVtable,
                                             findUnit, this);
  if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0);
  if (r < 0) {
    error_ = std::string("fake systemd: ") + std::strerror(-r);
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

// The join has to come before the close, since serve() may still be using bus_.
FakeSystemd::~FakeSystemd() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

// A positive result means more may be queued, so it processes again before waiting. The 20 ms
// limit on the wait bounds how long an idle loop takes to notice stop_.
void FakeSystemd::serve() {
  while (!stop_) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r > 0) continue;
    if (r < 0) return;
    sd_bus_wait(bus_, 20 * 1000);
  }
}

// Replaces the whole entry, so the start count begins again from the new unit's value.
void FakeSystemd::setUnit(const std::string& name, FakeUnit unit) {
  std::lock_guard<std::mutex> lock(mu_);
  units_[name] = std::move(unit);
}

FakeUnit FakeSystemd::unit(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  return units_[name];
}

int FakeSystemd::loadUnit(const std::string& name, std::string& path, bool create) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!units_.count(name)) {
    if (!create) return 0;
    FakeUnit missing;
    missing.loadState = "not-found";
    units_[name] = missing;
  }
  path = unitPath(name);
  return 1;
}

int FakeSystemd::startUnit(const std::string& name, const std::string& mode, std::string& job, std::string& errName,
                           std::string& errMessage) {
  // Copied under the lock but called after its release: mu_ is not recursive, so a callback that
  // used setUnit() or unit() would otherwise deadlock.
  std::function<void()> onStart;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = units_.find(name);
    if (it == units_.end() || it->second.loadState == "not-found") {
      errName = "org.freedesktop.systemd1.NoSuchUnit";
      errMessage = "Unit " + name + " not found.";
      return 0;
    }
    if (mode != "replace") {
      errName = "org.freedesktop.DBus.Error.InvalidArgs";
      errMessage = "Unexpected job mode " + mode;
      return 0;
    }
    FakeUnit& u = it->second;
    if (!u.startErrorName.empty()) {
      errName = u.startErrorName;
      errMessage = u.startErrorMessage;
      return 0;
    }
    // Reached by accepted starts alone; a refused one changes neither the count nor the state.
    ++u.starts;
    u.activeState = u.stateAfterStart;
    onStart = u.onStart;
    job = "/org/freedesktop/systemd1/job/" + std::to_string(++jobs_);
  }
  if (onStart) onStart();
  return 1;
}

bool FakeSystemd::knows(const std::string& path) {
  const std::string name = unitName(path);
  std::lock_guard<std::mutex> lock(mu_);
  return !name.empty() && units_.count(name) > 0;
}

bool FakeSystemd::property(const std::string& path, const std::string& prop, std::string& value) {
  const std::string name = unitName(path);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = units_.find(name);
  if (it == units_.end()) return false;
  const FakeUnit& u = it->second;
  if (prop == "LoadState") {
    value = u.loadState;
  } else if (prop == "ActiveState") {
    value = u.activeState;
  } else if (prop == "SubState") {
    // Derived rather than scripted: "active" gives "running", and any other state, "activating"
    // included, gives "dead".
    value = u.activeState == "active" ? "running" : "dead";
  } else if (prop == "FreezerState") {
    value = u.freezerState;
  } else {
    return false;
  }
  return true;
}

}  // namespace velkor::test
