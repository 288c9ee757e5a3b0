// The media commands through the command table, in an application on the fake desktop
// whose folders (HOME and the XDG variables) lie in a temporary folder: argument keys,
// reply records, the application's identity, file seam, opener and embedded files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/file_ops_faulty.hpp"
#include "core/folders.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "media/assigned_media.hpp"
#include "media/digest_cache.hpp"
#include "media/media.hpp"
#include "media/media_package.hpp"
#include "media/media_states.hpp"
#include "media/media_test_support.hpp"
#include "media/messages.hpp"
#include "media/package_messages.hpp"
#include "media/transfer_gate.hpp"
#include "shell/app_lifecycle.hpp"
#include "shell/dispatch.hpp"

namespace zdz::media {
namespace {

using desktop::InvokeReply;
using desktop::OpenKind;
using desktop::fake::FakeDesktop;
using testing::read_file;
using testing::write_file;

// Sets environment variables for the life of the value and puts the old values back.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, since the pointer from
  // getenv may no longer hold it afterwards. A variable that was not set is kept as nullopt, which
  // is not the same as one set to an empty text, so the destructor can remove it again.
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  // Removing a variable is recorded just like setting one, so a test may take away what the
  // fixture's constructor has set and still leave the process as it was.
  void unset(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(name);
  }
  // Goes backwards because one name may be saved twice. If HOME was "/h", the fixture sets it to
  // "/tmp/x" and a test then unsets it, the list holds "/h" and then "/tmp/x"; going backwards
  // restores "/tmp/x" first and "/h" last. Forwards, the temporary folder would remain in the
  // environment.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  // The names are kept as plain pointers, so they must outlive this value; the callers here pass
  // string literals.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// What a test can vary about its application. The defaults give the standard identity with an
// opener; a null file_ops or warnings means that nothing of that kind is registered, which is a
// case of its own and not an error.
struct AppSetup {
  std::string identifier = std::string(kStandardIdentifier);
  std::optional<std::string> product_name = std::string(kStandardNamespace);
  bool opener = true;
  std::shared_ptr<files::FileOps> file_ops;
  std::shared_ptr<StartupWarnings> warnings;
  std::map<std::string, std::string> embedded;
};

class MediaCommandsTest : public ::testing::Test {
 protected:
  // The variables are set before a test can start an application, so Documents, state and data all
  // resolve inside home_ and no test touches the real user's folders.
  MediaCommandsTest() {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env_.set("XDG_STATE_HOME", (home_.path() / "state").string());
    env_.set("XDG_DATA_HOME", (home_.path() / "data").string());
  }
  // The application is ended first, while its folders and the environment still stand.
  ~MediaCommandsTest() override { desk_.reset(); }

  // The identifier is copied before setup is moved into launch(), because map_file() builds its
  // path from it. The window is made here and not in launch(), so applications started through
  // launch() alone have none.
  void start(AppSetup setup = {}) {
    identifier_ = setup.identifier;
    auto started = launch(std::move(setup));
    ASSERT_TRUE(started) << started.error();
    desk_ = std::move(*started);
    ASSERT_TRUE(desk_->create_window(desktop::WindowConfig{}));
  }

  // Static, and it hands the application to the caller instead of storing it in desk_, so that one
  // test can run two applications side by side. The media states are added to the builder before
  // the start, one set for each application.
  static Result<std::unique_ptr<FakeDesktop>> launch(AppSetup setup) {
    desktop::AppBuilder builder;
    builder.info(desktop::AppInfo{setup.identifier, setup.product_name, "0.2.496", {}});
    builder.invoke_handler(shell::invoke_handler);
    if (setup.opener) builder.opener_service();
    if (setup.file_ops) builder.manage<files::FileOps>(setup.file_ops);
    if (setup.warnings) builder.manage<StartupWarnings>(setup.warnings);
    // The closure owns a copy of the map, since setup ends with this function while the resolver
    // is still called later. Keys match exactly, leading slash included; an unknown key gives
    // nullopt.
    builder.asset_resolver([embedded = setup.embedded](std::string_view key) -> std::optional<std::string> {
      auto found = embedded.find(std::string(key));
      if (found == embedded.end()) return std::nullopt;
      return found->second;
    });
    manage_media_states(builder);
    return FakeDesktop::start(std::move(builder));
  }

