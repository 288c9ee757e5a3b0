// Installing the virtual display driver: the command that runs this program elevated
// for it, and the elevated mode that checks the package, unpacks its three files into
// a private staging folder, stages the INF, makes and registers the device and binds
// the driver. The staging folder never outlives the mode's work, whatever its outcome,
// and the setup lock is released before the outcome is reported.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "core/zip.hpp"
#include "running_games/game_display.hpp"
#include "running_games/session.hpp"

namespace zdz::running_games {

namespace fs = std::filesystem;

namespace {

// At most `limit` bytes of the open file.
files::IoResult<std::string> read_at_most(files::FileOps& ops, int fd, std::uint64_t limit) {
  std::string out;
  char buffer[65536];
  // One read may give fewer bytes than asked, so the loop runs until the limit or the end of the
  // file. With a limit of 100,000 and full reads, it asks for 65,536 bytes and then 34,464.
  while (out.size() < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
    auto n = ops.read(fd, buffer, want);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

// Steps 11 to 19, with the staging folder made.
Result<std::string> install_from_staging(os::Platform& p, const DisplayPackage& package,
                                         std::shared_ptr<const std::string> bytes, const fs::path& staging,
                                         bool non_interactive) {
  files::FileOps& ops = files::real_file_ops();
  // The archive is opened from the bytes whose digest was already checked, not from the file
  // again, so a later change on disk cannot alter what is unpacked.
  auto archive = zip::ZipReader::open_bytes(std::move(bytes));
  if (!archive) return fail(std::move(archive.error()));
  // The description's list decides what is unpacked: a listed member that is absent fails the
  // setup, and an unlisted one is ignored.
  for (const auto& [name, digest] : package.files) {
    auto index = archive->find(name);
    if (!index) return fail(std::string(zip::kNoSuchMember));
    auto member = archive->open_member(*index);
    if (!member) return fail(std::move(member.error()));
    // One byte past the limit is enough to fail the digest of a longer member.
    std::string content;
    char buffer[65536];
    while (content.size() < kMemberLimit) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, kMemberLimit - content.size()));
      auto n = member->read(buffer, want);
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) break;
      content.append(buffer, *n);
    }
    // The digest is compared before anything is written, so mismatching content never reaches the
    // staging folder. It is a comparison of exact text, so the description's digests must be in
    // the form sha256_hex gives.
    if (crypto::sha256_hex(content) != digest)
      return fail(fmt::format(fmt::runtime(messages::kManifestMismatch), name));
    if (auto written = files::write_new_file(ops, staging / name, content, files::FolderSync::kSkip);
        !written) {
      return fail(written.error());
    }
  }
  const fs::path inf = staging / "MttVDD.inf";
  os::DriverInstaller& installer = *p.installer;
  if (auto staged = installer.stage_inf(inf); !staged) {
    const os::SystemError& e = staged.error();
    // One code alone proves that the publisher awaits approval; the other two can have other
    // causes, so the device log must confirm them. The log is read only for those two and only in
    // a non-interactive run. Code 1459 with a confirming log gives the approval message, code 5
    // the plain refusal.
    const bool trust = e.code == kPublisherTrustCode;
    const bool maybe_trust = e.code == kInteractiveStationCode || e.code == kDriverStoreCode;
    if (non_interactive && (trust || (maybe_trust && log_shows_publisher_approval(inf)))) {
      // The message must begin with kPublisherApproval: publisher_approval() looks for that
      // prefix, and both the exit code and the JSON status depend on it.
      return fail(std::string(messages::kPublisherApproval) +
                  fmt::format(fmt::runtime(messages::kPublisherApprovalTail), e.code));
    }
    return fail(last_error_sentence(messages::kStageRefused, e));
  }
  // Each step builds on the one before: the list, the device in it, its hardware id, its
  // registration, and then the binding by that same id.
  if (auto r = installer.create_device_list(); !r)
    return fail(last_error_sentence(messages::kPrepareDevice, r.error()));
  if (auto r = installer.create_device(); !r)
    return fail(last_error_sentence(messages::kCreateAdapter, r.error()));
  if (auto r = installer.set_hardware_ids({std::string(kVirtualHardwareId)}); !r) {
    return fail(last_error_sentence(messages::kIdentifyAdapter, r.error()));
  }
  if (auto r = installer.register_device(); !r)
    return fail(last_error_sentence(messages::kDeviceDeclined, r.error()));
  auto bound = installer.bind_driver(std::string(kVirtualHardwareId), inf, non_interactive);
  if (!bound) {
    std::string message = last_error_sentence(messages::kBindFailed, bound.error());
    // By now the device is registered, so a failed binding must take it away again. Otherwise the
    // next setup would find the adapter and answer that it is already installed. A failed removal
    // is added to the binding's message and does not replace it.
    if (auto removed = installer.remove_device(); !removed) {
      message += " " + last_error_sentence(messages::kRollbackFailed, removed.error());
    }
    return fail(std::move(message));
  }
  return std::string(*bound ? messages::kInstalledRestart : messages::kInstalled);
}

