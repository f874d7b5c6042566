// A sealed, atomic, durable save of a typical 2 KB AppData text against a plain
// write + fsync of the same bytes to the same folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "util.h"
#include "platform/linux/folder_secrets_store.h"

using namespace velkor;

int main() {
  char tmpl[] = "/var/tmp/velkor-bench-XXXXXX";  // a disk-backed folder, not tmpfs
  if (!::mkdtemp(tmpl)) return 2;
  const std::string dir = tmpl;
  ::setenv("ProgramData", (dir + "/pd").c_str(), 1);
  ::setenv("AppData", (dir + "/ad").c_str(), 1);
  std::filesystem::create_directories(dir + "/secrets");
  std::ofstream(dir + "/secrets/AppSecret.bin", std::ios::binary) << std::string(32, '\x11');

  PlatformServices p;
  p.secrets = platform::makeFolderSecretsStore(dir + "/secrets");
  App app(Endpoints{}, std::move(p));
  if (app.Startup(Context::background())) return 2;

  AppData d = AppData::defaults();
  d.UserData = json::Json{{"username", "bench-user"}, {"plan", "premium"}};
  for (int i = 0; i < 8; ++i) {
    d.Locations.push_back(LocationInfo{strformat("Location %d", i), strformat("loc%d.example", i),
                                       strformat("127.0.0.%d", i + 2), 443, 8443, 2083, 443, 9443});
  }
  d.SplitTunnelCustom = "example.org, example.net";
  std::string text = encodeAppData(d);
  if (text.size() > 2048) std::abort();
  text.resize(2048, ' ');  // trailing blanks keep it valid JSON at exactly 2 KB

  const std::string plainPath = app.getConfigPath("plain.bin").value;
  auto plainWrite = [&] {
    int fd = ::open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
      std::abort();
    }
    ::close(fd);
  };
  auto sealedSave = [&] {
    if (app.SaveAppData(text)) std::abort();
  };

  constexpr int kRuns = 200;
  // Interleave the two so that disk state drifts equally for both.
  std::vector<double> plain, sealed;
  for (int i = 0; i < 10; ++i) {
    plainWrite();
    sealedSave();
  }
  for (int i = 0; i < kRuns; ++i) {
    auto a = bench::timeRuns(1, plainWrite);
    auto b = bench::timeRuns(1, sealedSave);
    plain.push_back(a[0]);
    sealed.push_back(b[0]);
  }
  // Adjacent pairs see the same disk weather; the median of their ratios is
  // steadier than the ratio of medians on a shared machine.
  std::vector<double> ratios;
  for (size_t i = 0; i < sealed.size(); ++i) ratios.push_back(sealed[i] / plain[i]);
  const double ratio = bench::median(ratios);
  std::printf("BENCH save_app_data ratio=%.3f target<=1.30\n", ratio);
  std::printf("  save_app_data: median sealed save %.1f us, median plain write+fsync %.1f us, median of %d paired ratios\n",
              bench::median(sealed), bench::median(plain), kRuns);
  std::filesystem::remove_all(dir);
  return 0;
}