  InvokeReply invoke(const std::string& command, Json args = Json::object()) {
    return desk_->invoke(command, std::move(args));
  }

  fs::path documents() const { return home_.path() / "Documents"; }
  fs::path root() const { return documents() / "Zideruduzu"; }
  // Depends on identifier_, which start() changes. A test that writes the map before start()
  // therefore gets the path of the standard identity.
  fs::path map_file() const {
    return home_.path() / "state" / identifier_ / "media-state" / ".zideruduzu-media-map.json";
  }

  // The reply as its bytes, so the order of the members is checked too.
  static std::string library_reply(const fs::path& folder, std::optional<std::uint64_t> count,
                                   std::optional<std::uint64_t> bytes) {
    Json out = Json::object();
    out["ok"] = true;
    out["reason"] = nullptr;
    out["path"] = folder.string();
    out["name"] = folder.filename().string();
    // A number that was not taken stands in the reply as null, not as a missing member. The open
    // command's replies are expected with nullopt for both.
    out["count"] = count ? Json(*count) : Json(nullptr);
    out["bytes"] = bytes ? Json(*bytes) : Json(nullptr);
    out["exists"] = true;
    return out.dump();
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // application goes before the environment is restored, and the temporary folder goes last.
  testing::TempDir home_;
  ScopedEnv env_;
  std::string identifier_ = std::string(kStandardIdentifier);
  std::unique_ptr<FakeDesktop> desk_;
};

// Uses EXPECT so that it can return a value: a call that wrongly succeeds is reported here, and
// its reply is returned as JSON text, which then also shows up in the caller's comparison.
std::string error_of(const InvokeReply& reply) {
  EXPECT_FALSE(reply.ok) << reply.value.dump();
  return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
}

// The numbered names alone do not decide what is removed: "Bell (2)" has the same bytes as "Bell"
// and goes, while "Bell (3)" has other bytes and stays.
TEST_F(MediaCommandsTest, InitializeCreatesFoldersRemovesSoundCopiesUpdatesTheMapAndCounts) {
  write_file(root() / "Shared" / "SFX" / "Bell.wav", "ding");
  write_file(root() / "Shared" / "SFX" / "Bell (2).wav", "ding");
  write_file(root() / "Shared" / "SFX" / "Bell (3).wav", "dong");
  write_file(root() / "Game Media" / "intro.mp4", "0123456789");
  // Written before start(), with no alias for either address, so that the aliases found afterwards
  // must come from the initialisation.
  write_file(map_file(), R"({
  "https://cdn.example/bell.wav?v=2": "Shared/SFX/Bell (2).wav",
  "https://cdn.example/intro.mp4": "Game Media/intro.mp4",
  "asset::bell": "Shared/SFX/Bell.wav"
})");
  start();

