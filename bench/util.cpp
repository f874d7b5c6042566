/*
 * Times functions, reduces the samples to a median or percentile, and prints a subject's figure as
 * a ratio to its baseline. It also reads the process's own peak memory from /proc.
 */
#include "util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace velkor::bench {

bool quickMode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--quick") return true;
  }
  return false;
}

std::vector<double> timeRuns(int runs, const std::function<void()>& fn) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return out;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Ranks count from 1: p=0.5 of 4 values gives rank 2, index 1, and p=0.95 of 11 gives rank 11,
  // index 10. Below rank 1 the smallest value is used.
  const double rank = std::ceil(p * double(v.size()));
  const size_t i = rank < 1 ? 0 : std::min(v.size() - 1, size_t(rank) - 1);
  return v[i];
}

bool report(const std::string& name, double subject, double baseline, double target, const std::string& unit,
            const std::string& subjectLabel, const std::string& baselineLabel, int runs) {
  const double ratio = baseline > 0 ? subject / baseline : 0;
  std::printf("BENCH %s ratio=%.3f target<=%.2f\n", name.c_str(), ratio, target);
  std::printf("  %s: median %s %.1f %s, median %s %.1f %s over %d runs\n", name.c_str(), subjectLabel.c_str(), subject,
              unit.c_str(), baselineLabel.c_str(), baseline, unit.c_str(), runs);
  std::fflush(stdout);
  return ratio <= target;
}

long peakRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // stol skips the padding and stops at the unit, so "VmHWM:   5120 kB" gives 5120; -1 means the
    // line was not found.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace velkor::bench
