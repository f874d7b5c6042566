#include "platform/linux/xdg_autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace velkor::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string home() {
  std::string h = env("HOME");
  if (h.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  return h;
}

Error sysError(const std::string& what, int e) { return Error::FromErrno(e, what + ": " + std::strerror(e)); }

// The whole file, or ENOENT kept as the error's number.
Result<std::string> readText(const std::string& path) {
  Result<std::string> r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    r.err = sysError("open " + path, errno);
    return r;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = sysError("read " + path, errno);
      break;
    }
    if (n == 0) break;
    r.value.append(buf, static_cast<size_t>(n));
    if (r.value.size() > (1u << 20)) {
      r.err = Error::New("read " + path + ": larger than 1 MiB");
      break;
    }
  }
  ::close(fd);
  return r;
}

Error mkdirs(const std::string& path) {
  if (path.empty()) return Error::New("no folder");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : sysError("mkdir " + path, ENOTDIR);
  }
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto e = mkdirs(path.substr(0, slash))) return e;
  }
  // The base-directory rules: folders made for the user's configuration are the user's alone.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir " + path, errno);
  return Error();
}

// A fresh file beside the target, renamed over it: a session that starts
// meanwhile reads the old entry or the new one, never half of one.
Error writeWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("create " + tmp, errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = sysError("write " + tmp, errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error e = sysError("write " + tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = sysError("rename " + tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return Error();
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The value of `key` in the [Desktop Entry] group, or "" when absent.
std::string entryValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (!t.empty() && t.front() == '[') {
      inEntry = t == "[Desktop Entry]";
      continue;
    }
    if (!inEntry || t.empty() || t.front() == '#') continue;
    const auto eq = t.find('=');
    if (eq != std::string::npos && trim(t.substr(0, eq)) == key) return trim(t.substr(eq + 1));
  }
  return "";
}

// The program an Exec line starts: its first word, quotes taken off.
std::string execProgram(const std::string& exec) {
  if (!exec.empty() && exec.front() == '"') {
    const auto end = exec.find('"', 1);
    return end == std::string::npos ? std::string() : exec.substr(1, end - 1);
  }
  return exec.substr(0, exec.find_first_of(" \t"));
}

}  // namespace

Result<std::string> autostartEntryText(const std::string& installed) {
  Result<std::string> r;
  std::istringstream in(installed);
  std::string line;
  bool inEntry = false;
  bool execDone = false;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (!t.empty() && t.front() == '[') inEntry = t == "[Desktop Entry]";
    if (inEntry && !execDone && t.rfind("Exec", 0) == 0) {
      const auto eq = t.find('=');
      if (eq != std::string::npos && trim(t.substr(0, eq)) == "Exec") {
        const std::string exec = trim(t.substr(eq + 1));
        line = "Exec=" + exec + " " + kStartHiddenArgument;
        // Once the package is gone the session skips the entry instead of failing at every login.
        if (entryValue(installed, "TryExec").empty()) line += "\nTryExec=" + execProgram(exec);
        execDone = true;
      }
    }
    r.value += line;
    r.value += '\n';
  }
  if (!execDone) r.err = Error::New("the installed desktop entry has no Exec line");
  return r;
}

XdgAutostart::XdgAutostart(std::string autostartDir, std::vector<std::string> dataDirs, std::string entryName)
    : autostartDir_(std::move(autostartDir)), dataDirs_(std::move(dataDirs)), entryName_(std::move(entryName)) {}

std::unique_ptr<XdgAutostart> XdgAutostart::fromEnvironment(const std::string& entryName) {
  const std::string h = home();
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') config = h.empty() ? "" : h + "/.config";
  std::vector<std::string> data;
  std::string dataHome = env("XDG_DATA_HOME");
  if (dataHome.empty() || dataHome.front() != '/') dataHome = h.empty() ? "" : h + "/.local/share";
  if (!dataHome.empty()) data.push_back(dataHome);
  std::string dirs = env("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  std::istringstream in(dirs);
  for (std::string d; std::getline(in, d, ':');) {
    if (!d.empty() && d.front() == '/') data.push_back(d);
  }
  return std::make_unique<XdgAutostart>(config.empty() ? "" : config + "/autostart", std::move(data), entryName);
}

Result<bool> XdgAutostart::isEnabled() {
  Result<bool> r;
  if (autostartDir_.empty()) return r;
  auto text = readText(entryPath());
  if (!text.ok()) {
    if (!isNotExist(text.err)) r.err = Error::Wrap("failed to read the autostart entry: %w", text.err);
    return r;
  }
  // Only an entry that starts the installed program is ours (not a development build's, nor
  // another program's under our name).
  auto installed = findInstalled();
  if (!installed.ok()) return r;
  const std::string program = execProgram(entryValue(installed.value, "Exec"));
  if (program.empty() || execProgram(entryValue(text.value, "Exec")) != program) return r;
  // An entry the user switched off in the session's settings stays, marked.
  r.value = entryValue(text.value, "Hidden") != "true" && entryValue(text.value, "X-GNOME-Autostart-enabled") != "false";
  return r;
}

Result<std::string> XdgAutostart::findInstalled() const {
  Result<std::string> installed;
  std::string searched;
  for (const auto& dir : dataDirs_) {
    installed = readText(dir + "/applications/" + entryName_);
    if (installed.ok() || !isNotExist(installed.err)) return installed;
    searched += (searched.empty() ? "" : ", ") + dir + "/applications";
  }
  if (dataDirs_.empty() || isNotExist(installed.err)) {
    installed.err = Error::FromErrno(ENOENT, "the installed desktop entry " + entryName_ + " was not found in " +
                                                 (searched.empty() ? std::string("any data folder") : searched));
  }
  return installed;
}

Error XdgAutostart::enable() {
  if (autostartDir_.empty()) return Error::New("cannot start with the system: no home folder is known");
  Result<std::string> installed = findInstalled();
  if (!installed.ok()) return Error::Wrap("cannot start with the system: %w", installed.err);
  auto text = autostartEntryText(installed.value);
  if (!text.ok()) return Error::Wrap("cannot start with the system: %w", text.err);
  if (auto e = mkdirs(autostartDir_)) return Error::Wrap("cannot start with the system: %w", e);
  if (auto e = writeWhole(entryPath(), text.value)) return Error::Wrap("cannot start with the system: %w", e);
  return Error();
}

Error XdgAutostart::refresh() {
  if (autostartDir_.empty()) return Error();
  auto text = readText(entryPath());
  auto installed = findInstalled();
  if (!text.ok() || !installed.ok()) return Error();
  // Another program's entry, or one the user switched off, is left as it is.
  const std::string program = execProgram(entryValue(installed.value, "Exec"));
  if (program.empty() || execProgram(entryValue(text.value, "Exec")) != program) return Error();
  if (entryValue(text.value, "Hidden") == "true" || entryValue(text.value, "X-GNOME-Autostart-enabled") == "false") {
    return Error();
  }
  auto want = autostartEntryText(installed.value);
  if (!want.ok() || want.value == text.value) return Error();
  if (auto e = writeWhole(entryPath(), want.value)) return Error::Wrap("failed to update the autostart entry: %w", e);
  return Error();
}

Error XdgAutostart::disable() {
  if (autostartDir_.empty()) return Error();
  if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT) {
    return Error::Wrap("failed to remove the autostart entry: %w", sysError("remove " + entryPath(), errno));
  }
  return Error();
}

std::unique_ptr<Autostart> makeAutostart() { return XdgAutostart::fromEnvironment("velkor-vpn.desktop"); }

}  // namespace velkor::platform