  // A folder name of blanks still leads to the usual root. Of the four folders only the first lies
  // inside the library; the others climb out of it or are absolute, and they are passed over
  // without failing the call.
  Json request = {{"folderName", "   "}, {"folders", {"Shows/Round 1", "../Outside", "C:\\Windows", "/abs"}}};
  InvokeReply reply = invoke("native_media_initialize", {{"request", request}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Bell, Bell (3) and intro are left: 4 + 4 + 10 bytes.
  EXPECT_EQ(reply.value.dump(), library_reply(root(), 3, 18));

  // Nested folders are made in one go, although "Shows" was not asked for by itself.
  EXPECT_TRUE(fs::is_directory(root() / "Shows" / "Round 1"));
  EXPECT_FALSE(fs::exists(documents() / "Outside"));
  EXPECT_FALSE(fs::exists(root() / "Windows"));
  EXPECT_FALSE(fs::exists(root() / "Shared" / "SFX" / "Bell (2).wav"));
  EXPECT_TRUE(fs::exists(root() / "Shared" / "SFX" / "Bell (3).wav"));
  // The copy's address and its new alias went with the copy; the others got their alias.
  EXPECT_EQ(Json::parse(read_file(map_file())), Json::parse(R"({
    "asset::bell": "Shared/SFX/Bell.wav",
    "https://cdn.example/intro.mp4": "Game Media/intro.mp4",
    "url::https://cdn.example/intro.mp4": "Game Media/intro.mp4"})"));
}

// The texts are compared in full, because the caller sees them as they are. A bad argument must be
// answered before the command does any work.
TEST_F(MediaCommandsTest, ArgumentsAreReadWithTheCommandLayersErrors) {
  start();
  struct Case {
    std::string command;
    Json args;
    std::string error;  // empty: the call succeeds
  };
  // A request may be an object or an array read by position. The array of one text fails for its
  // length, while [null, ["From Array"]] passes: null stands for the folder name and the inner
  // list for the folders. A null folderName and unknown members such as "other" are accepted too.
  const Case cases[] = {
      {"native_media_initialize", Json::object(),
       "invalid args `request` for command `native_media_initialize`: command native_media_initialize "
       "missing "
       "required key request"},
      {"native_media_initialize",
       {{"request", 5}},
       "invalid args `request` for command `native_media_initialize`: invalid type: integer `5`, expected "
       "struct "
       "MediaInitRequest"},
      {"native_media_initialize",
       {{"request", {"Zideruduzu"}}},
       "invalid args `request` for command `native_media_initialize`: invalid length 1, expected struct "
       "MediaInitRequest with 2 elements"},
      {"native_media_initialize",
       {{"request", {{"folders", "Game Media"}}}},
       "invalid args `request` for command `native_media_initialize`: invalid type: string \"Game Media\", "
       "expected a sequence"},
      {"native_media_initialize", {{"request", Json::array({nullptr, {"From Array"}})}}, ""},
      {"native_media_initialize", {{"request", {{"folderName", nullptr}, {"other", 1}}}}, ""},
      {"native_media_open", Json::object(),
       "invalid args `request` for command `native_media_open`: command native_media_open missing required "
       "key "
       "request"},
      {"native_media_open",
       {{"request", {{"subfolder", 3}}}},
       "invalid args `request` for command `native_media_open`: invalid type: integer `3`, expected a "
       "string"},
      {"native_media_open", {{"request", {{"url", "https://a/b.mp4"}}}}, ""},
      // Commands without arguments ignore what they are given.
      {"native_media_info", {{"request", 5}}, ""},
      {"native_media_clear", {{"anything", true}}, ""},
  };
  // The cases share one application and one library, so what an earlier case creates is still
  // there for the later ones.
  for (const Case& c : cases) {
    InvokeReply reply = invoke(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok) << c.command << " " << c.args.dump() << ": " << reply.value.dump();
    } else {
      EXPECT_EQ(error_of(reply), c.error) << c.args.dump();
    }
  }
  // Shows that the array form was really read by position, and not just accepted and ignored.
  EXPECT_TRUE(fs::is_directory(root() / "From Array"));
}

TEST_F(MediaCommandsTest, InfoRemovesSoundCopiesAndCountsWithoutTheMapUpkeep) {
  write_file(root() / "a.mp3", std::string(10, 'a'));
  write_file(root() / "Game Media" / "b.mp4", std::string(20, 'b'));
  // This map lies in the library folder itself, not at map_file(). It is also not counted as
  // media: the reply below has two files with 10 + 20 bytes.
  write_file(root() / ".zideruduzu-media-map.json", R"({"https://a/a.mp3":"a.mp3"})");
  start();

  InvokeReply reply = invoke("native_media_info");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), library_reply(root(), 2, 30));
  // No copy was removed, so the map was neither migrated nor given its aliases.
  EXPECT_FALSE(fs::exists(map_file()));

