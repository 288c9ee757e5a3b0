#pragma once
// The goals a bench program measured, printed after its runs as one line each: the
// ratio reached, the bound, and "met" or "not met". A goal measured several times keeps
// its last figure.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "core/runtime.hpp"

namespace zdz::bench {

// Wall and CPU time of the calling thread, for figures the fsync time would hide.
struct Times {
  double wall = 0;
  double cpu = 0;
};

// The thread's CPU clock counts what getrusage counts (user and system time), to the
// nanosecond rather than to the scheduler tick, so one small put still shows.
inline Times now_times() {
  timespec cpu{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  return Times{std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
               static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9};
}

inline Times operator-(const Times& a, const Times& b) { return Times{a.wall - b.wall, a.cpu - b.cpu}; }
inline Times& operator+=(Times& a, const Times& b) {
  a.wall += b.wall;
  a.cpu += b.cpu;
  return a;
}

// Runs `work` and adds the wall and CPU time it took on this thread to `into`; answers
// what `work` answers.
template <class Work>
auto add_time(Times& into, Work&& work) {
  // Added when `work` has returned, whatever it answers (nothing included).
  struct Adder {
    Times& into;
    Times start;
    ~Adder() { into += now_times() - start; }
  } adder{into, now_times()};
  return work();
}

// Anonymous resident memory of this process (RssAnon), after handing freed memory back
// unless told not to.
inline double anonymous_resident_bytes(bool trim = true) {
  if (trim) ::malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::strtod(line.c_str() + 8, nullptr) * 1024;
  return 0;
}

struct Goal {
  double ratio = 0;
  double bound = 0;
  bool at_least = false;  // the ratio must reach the bound rather than stay under it
};

inline std::map<std::string, Goal>& goals() {
  static std::map<std::string, Goal> all;
  return all;
}

inline void record_goal(const std::string& name, double ratio, double bound, bool at_least = false) {
  goals()[name] = Goal{ratio, bound, at_least};
}

// A measured figure printed with the goals it bounds (for instance what a file format
// makes every save rewrite), without a bound of its own.
inline std::map<std::string, double>& figures() {
  static std::map<std::string, double> all;
  return all;
}

inline void record_figure(const std::string& name, double value) { figures()[name] = value; }

// A measurement against its floor timed in the same run: the counters "ratio_to_floor"
// (wall time) and "cpu_ratio_to_floor", and the goals "<what>: CPU / floor" and
// "<what>: wall / floor", each at most `bound`.
inline void report_against_floor(benchmark::State& state, const std::string& what, const Times& ours,
                                 const Times& floor, double bound) {
  state.counters["ratio_to_floor"] = ours.wall / floor.wall;
  state.counters["cpu_ratio_to_floor"] = ours.cpu / floor.cpu;
  record_goal(what + ": CPU / floor", ours.cpu / floor.cpu, bound);
  record_goal(what + ": wall / floor", ours.wall / floor.wall, bound);
}

inline void print_goals() {
  if (goals().empty() && figures().empty()) return;
  std::printf("\nGoals:\n");
  for (const auto& [name, g] : goals()) {
    bool met = g.at_least ? g.ratio >= g.bound : g.ratio <= g.bound;
    std::printf("  %-58s %10.3f  (%s %g)  %s\n", name.c_str(), g.ratio, g.at_least ? ">=" : "<=", g.bound,
                met ? "met" : "not met");
  }
  for (const auto& [name, value] : figures())
    std::printf("  %-58s %10.3f  (measured)\n", name.c_str(), value);
}

}  // namespace zdz::bench

// BENCHMARK_MAIN with the goal lines after the runs; `cleanup` (a callable) then
// removes what the runs left on disk. The allocator is set up as the program sets it.
#define ZDZ_BENCH_MAIN_WITH_GOALS(cleanup)                              \
  int main(int argc, char** argv) {                                     \
    ::zdz::runtime::limit_allocator_arenas();                           \
    ::benchmark::Initialize(&argc, argv);                               \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::benchmark::RunSpecifiedBenchmarks();                              \
    ::benchmark::Shutdown();                                            \
    ::zdz::bench::print_goals();                                        \
    (cleanup)();                                                        \
    return 0;                                                           \
  }
