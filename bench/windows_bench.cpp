// Speed of the placement memory, in the same run: one Moved event of a viewer handled
// by the window-event handler (its window questions and the placement write) against
// writing the same 40-byte file through the same file calls (folder creation, open
// with truncation, write, close). The ratio is printed as the counter `ratio`.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "core/files_util.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "support/temp_dir.hpp"
#include "windows/windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zdz;
using Clock = std::chrono::steady_clock;

fs::path bench_folder() { return zdz::test_support::run_folder("zdz-windows-bench"); }

void bare_write(files::FileOps& ops, const fs::path& dir, const std::string& bytes) {
  (void)ops.mkdir(dir);
  auto file = files::open_owned(ops, dir / "viewer-bench.json", O_WRONLY | O_CREAT | O_TRUNC);
  if (file) (void)files::write_all(ops, file->get(), bytes);
}

void BM_ViewerMovedAgainstBareWrite(benchmark::State& state) {
  auto services = std::make_shared<windows::WindowServices>();
  services->local_folder = [](desktop::App&) -> Result<fs::path> { return bench_folder() / "handler"; };
  desktop::AppBuilder builder;
  builder.info(desktop::AppInfo{"com.zideruduzu.bench", "Zideruduzu", "0", {}});
  builder.manage(services);
  auto desk = desktop::fake::FakeDesktop::start(std::move(builder));
  if (!desk) {
    state.SkipWithError(desk.error().c_str());
    return;
  }
  desktop::WindowConfig viewer;
  viewer.label = "viewer-bench";
  viewer.x = 10000;
  viewer.y = 10000;
  viewer.width = 12800;
  viewer.height = 7200;
  (void)(*desk)->create_window(viewer);
  const std::string bytes = windows::placement_text(windows::Rect{10000, 10000, 12800, 7200});  // 40 bytes
  const fs::path bare_dir = bench_folder() / "bare" / "viewer-windows";
  fs::create_directories(bare_dir.parent_path());
  files::FileOps& ops = files::real_file_ops();

  Clock::duration handled{}, bare{};
  constexpr int kBatch = 200;
  for (auto _ : state) {
    (*desk)->on_main([&] {
      desktop::Window window((*desk)->app(), "viewer-bench");
      desktop::WindowEvent moved;
      moved.kind = desktop::WindowEvent::Kind::Moved;
      auto start = Clock::now();
      for (int i = 0; i < kBatch; ++i) windows::on_window_event(window, moved);
      handled += Clock::now() - start;
    });
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) bare_write(ops, bare_dir, bytes);
    bare += Clock::now() - start;
  }
  (*desk).reset();
  std::error_code ignored;
  fs::remove_all(bench_folder(), ignored);
  state.counters["ratio"] = std::chrono::duration<double>(handled).count() /
                            std::max(1e-12, std::chrono::duration<double>(bare).count());
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ViewerMovedAgainstBareWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