  // The two files hold the same 30 bytes, so the numbered one is removed before counting: 10 + 20
  // + 30 gives 60 bytes in three files.
  write_file(root() / "Shared" / "SFX" / "c.wav", std::string(30, 'c'));
  write_file(root() / "Shared" / "SFX" / "c (2).wav", std::string(30, 'c'));
  reply = invoke("native_media_info");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), library_reply(root(), 3, 60));
  EXPECT_FALSE(fs::exists(root() / "Shared" / "SFX" / "c (2).wav"));
  // Forgetting the removed copy saves the map as loaded, still without aliases; the
  // legacy map itself stays as it was.
  EXPECT_EQ(Json::parse(read_file(map_file())), Json::parse(R"({"https://a/a.mp3":"a.mp3"})"));
  EXPECT_EQ(read_file(root() / ".zideruduzu-media-map.json"), R"({"https://a/a.mp3":"a.mp3"})");
}

TEST_F(MediaCommandsTest, TheApplicationsIdentityAndFoldersDecide) {
  // An identity without a namespace: every command answers the namespace sentence and
  // nothing is created under Documents.
  start(AppSetup{.identifier = "com.example.other", .product_name = std::string("Other")});
  const Json open_request = {{"request", Json::object()}};
  EXPECT_EQ(error_of(invoke("native_media_initialize", {{"request", Json::object()}})), kNamespaceMismatch);
  EXPECT_EQ(error_of(invoke("native_media_info")), kNamespaceMismatch);
  EXPECT_EQ(error_of(invoke("native_media_clear")), kNamespaceMismatch);
  EXPECT_EQ(error_of(invoke("native_media_open", open_request)), kNamespaceMismatch);
  // Even the initialisation, which would otherwise create the library, must stop at the identity
  // check before it touches the disk.
  EXPECT_FALSE(fs::exists(documents()));
  // The first application is ended before the environment changes under it and before start() puts
  // another in its place.
  desk_.reset();

  // Without HOME the Documents folder cannot be found: the folders' own sentence.
  env_.unset("HOME");
  start();
  // The expected sentence is taken from the function that makes it, so this test checks that the
  // command passes it on unchanged and does not depend on its wording.
  auto documents_error = folders::documents_dir();
  ASSERT_FALSE(documents_error);
  EXPECT_EQ(error_of(invoke("native_media_info")), documents_error.error());
}

TEST_F(MediaCommandsTest, ClearDeletesTheMappedFilesOnTheMainThread) {
  write_file(root() / "Game Media" / "a.mp4", "aaaa");
  write_file(root() / "Game Media" / "kept.mp4", "kk");
  write_file(documents() / "outside.mp4", "outside");
  // Three keys lead to the same file, so two of them find it already deleted, which must not fail
  // the call. The last entry points out of the library and must not delete anything there.
  write_file(map_file(), R"({
  "https://a/a.mp4": "Game Media/a.mp4",
  "url::https://a/a.mp4": "Game Media/a.mp4",
  "asset::a": "Game Media/a.mp4",
  "https://a/o.mp4": "../outside.mp4"
})");
  start();

  InvokeReply reply = invoke("native_media_clear");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Only the file without a map entry is left, with its 2 bytes: clearing goes by the map and does
  // not empty the folder.
  EXPECT_EQ(reply.value.dump(), library_reply(root(), 1, 2));
  EXPECT_FALSE(fs::exists(root() / "Game Media" / "a.mp4"));
  EXPECT_TRUE(fs::exists(documents() / "outside.mp4"));
  // The entry that pointed outside is dropped as well, although its file was left alone.
  EXPECT_EQ(read_file(map_file()), "{}");
}

TEST_F(MediaCommandsTest, OpenRevealsTheFolderThroughTheOpenerWithoutWaiting) {
  start();
  // The folder does not exist yet; opening creates it. The reply gives no count and no size, so
  // the library is not walked for it.
  InvokeReply reply = invoke("native_media_open", {{"request", {{"subfolder", "Game Media"}}}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), library_reply(root() / "Game Media", std::nullopt, std::nullopt));
  EXPECT_TRUE(fs::is_directory(root() / "Game Media"));

  // A subfolder of blanks means the library itself.
  reply = invoke("native_media_open", {{"request", {{"subfolder", "  "}}}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), library_reply(root(), std::nullopt, std::nullopt));

  EXPECT_EQ(error_of(invoke("native_media_open", {{"request", {{"subfolder", "C:\\Windows"}}}})),
            kInvalidMediaSubfolder);
  EXPECT_EQ(error_of(invoke("native_media_open", {{"request", {{"subfolder", "../Outside"}}}})),
            kInvalidMediaSubfolder);

  // Four calls were made but only two requests reached the desktop: the invalid subfolders were
  // refused before the opener was asked.
  auto opens = desk_->backend().opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].kind, OpenKind::Reveal);
  EXPECT_EQ(opens[0].target, (root() / "Game Media").string());
  EXPECT_EQ(opens[1].kind, OpenKind::Reveal);
  EXPECT_EQ(opens[1].target, root().string());

