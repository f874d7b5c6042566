#pragma once
// Helpers for benchmarks: every figure is a ratio against a baseline measured
// in the same run, printed as
//   BENCH <name> ratio=<value> target<=<value>
//   <name>: median <subject> us, median <baseline> us over N runs
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velkor::bench {

// `--quick` among the arguments: a few rounds only, so that the test run can
// check that the benchmark still runs and its answers are right. A quick run
// fails only for that, never for a missed target.
bool quickMode(int argc, char** argv);
// Runs `fn` `runs` times and returns each wall time in microseconds.
std::vector<double> timeRuns(int runs, const std::function<void()>& fn);
double median(std::vector<double> v);
// The value at fraction `p` (0..1) of the sorted values (nearest rank).
double percentile(std::vector<double> v, double p);
// Prints the two lines; returns true when the ratio is within the target.
bool report(const std::string& name, double subject, double baseline, double target, const std::string& unit,
            const std::string& subjectLabel, const std::string& baselineLabel, int runs);
// Peak resident set size of this process in KiB.
long peakRssKiB();

}  // namespace velkor::bench
