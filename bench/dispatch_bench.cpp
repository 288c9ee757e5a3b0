// Matching a command name against the command table, in the same run:
//  - a lookup in the whole table (every name, and near misses: other case, a trailing
//    space, a prefix) against the same lookups in a table of 16 names built the same
//    way: the cost must not depend on the table's size (goal: ratio at most 1.5);
//  - for contrast, a plain scan of the whole table comparing every name;
//  - the allocations made while matching (goal: none).

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "shell/command_table.hpp"
#include "shell/name_index.hpp"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Counting replacements of the global allocation functions; kept out of line so the
// compiler does not pair an inlined free with the library's own operator new.
__attribute__((noinline)) void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// Sixteen names of the table, as a table of their own.
constexpr std::array<std::string_view, 16> kSmallNames = {
    "native_open_external",    "native_startup_begin",      "native_startup_status",
    "native_local_entity_put", "native_local_entity_patch", "native_local_store_flush",
    "native_recovery_mode",    "native_open_viewer",        "native_media_resolve",
    "native_lan_start",        "mac_local_capabilities",    "running_game_windows",
    "native_music_catalog",    "native_transfer_status",    "workshop_stage",
    "game_display_status"};
constexpr zdz::shell::NameIndex<16> kSmall(kSmallNames);

// Both tables are asked through a call the compiler cannot see into, as the dispatcher
// asks the real one.
__attribute__((noinline)) bool in_small_table(std::string_view name) { return kSmall.find(name) >= 0; }
__attribute__((noinline)) bool in_whole_table(std::string_view name) {
  return zdz::shell::find_command(name) != nullptr;
}

std::vector<std::string> lookups_of(const std::vector<std::string_view>& names) {
  std::vector<std::string> out;
  for (auto n : names) {
    out.emplace_back(n);
    std::string upper(n);
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    out.push_back(upper);
    out.push_back(std::string(n) + " ");
    out.emplace_back(n.substr(0, n.size() - 1));
  }
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_NameMatching(benchmark::State& state) {
  std::vector<std::string_view> all;
  for (const auto& e : zdz::shell::command_table()) all.push_back(e.name);
  std::vector<std::string> full_lookups = lookups_of(all);
  std::vector<std::string> small_kinds =
      lookups_of(std::vector<std::string_view>(kSmallNames.begin(), kSmallNames.end()));
  // The same number of lookups on both sides, hits and misses in the same proportion.
  std::vector<std::string> small_lookups;
  for (std::size_t i = 0; i < full_lookups.size(); ++i)
    small_lookups.push_back(small_kinds[i % small_kinds.size()]);
  double full = 0, small = 0, scan = 0;
  std::size_t allocated = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    std::size_t before = allocations.load();
    auto t0 = Clock::now();
    for (const auto& name : full_lookups) found += in_whole_table(name);
    auto t1 = Clock::now();
    for (const auto& name : small_lookups) found += in_small_table(name);
    auto t2 = Clock::now();
    allocated += allocations.load() - before;
    for (const auto& name : full_lookups) {
      for (const auto& e : zdz::shell::command_table()) {
        if (e.name == name) {
          ++found;
          break;
        }
      }
    }
    auto t3 = Clock::now();
    full += seconds(t1 - t0);
    small += seconds(t2 - t1);
    scan += seconds(t3 - t2);
    benchmark::DoNotOptimize(found);
  }
  double per_lookup =
      full / static_cast<double>(state.iterations()) / static_cast<double>(full_lookups.size());
  state.counters["ns_per_lookup"] = per_lookup * 1e9;
  state.counters["ratio_to_16_names"] = full / small;
  state.counters["scan_ratio"] = scan / full;
  state.counters["allocations"] = static_cast<double>(allocated);
}
BENCHMARK(BM_NameMatching)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