  // A file manager that cannot select the folder is asked to open it instead.
  desk_->backend().clear_records();
  // The failure applies to one call only, so the reveal fails and the request to open the path
  // succeeds. A failed call leaves no record, which is why just one is found below.
  desk_->backend().inject_failure("open", "No file manager selects items here.");
  reply = invoke("native_media_open", {{"request", {{"subfolder", "Shows"}}}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  opens = desk_->backend().opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].kind, OpenKind::Path);
  EXPECT_EQ(opens[0].target, (root() / "Shows").string());

  // When neither works, the second answer is the reply.
  desk_->backend().inject_failure("open", "No file manager (os error 2)", std::nullopt, /*once=*/false);
  EXPECT_EQ(error_of(invoke("native_media_open", {{"request", Json::object()}})),
            "No file manager (os error 2)");
}

TEST_F(MediaCommandsTest, OpenWithoutAnOpenerAnswersTheLayersSentence) {
  start(AppSetup{.opener = false});
  // The sentence belongs to the layer that looks for the opener, so the test only asks that there
  // is one.
  const std::string error = error_of(invoke("native_media_open", {{"request", Json::object()}}));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(desk_->backend().opens().empty());
  // The folder was still made, before showing it failed.
  EXPECT_TRUE(fs::is_directory(root()));
}

TEST_F(MediaCommandsTest, FileWorkGoesThroughTheApplicationsFileSeam) {
  auto faulty = std::make_shared<files::FaultyFileOps>();
  // Every mkdir from the first one on fails with "no space". As all three commands make sure of
  // the library folder first, one fault reaches them all.
  faulty->fail_from(files::FileOp::kMkdir, 1, ENOSPC);
  start(AppSetup{.file_ops = faulty});
  // Made by the same conversion from errno as the commands use, so no system wording is fixed
  // here.
  const std::string no_space = files::io_error_from_errno(ENOSPC).message;
  EXPECT_EQ(error_of(invoke("native_media_initialize", {{"request", Json::object()}})), no_space);
  EXPECT_EQ(error_of(invoke("native_media_info")), no_space);
  EXPECT_EQ(error_of(invoke("native_media_open", {{"request", Json::object()}})), no_space);
  // At least one attempt for each command: an earlier failure is not remembered in place of trying
  // again.
  EXPECT_GE(faulty->calls(files::FileOp::kMkdir), 3);
  EXPECT_FALSE(fs::exists(documents()));
}