// Steps 4 to 19, with the setup lock held.
Result<std::string> install_locked(os::Platform& p, bool non_interactive) {
  // This search runs under the setup lock, so two setups cannot both find no adapter and each
  // create one. Any match, whatever its state, ends as success before the package is looked at.
  auto adapters = find_virtual_display_adapters(*p.displays);
  if (!adapters) return fail(std::move(adapters.error()));
  if (!adapters->empty()) return std::string(messages::kAlreadyInstalled);
  auto package = parse_display_package(*p.installer);
  if (!package) return fail(std::move(package.error()));
  auto path = game_display_package_path(*p.folders, package->file_name);
  if (!path) return fail(std::move(path.error()));

  files::FileOps& ops = files::real_file_ops();
  auto fd = files::open_owned(ops, *path, O_RDONLY | O_CLOEXEC);
  if (!fd) return fail(messages::kOpenPackage, fd.error());
  // A folder opens here for reading; it is no package file to open.
  if (auto st = ops.fstat(fd->get()); st && S_ISDIR(st->st_mode)) {
    return fail(std::string(messages::kOpenPackage) + files::io_error_from_errno(EISDIR).message);
  }
  // One byte more than the package may have tells a longer file from the right one.
  auto bytes = read_at_most(ops, fd->get(), package->size + 1);
  if (!bytes) return fail(bytes.error());
  (void)fd->close();
  // For a package of 1,000 bytes, at most 1,001 are read: 1,001 means a longer file and 999 a
  // shorter one, and neither needs its digest computed.
  if (bytes->size() != package->size || crypto::sha256_hex(*bytes) != package->sha256) {
    return fail(std::string(messages::kIntegrityFailed));
  }

  auto windows = p.folders->windows_folder();
  if (!windows) return fail(last_error_sentence(messages::kLocateWindowsFolder, windows.error()));
  if (windows->native().size() >= 32768) {
    return fail(last_error_sentence(messages::kLocateWindowsFolder, os::system_error(122)));
  }
  // log_shows_publisher_approval climbs three parents from the INF to reach the Windows folder, so
  // this depth, Temp and then one folder, must not change without it.
  const fs::path staging = *windows / "Temp" / ("corva-display-" + new_uuid_v4_text());
  if (auto made = p.folders->create_private_folder(staging); !made) {
    return fail(last_error_sentence(
        made.error().descriptor ? messages::kStagingAcl : messages::kStagingFolder, made.error().error));
  }
  auto outcome = install_from_staging(p, *package, std::make_shared<const std::string>(std::move(*bytes)),
                                      staging, non_interactive);
  // Success and failure both pass here; a return placed between making the folder and this point
  // would leave the folder behind. The list is destroyed even if a failure came before its
  // creation, so the installer must accept that call. Removal errors are ignored so that they do
  // not hide the outcome.
  p.installer->destroy_device_list();
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  return outcome;
}

}  // namespace

bool SetupOutcome::publisher_approval() const { return message.starts_with(messages::kPublisherApproval); }

Result<void> start_game_display_setup(os::Platform& p) {
  if (!p.displays->virtual_display_supported()) return fail(std::string(messages::kNoVirtualDisplayDriver));
  if (!game_display_package_available(p)) return fail(std::string(messages::kDriverResourceMissing));
  // Both checks come before this, so no elevated process is started for a setup that could not
  // succeed.
  auto code = run_elevated_and_wait(*p.elevation, kSetupSwitch);
  if (!code) return fail(std::move(code.error()));
  // Codes 1 and 10 end in the same general sentence here; the exact reason stays with the elevated
  // process.
  if (*code != 0) return fail(std::string(messages::kSetupFailed));
  return {};
}

