/*
 * Fixtures that change something in the constructor and put it back in the destructor, with small
 * helpers for whole files. The environment and the log sink belong to the whole process, and each
 * fixture restores what it found, so nested ones must end in the reverse order of their start.
 */
#include "support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_os.h"

namespace velkor::test {

TempDir::TempDir() : path_(os::makeTempDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error_code a failed removal is dropped instead of thrown out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before setEnv can overwrite it; had_ tells an empty variable from an
  // unset one.
  if (const char* v = std::getenv(name)) {
    had_ = true;
    old_ = v;
  }
  os::setEnv(name, value);
}

ScopedEnv::~ScopedEnv() {
  os::setEnv(name_.c_str(), had_ ? old_.c_str() : nullptr);
}

LogCapture::LogCapture() {
  // The sink keeps this, so the capture must stay at one address until the destructor puts
  // previous_ back.
  previous_ = log::setSink([this](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  });
}

LogCapture::~LogCapture() { log::setSink(std::move(previous_)); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool LogCapture::contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string LogCapture::joined() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string readFileOrEmpty(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A missing file gives the same empty string as an empty one.
  ss << f.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

MachineSecrets::MachineSecrets(const std::string& d, std::string k, std::string tok)
    : dir(d), key(std::move(k)), serviceToken(std::move(tok)) {
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  // The result of create_directory is not looked at: if the folder is not there, writeFile throws
  // here.
  writeFile(dir + "/AppSecret.bin", key);
  if (!serviceToken.empty()) writeFile(dir + "/ServiceToken.sz", serviceToken);
}

}  // namespace velkor::test