TEST_F(MediaCommandsTest, TheMediaAppIsFilledFromTheApplication) {
  auto faulty = std::make_shared<files::FaultyFileOps>();
  auto warnings = std::make_shared<testing::RecordingStartupWarnings>();
  start(AppSetup{.product_name = std::nullopt,
                 .file_ops = faulty,
                 .warnings = warnings,
                 .embedded = {{"/sounds/bell.wav", "RIFF"}, {"/index.html", "<!doctype html>"}}});
  const MediaApp app = media_app_for(desk_->app());
  EXPECT_EQ(app.identifier, kStandardIdentifier);
  EXPECT_EQ(app.product_name, std::nullopt);
  // Compares addresses, not contents: the view must point to the very object the application
  // holds, so that faults set on it later take effect.
  EXPECT_EQ(app.file_ops, faulty.get());
  EXPECT_EQ(app.startup_warnings, warnings.get());
  EXPECT_EQ(app.documents_dir(), Result<fs::path>(documents()));
  EXPECT_EQ(app.local_data_dir(), Result<fs::path>(home_.path() / "state" / identifier_));

  // The resolver above returns bytes alone, so the type in the answer is worked out on the media
  // side.
  auto bell = read_bundled_asset(app, "/sounds/bell.wav");
  ASSERT_TRUE(bell);
  EXPECT_EQ(bell->bytes, "RIFF");
  EXPECT_EQ(bell->mime_type, "audio/wav");
  auto page = read_bundled_asset(app, "/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime_type, "text/html; charset=utf-8");
  EXPECT_EQ(read_bundled_asset(app, "/sounds/missing.wav"), std::nullopt);
  desk_.reset();

  // Nothing registered: the real file seam and no start-up report.
  start();
  // Without a registered seam the view still has a usable pointer, while the warnings are null, so
  // code that reports a warning has to check for that.
  const MediaApp plain = media_app_for(desk_->app());
  EXPECT_EQ(plain.file_ops, &files::real_file_ops());
  EXPECT_EQ(plain.startup_warnings, nullptr);
  EXPECT_EQ(plain.states, desk_->app().state<MediaStates>())
      << "every view works with the application's states";
}

// Two applications in one process keep their own locks, caches and transfer tables:
// what one of them records, holds or ends is not seen by the other.
TEST_F(MediaCommandsTest, TwoApplicationsShareNoMediaState) {
  // Both use launch(), since desk_ has room for one. They share the identity and the folders on
  // disk, so a difference between them can only come from state held in memory.
  auto first = launch({});
  ASSERT_TRUE(first) << first.error();
  auto second = launch({});
  ASSERT_TRUE(second) << second.error();
  const MediaApp a = media_app_for((*first)->app());
  const MediaApp b = media_app_for((*second)->app());

  // A picked replacement.
  const fs::path picked = home_.path() / "picked.mp4";
  write_file(picked, "12345");
  struct stat st {};
  ASSERT_EQ(::stat(picked.c_str(), &st), 0);
  // Whole seconds and the rest joined into nanoseconds, the unit in which the replacement's time
  // is registered. Seconds alone would not match a file written partway through a second.
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The size 5 is that of "12345"; with the time it identifies the file as it was when picked.
  ASSERT_TRUE(register_replacement(a, "corva-replacement:t", {picked, 5, mtime}));
  MediaBackupSourceRequest source;
  source.url = "corva-replacement:t";
  EXPECT_EQ(collect_assigned_media(a, source), Result<fs::path>(picked));
  EXPECT_EQ(collect_assigned_media(b, source).error(), "Choose the replacement file again.");

  // A source digest learnt by one of them (the cache file on disk is theirs to share).
  const DigestKey key{picked.string(), 5, 7};
  remember_source_digest(a.state(), a.fs(), key, std::string(64, 'c'), std::nullopt);
  EXPECT_EQ(lookup_source_digest(a.state(), a.fs(), key, std::nullopt), std::string(64, 'c'));
  EXPECT_EQ(lookup_source_digest(b.state(), b.fs(), key, std::nullopt), std::nullopt);

  // An upload folder's lock, the package lock and the media index lock.
  auto upload_a = a.state().uploads.lock_for("folder");
  EXPECT_EQ(a.state().uploads.lock_for("folder"), upload_a);
  EXPECT_NE(b.state().uploads.lock_for("folder"), upload_a);
  {
    // The lock lasts until the end of this block. A second try in the same application does not
    // wait but answers busy at once.
    auto held = try_media_package_lock(a);
    ASSERT_TRUE(held);
    EXPECT_EQ(try_media_package_lock(a).error(), kPackageBusy);
    EXPECT_TRUE(try_media_package_lock(b)) << "the other application's package job is not busy";
  }
  EXPECT_NE(&media_index_lock(a), &media_index_lock(b));

  // A cloud transfer's slot and its prepared id.
  {
    // The slot is given back when it goes out of scope, so the count is 1 inside the block and 0
    // after it.
    auto slot = enter_cloud_transfer(a);
    ASSERT_TRUE(slot) << slot.error();
    EXPECT_EQ(active_cloud_transfers(a), 1u);
    EXPECT_EQ(active_cloud_transfers(b), 0u);
  }
  EXPECT_EQ(active_cloud_transfers(a), 0u);
  auto id = prepare_cloud_transfer(a);
  ASSERT_TRUE(id);
  // The wrong application tries first: its claim fails as cancelled and must not use up the id,
  // which the right one can still claim afterwards.
  EXPECT_EQ(claim_cloud_transfer(b, *id).error(), kUploadCanceledText);
  EXPECT_TRUE(claim_cloud_transfer(a, *id));

  // The exit of one wakes its own waiting transfers only, and stays begun for it alone.
  bool woken_a = false;
  bool woken_b = false;
  {
    ExitWatch watch_a(a.state(), [&] { woken_a = true; });
    ExitWatch watch_b(b.state(), [&] { woken_b = true; });
    // Goes through the service the shell calls at exit, so the link from an application to its own
    // media states is tested too.
    shell::program_lifecycle_services().cancel_transfers((*first)->app());
    EXPECT_TRUE(woken_a);
    EXPECT_FALSE(woken_b);
  }
  EXPECT_TRUE(transfers_exiting(a.state()));
  EXPECT_FALSE(transfers_exiting(b.state()));
  // Ends the first application completely, after which a new watch on the second must still be
  // accepted without being called.
  first->reset();
  bool late_b = false;
  ExitWatch late(b.state(), [&] { late_b = true; });
  EXPECT_FALSE(late_b) << "the other application's end began no exit here";
  EXPECT_FALSE(woken_b);
}

TEST_F(MediaCommandsTest, ConcurrentInitialisationsAllSucceed) {
  // The page and the start-up check may initialise at the same time; both find the
  // same copy, and only one can delete it.
  for (int i = 2; i < 10; ++i) {
    write_file(root() / "Shared" / "SFX" / ("Bell (" + std::to_string(i) + ").wav"), "ding");
  }
  write_file(root() / "Shared" / "SFX" / "Bell.wav", "ding");
  start();
  std::vector<std::future<InvokeReply>> replies;
  for (int i = 0; i < 8; ++i) {
    // All eight calls are started before the first answer is awaited; waiting inside this loop
    // would run them one after another.
    replies.push_back(desk_->invoke_async("native_media_initialize", Json{{"request", Json::object()}}));
  }
  for (auto& reply : replies) {
    InvokeReply answer = reply.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // Each answer must show the final state, also from a call that found a copy already deleted by
    // another.
    EXPECT_EQ(answer.value["count"], 1u);
    EXPECT_EQ(answer.value["bytes"], 4u);
  }
}

}  // namespace
}  // namespace zdz::media