SetupOutcome install_outcome(os::Platform& p, bool non_interactive) {
  if (!p.displays->virtual_display_supported())
    return {std::string(messages::kNoVirtualDisplayDriver), false};
  if (non_interactive) p.installer->set_non_interactive();
  if (!p.elevation->is_administrator()) return {std::string(messages::kAdministratorToInstall), false};
  auto hold = p.setup_mutex->take();
  // The error is itself optional: with a system error inside, taking the lock failed; empty,
  // another change holds it.
  if (!hold) {
    return {hold.error() ? last_error_sentence(messages::kCoordinateSetup, *hold.error())
                         : std::string(messages::kAnotherChange),
            false};
  }
  auto done = install_locked(p, non_interactive);
  (*hold)->release();
  if (!done) return {std::move(done.error()), false};
  return {std::move(*done), true};
}

std::string display_setup_result_line(const SetupOutcome& outcome) {
  const bool approval = !outcome.ok && outcome.publisher_approval();
  Json line = Json::object();
  line["message"] = outcome.message;
  line["ok"] = outcome.ok;
  line["status"] = outcome.ok ? "installed-or-existing" : approval ? "publisher-approval-required" : "failed";
  // The code is this fixed text whenever approval is needed, even if staging failed with 1459 and
  // the log supplied the proof. The message still carries the code staging gave.
  line["trustCode"] = approval ? Json("0xe0000242") : Json(nullptr);
  return json::write_compact(line) + "\n";
}

int setup_exit_code(const SetupOutcome& outcome) {
  if (outcome.ok) return 0;
  return outcome.publisher_approval() ? 10 : 1;
}

bool log_shows_publisher_approval(const fs::path& staged_inf) {
  const fs::path windows = staged_inf.parent_path().parent_path().parent_path();
  files::FileOps& ops = files::real_file_ops();
  auto fd = files::open_owned(ops, windows / "INF" / "setupapi.dev.log", O_RDONLY | O_CLOEXEC);
  if (!fd) return false;
  auto st = ops.fstat(fd->get());
  if (!st) return false;
  const std::uint64_t length = static_cast<std::uint64_t>(st->st_size);
  // Only the end of a long log is read: for 600 KiB reading starts at 88 KiB, for 100 KiB at the
  // beginning.
  const std::uint64_t from = length > kLogTail ? length - kLogTail : 0;
  std::string tail(static_cast<std::size_t>(std::min(length, kLogTail)), '\0');
  auto got = files::read_full_at(ops, fd->get(), from, tail);
  if (!got) return false;
  // Fewer bytes may arrive than the length promised; cutting here keeps the filler zeros out of
  // the search.
  tail.resize(*got);
  const std::string folded = text::ascii_lower(text::utf8_lossy(tail));
  const std::string marker =
      text::ascii_lower(text::utf8_lossy(">>>  [setupcopyoeminf - " + staged_inf.string() + "]"));
  // The last match is taken because the log grows at its end. Text and marker are lowered in the
  // same way, so letter case in the path does not matter.
  const std::size_t at = folded.rfind(marker);
  if (at == std::string::npos) return false;
  const std::size_t start = at + marker.size();
  const std::size_t next = folded.find(">>>  [", start);
  const std::string_view section =
      std::string_view(folded).substr(start, next == std::string::npos ? std::string::npos : next - start);
  // A valid catalog and signature together with the trust error mean that only approval is
  // lacking. A mention of system policy rules that out, and so does any missing phrase.
  return section.find("driver package catalog is valid") != std::string_view::npos &&
         section.find("success: file is signed in authenticode") != std::string_view::npos &&
         section.find("error 0xe0000242") != std::string_view::npos &&
         section.find("forbidden by system policy") == std::string_view::npos;
}

int install_virtual_display(os::Platform& p, bool non_interactive, std::FILE* out) {
  const SetupOutcome outcome = install_outcome(p, non_interactive);
  if (non_interactive) {
    const std::string line = display_setup_result_line(outcome);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  } else {
    p.folders->message_box(outcome.message, std::string(messages::kSetupBoxTitle), !outcome.ok);
  }
  return setup_exit_code(outcome);
}

}  // namespace zdz::running_games
