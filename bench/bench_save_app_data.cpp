// A whole SaveAppData of a typical 2 KB text (decode into the record, seal,
// durable atomic replace) against the durable floor on the same bytes in the
// same folder: a fresh file, write, fdatasync, rename over the target, fsync
// of the folder. The old baseline, a plain truncate-write-fsync in place
// (neither atomic nor durable for the name), is printed for information.
// Target 1.25: the floor has neither the JSON decode nor the sealing, which a
// save cannot skip or overlap with its own write (the bytes come from them);
// they cost tens of microseconds against a floor of a few hundred, and more
// right after a sync, when the thread resumes on cold caches.
// `--quick`: 20 rounds; fails only when a save fails or does not read back.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "platform/linux/folder_secrets_store.h"
#include "storage/crypto.h"
#include "util.h"

using namespace velkor;

namespace {

void writeAll(int fd, const std::string& bytes) {
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quickMode(argc, argv);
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
  // The floor writes what a save writes: the sealed text.
  const std::string blob = storage::Encrypt(text, app.encryptionKey).value;

  const std::string folder = app.getConfigPath("").value;
  const std::string plainPath = folder + "plain.bin";
  int seq = 0;
  auto floorReplace = [&] {
    const std::string tmp = strformat("%s.floor.%d.tmp", folder.c_str(), seq++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    writeAll(fd, blob);
    if (::fdatasync(fd) != 0 || ::close(fd) != 0) std::abort();
    if (::rename(tmp.c_str(), (folder + "floor.bin").c_str()) != 0) std::abort();
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) std::abort();
    ::close(dfd);
  };
  auto plainWrite = [&] {
    int fd = ::open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    writeAll(fd, blob);
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
  };
  auto save = [&] {
    if (app.SaveAppData(text)) std::abort();
  };

  const int runs = quick ? 20 : 200;
  // Interleaved so that disk state drifts alike for all three.
  std::vector<double> floor, saves, plain;
  for (int i = 0; i < (quick ? 2 : 10); ++i) {
    floorReplace();
    save();
    plainWrite();
  }
  for (int i = 0; i < runs; ++i) {
    // Each operation leaves metadata (a freed inode, a truncated block) for
    // the next journal commit to carry: alternate who goes first.
    if (i % 2 == 0) {
      floor.push_back(bench::timeRuns(1, floorReplace)[0]);
      saves.push_back(bench::timeRuns(1, save)[0]);
    } else {
      saves.push_back(bench::timeRuns(1, save)[0]);
      floor.push_back(bench::timeRuns(1, floorReplace)[0]);
    }
    plain.push_back(bench::timeRuns(1, plainWrite)[0]);
  }
  // Adjacent runs see the same disk weather; the median of their ratios is
  // steadier than the ratio of medians on a shared machine.
  std::vector<double> ratios, plainRatios;
  for (size_t i = 0; i < saves.size(); ++i) {
    ratios.push_back(saves[i] / floor[i]);
    plainRatios.push_back(saves[i] / plain[i]);
  }
  std::printf("BENCH save_app_data ratio=%.3f target<=1.25\n", bench::median(ratios));
  std::printf(
      "  save_app_data: median SaveAppData %.1f us, median durable floor (fresh file, write, fdatasync, rename, "
      "folder fsync) %.1f us, median of %d paired ratios\n",
      bench::median(saves), bench::median(floor), runs);
  std::printf("  save_app_data (information): median plain write+fsync in place %.1f us; SaveAppData against it %.3f\n",
              bench::median(plain), bench::median(plainRatios));
  // What a save computes before it touches the disk, for the reader of the
  // figures: in a tight loop, and right after a durable write (as in a save
  // that follows another).
  auto decodeAndSeal = [&] {
    AppData rec;
    if (decodeAppDataInto(rec, text) || !storage::Encrypt(text, app.encryptionKey).ok()) std::abort();
  };
  auto compute = bench::timeRuns(runs, decodeAndSeal);
  std::vector<double> afterSync;
  for (int i = 0; i < runs; ++i) {
    floorReplace();
    afterSync.push_back(bench::timeRuns(1, decodeAndSeal)[0]);
  }
  std::printf(
      "  save_app_data (information): median decode + seal alone %.1f us, right after a durable write %.1f us\n",
      bench::median(compute), bench::median(afterSync));
  // The last save is what a load reads back.
  auto loaded = app.LoadAppData();
  const bool roundTrip = loaded.ok() && loaded.value == text;
  if (!roundTrip) std::fprintf(stderr, "bench_save_app_data: the saved record did not read back\n");
  std::filesystem::remove_all(dir);
  return roundTrip ? 0 : 1;
}
