// Paired runs of a case and its floor, for benchmarks that compare the
// program with the least the same work could cost. On a shared machine a
// single timing swings several times over with the load; a case and its floor
// timed one right after the other, in alternating order, see the same load,
// so the ratio of each pair is steady where the times are not. Report the
// median ratio and its range, and the two medians beside it.
//
//   void BM_Hook(benchmark::State& state) {
//     bench::Paired pairs;
//     for (auto _ : state) {
//       if (!pairs.Run([&] { return runHook(); }, [&] { return runFloor(); })) {
//         return state.SkipWithError("a run failed");
//       }
//     }
//     pairs.Report(state);
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

class Paired {
 public:
  // Times one run of each, the floor first every other pair; false when
  // either run reported a failure.
  template <typename Case, typename Floor>
  bool Run(Case&& run_case, Floor&& run_floor) {
    double c = 0, f = 0;
    const bool floor_first = (case_ms_.size() % 2) == 1;
    if (floor_first && !time(run_floor, f)) return false;
    if (!time(run_case, c)) return false;
    if (!floor_first && !time(run_floor, f)) return false;
    case_ms_.push_back(c);
    floor_ms_.push_back(f);
    return true;
  }

  // A pair timed by the caller, for a case whose time is not the whole run
  // (the time to a first event, say); the caller alternates their order.
  void Add(double case_ms, double floor_ms) {
    case_ms_.push_back(case_ms);
    floor_ms_.push_back(floor_ms);
  }

  // Median case and floor times (ms), and the pairs' ratios: median, lowest
  // and highest.
  void Report(benchmark::State& state) const {
    if (case_ms_.empty()) return;
    const std::vector<double> ratios = Ratios();
    state.counters["case_ms"] = median(case_ms_);
    state.counters["floor_ms"] = median(floor_ms_);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_lo"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_hi"] = *std::max_element(ratios.begin(), ratios.end());
  }

  // The pairs' ratios, case over floor, in the order they ran.
  std::vector<double> Ratios() const {
    std::vector<double> ratios;
    for (size_t i = 0; i < case_ms_.size(); ++i) {
      ratios.push_back(floor_ms_[i] > 0 ? case_ms_[i] / floor_ms_[i] : 0);
    }
    return ratios;
  }
  double MedianCase() const { return case_ms_.empty() ? 0 : median(case_ms_); }
  double MedianRatio() const { return case_ms_.empty() ? 0 : median(Ratios()); }

  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  template <typename F>
  static bool time(F& run, double& ms) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = run();
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return ok;
  }

  std::vector<double> case_ms_;
  std::vector<double> floor_ms_;
};

}  // namespace bench
