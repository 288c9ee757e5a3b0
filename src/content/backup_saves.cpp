// The four saves of a page's text to a file the user picks: the window rule, then the
// name and size rules, then the save dialog (from the blocking pool, so the command
// waits for the user there), the extension of the chosen name against the filter's,
// and a durable write beside the target that is renamed over it.

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "content/content.hpp"
#include "content/content_internal.hpp"
#include "content/messages.hpp"
#include "core/files_result.hpp"
#include "core/files_unnamed.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "desktop/app.hpp"
#include "desktop/services.hpp"

namespace zdz::content {

namespace {

constexpr std::size_t kMaxExportBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxThrongwireBytes = std::size_t{2} << 20;

// Only ASCII letters and digits and the characters of `extra`.
bool only_name_characters(std::string_view name, std::string_view extra) {
  for (char c : name) {
    if (!ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

struct SavePlan {
  std::string title;
  desktop::FileFilter filter;
  std::string file_name;
  std::string contents;
};

// The chosen name's extension against the filter's, ASCII without case.
bool has_extension(const fs::path& chosen, std::string_view expected) {
  const std::string extension = chosen.extension().string();
  return extension.size() > 1 &&
         text::equals_ascii_case_insensitive(std::string_view(extension).substr(1), expected);
}

Result<Json> save_with_dialog(desktop::App& app, const SavePlan& plan) {
  desktop::DialogRequest request;
  request.kind = desktop::DialogKind::SaveFile;
  request.title = plan.title;
  request.file_name = plan.file_name;
  request.filter = plan.filter;
  auto chosen = app.save_file_dialog(std::move(request));
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return Json(nullptr);
  const fs::path target = **chosen;
  const std::string& expected = plan.filter.extensions.front();
  if (!has_extension(target, expected)) return fail(fmt::format(kChooseExtension, expected));
  if (!target.has_parent_path() || !target.has_filename()) return fail(std::string(kChosenPathUnusable));
  files::ReplaceOptions options;
  options.temp = target.parent_path() / (".zideruduzu-" + new_uuid_v4_text() + ".tmp");
  // Either the old file or the new one, whole, and the new name lasts once this
  // answers: the folder is synced after the rename.
  // Written without a name where the file system allows it, so a kill mid-save leaves
  // no temporary file in the user's folder.
  auto written = files::durable_replace_unnamed(file_ops_for(app), target, plan.contents, options);
  if (!written) return fail(written.error().error);
  return Json(text::path_to_text_lossy(target));
}

struct CommandRule {
  std::string_view wrong_window;
  bool score_editor_too = false;
};

// The calling window, the arguments, the rules; then the dialog and the write on the
// blocking pool. `plan_for` answers the plan or the refusal of the name or size.
template <class PlanFor>
desktop::Reply run_save(desktop::CommandCall& call, CommandRule rule, PlanFor plan_for) {
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  auto file_name = call.arg<std::string>("filename");
  if (!file_name) return call.fail(file_name.error());
  auto contents = call.arg<std::string>("contents");
  if (!contents) return call.fail(contents.error());
  if (*label != "main" && !(rule.score_editor_too && *label == "corva-score-editor")) {
    return call.fail(std::string(rule.wrong_window));
  }
  Result<SavePlan> plan = plan_for(*file_name, *contents);
  if (!plan) return call.fail(plan.error());
  plan->file_name = *std::move(file_name);
  plan->contents = *std::move(contents);
  return call.on_blocking_pool(
      [plan = *std::move(plan)](desktop::App& app) { return save_with_dialog(app, plan); });
}

SavePlan plan_of(std::string_view title, std::string_view filter_name, std::string_view extension) {
  SavePlan plan;
  plan.title = std::string(title);
  plan.filter = desktop::FileFilter{std::string(filter_name), {std::string(extension)}};
  return plan;
}

// The rule of the two exports: a fixed beginning, ".json", letters, digits, "-" and
// "." only, and at most 64 MiB of text.
Result<SavePlan> export_plan(std::string_view name, std::string_view contents, std::string_view prefix,
                             std::string_view refusal, std::string_view title, std::string_view filter) {
  const bool fits = name.starts_with(prefix) && name.ends_with(".json") && only_name_characters(name, "-.") &&
                    contents.size() <= kMaxExportBytes;
  if (!fits) return fail(std::string(refusal));
  return plan_of(title, filter, "json");
}

}  // namespace

desktop::Reply native_save_game_backup(desktop::CommandCall& call) {
  return run_save(
      call, {kSaveGameFromProducer}, [](std::string_view name, std::string_view) -> Result<SavePlan> {
        if (!name.ends_with("-Game.json") || name.find_first_of("/\\") != std::string_view::npos) {
          return fail(std::string(kInvalidGameBackupName));
        }
        return plan_of("Save game and settings", "Game JSON", "json");
      });
}

desktop::Reply native_save_design_recording(desktop::CommandCall& call) {
  return run_save(call, {kExportRecordingFromProducer}, [](std::string_view name, std::string_view contents) {
    return export_plan(name, contents, "Zideruduzu-Design-Analyzer-", kInvalidDesignExport,
                       "Export Design Analyzer recording", "Recording JSON");
  });
}

desktop::Reply native_save_performance_trace(desktop::CommandCall& call) {
  return run_save(call, {kExportPerformanceFromProducer},
                  [](std::string_view name, std::string_view contents) {
                    return export_plan(name, contents, "Zideruduzu-Performance-", kInvalidPerformanceExport,
                                       "Export show performance history", "Performance JSON");
                  });
}

desktop::Reply native_save_throngwire_transfer(desktop::CommandCall& call) {
  return run_save(call, {kSaveTransferFromProducer, true},
                  [](std::string_view name, std::string_view contents) -> Result<SavePlan> {
                    if (contents.size() > kMaxThrongwireBytes || !name.starts_with("throngwire-") ||
                        !only_name_characters(name, "-._")) {
                      return fail(std::string(kInvalidThrongwireTransfer));
                    }
                    if (name.ends_with(".json"))
                      return plan_of("Save Throngwire transfer", "Throngwire JSON", "json");
                    if (name.ends_with(".csv"))
                      return plan_of("Save Throngwire transfer", "Roster CSV", "csv");
                    return fail(std::string(kChooseThrongwireKind));
                  });
}

}  // namespace zdz::content
