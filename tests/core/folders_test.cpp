// The application folders, moved into a temporary folder through HOME and the XDG
// variables alone.

#include "core/folders.hpp"
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "core/folders_messages.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zdz::folders;
using namespace zdz::test_support;

// Checks the folder lookups against a process environment that each test controls, since the
// lookups take their input from variables and from files under HOME. SetUp records the listed
// variables, clears them and points HOME into a temporary folder; a test then changes variables
// through set, calls a lookup and compares the path or the error; TearDown puts the recorded
// values back. The environment is shared by the whole process, so nothing else may change it while
// a test runs.
class Folders : public testing::Test {
 protected:
  // The position here is also the index into saved, so a variable added to this list is recorded,
  // cleared and restored without further changes.
  static constexpr const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                                               "XDG_RUNTIME_DIR"};
  TempDir dir;
  // Must stay declared after dir, because members are initialised in declaration order and this
  // one is built from dir.
  fs::path home = dir / "home";
  // nullopt means the variable was unset, which TearDown must keep apart from one set to an empty
  // string.
  std::vector<std::optional<std::string>> saved;

  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // Copies the text before unsetenv, which may invalidate the pointer that getenv returned.
      saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    // Makes home and .config in one call, so the tests can write user-dirs.dirs there directly.
    fs::create_directories(home / ".config");
    set("HOME", home.string());
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved.size(); ++i) {
      if (saved[i]) {
        ::setenv(kVariables[i], saved[i]->c_str(), 1);
      } else {
        ::unsetenv(kVariables[i]);
      }
    }
  }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
};

TEST_F(Folders, RoamingAndLocalFollowTheXdgVariablesElseTheHomeDefaults) {
  struct Case {
    const char* value;  // of XDG_DATA_HOME and XDG_STATE_HOME; nullptr: unset
    bool from_variable;
  };
  const fs::path xdg = dir / "xdg";
  // "ABS" is a marker for an absolute path, which is known only at run time; unset, empty and
  // relative values must all give the home default.
  const Case cases[] = {{nullptr, false}, {"", false}, {"relative/data", false}, {"ABS", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      if (c.value == nullptr) {
        ::unsetenv(name);
      } else {
        set(name, std::string(c.value) == "ABS" ? (xdg / name).string() : c.value);
      }
    }
    auto roaming = roaming_data_dir("app.id");
    auto local = local_data_dir("app.id");
    ASSERT_TRUE(roaming) << roaming.error();
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(*roaming, c.from_variable ? xdg / "XDG_DATA_HOME" / "app.id" : home / ".local/share/app.id");
    EXPECT_EQ(*local, c.from_variable ? xdg / "XDG_STATE_HOME" / "app.id" : home / ".local/state/app.id");
  }
  EXPECT_FALSE(fs::exists(home / ".local"));  // nothing is created
}

TEST_F(Folders, AMissingHomeOrABadIdentifierIsASentence) {
  ::unsetenv("HOME");
  EXPECT_EQ(roaming_data_dir("app.id").error(), kHomeUnknown);
  EXPECT_EQ(documents_dir().error(), kHomeUnknown);
  set("HOME", "relative");
  EXPECT_EQ(local_data_dir("app.id").error(), kHomeUnknown);
  set("XDG_DATA_HOME", (dir / "data").string());
  EXPECT_EQ(*roaming_data_dir("app.id"), dir / "data" / "app.id");  // HOME is not needed then
  // XDG_DATA_HOME is still absolute here, so the error can come only from the identifier. Joined
  // to a path, "/abs" would replace the base entirely and ".." would climb out of it.
  for (const char* bad : {"", ".", "..", "a/b", "/abs"}) {
    EXPECT_EQ(roaming_data_dir(bad).error(), kInvalidIdentifier) << bad;
  }
}

TEST_F(Folders, DocumentsComesFromUserDirsInEitherForm) {
  struct Case {
    const char* file;      // user-dirs.dirs; nullptr: no file
    const char* expected;  // relative to HOME unless absolute
  };
  // The last assignment wins, even when it is a bare $HOME that switches the folder off. Escapes
  // are undone inside the quotes, so \"hi\" gives "hi" and \$x gives a literal $x. $HOME counts
  // only as a whole name, hence $HOMEWORK/x falls back to Documents.
  const Case cases[] = {
      {nullptr, "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", "Papers"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "  XDG_DOCUMENTS_DIR=\"$HOME/My Files/Docs/\"\nXDG_MUSIC_DIR=\"$HOME/Music\"",
       "My Files/Docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Say \\\"hi\\\" \\\\ \\$x\"\n", "Say \"hi\" \\ $x"},
      {"XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"$HOME/second\"\n", "second"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/first\"\nXDG_DOCUMENTS_DIR=\"$HOME\"\n", "Documents"},  // switched off
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "Documents"},
      {"XDG_DOCUMENTS_DIR=\"relative\"\n", "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", "Documents"},
      {"#XDG_DOCUMENTS_DIR=\"/commented\"\n", "Documents"},
      {"XDG_DOCUMENTS_DIRS=\"/other\"\n", "Documents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    // Clears the previous case's file, so that the nullptr case really runs without one.
    fs::remove(home / ".config" / "user-dirs.dirs");
    if (c.file) put(home / ".config" / "user-dirs.dirs", c.file);
    auto documents = documents_dir();
    ASSERT_TRUE(documents) << documents.error();
    fs::path expected = c.expected[0] == '/' ? fs::path(c.expected) : home / c.expected;
    EXPECT_EQ(*documents, expected);
  }
}

TEST_F(Folders, DocumentsReadsUserDirsFromXdgConfigHome) {
  fs::create_directories(dir / "config");
  put(dir / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/FromConfigHome\"\n");
  // The two files name different folders, so the result shows which one was read; a relative
  // XDG_CONFIG_HOME is ignored in favour of .config under HOME.
  put(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/FromDotConfig\"\n");
  set("XDG_CONFIG_HOME", (dir / "config").string());
  EXPECT_EQ(*documents_dir(), home / "FromConfigHome");
  set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(*documents_dir(), home / "FromDotConfig");
}

TEST_F(Folders, RuntimeDirMustBeAPrivateRealFolder) {
  fs::path priv = dir / "run";
  fs::create_directory(priv);
  ::chmod(priv.c_str(), 0700);
  fs::path open_to_all = dir / "open";
  fs::create_directory(open_to_all);
  ::chmod(open_to_all.c_str(), 0755);
  // The link leads to the folder that is accepted under its own path, so its refusal is due to the
  // link alone.
  fs::create_directory_symlink(priv, dir / "link");
  put(dir / "file", "");

  EXPECT_EQ(runtime_dir().error(), kRuntimeDirUnavailable);  // unset
  struct Case {
    fs::path value;
    bool usable;
  };
  const Case cases[] = {{priv, true},          {open_to_all, false},     {dir / "link", false},
                        {dir / "file", false}, {dir / "missing", false}, {"relative", false}};
  for (const Case& c : cases) {
    set("XDG_RUNTIME_DIR", c.value.string());
    auto runtime = runtime_dir();
    EXPECT_EQ(runtime.has_value(), c.usable) << c.value;
    if (runtime) {
      EXPECT_EQ(*runtime, c.value);
    } else {
      EXPECT_EQ(runtime.error(), kRuntimeDirUnavailable);
    }
  }
}

}  // namespace
