// Per-user folders: which directory each environment gives, and how private directories are made.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "platform/folders.h"

namespace {
namespace fs = std::filesystem;
using velmora::AppHandle;
using velmora::platform::config_dir;
using velmora::platform::create_private_dir;
using velmora::platform::download_dir;

// The home folder expected when HOME cannot be used; empty if the user has no entry.
std::string passwd_home() {
  passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. stat follows
// links, so a link reports its target's mode. If stat fails, the expectation records it and the
// result is 0.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every test gets a fresh root folder and its own HOME and XDG variables, restored afterwards.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-folders-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      // An unset variable is saved as nullopt, not as "", so that TearDown unsets it again instead
      // of leaving it empty. Entries line up with kVars by index.
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    set("HOME", (root_ / "home").string());
    set("XDG_CONFIG_HOME", std::nullopt);
    set("XDG_DOWNLOAD_DIR", std::nullopt);
    // Only the home folder itself exists at first: no .config and no Downloads, so a test that
    // needs them makes them.
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kVars); ++i) set(kVars[i], saved_[i]);
    std::error_code ec;
    // Gives the owner full access to the root folder again before removal. This does not reach
    // subfolders, so tests that lock one unlock it themselves.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  // "$R" in a case stands for the test's root folder, "$P" for the password database's home.
  std::string expand(std::string s) const {
    // Both tokens are two characters long, hence the 2. "$R/cfg" becomes the root folder followed
    // by "/cfg", and "$HOME" passes through untouched.
    for (auto [token, value] : {std::pair<std::string, std::string>{"$R", root_.string()}, {"$P", passwd_home()}})
      for (auto at = s.find(token); at != std::string::npos; at = s.find(token)) s.replace(at, 2, value);
    return s;
  }
  // Passes nullopt on, so that set() unsets the variable rather than emptying it.
  std::optional<std::string> expand(const std::optional<std::string>& s) const {
    if (!s) return s;
    return expand(*s);
  }
  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // Replaces whatever the file held. The temporary stream closes at the end of the statement, so
    // the text is there for the lookup that follows.
    std::ofstream(file) << text;
  }

  static constexpr const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"};
  fs::path root_;
  std::vector<std::optional<std::string>> saved_;
};

// XDG_CONFIG_HOME counts only when absolute, and then HOME does not matter. Otherwise the result
// is .config under HOME, and a HOME that is unset, empty or relative gives way to the password
// database.
TEST_F(Folders, ConfigDirFollowsXdgConfigHomeAndHome) {
  struct Case {
    const char* name;
    // nullopt means unset and "" means set but empty; the cases expect the same fallback for both.
    std::optional<std::string> home, xdg;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"absolute XDG_CONFIG_HOME", "$R/home", "$R/cfg", "$R/cfg/velmora"},
      {"relative XDG_CONFIG_HOME is ignored", "$R/home", "rel/cfg", "$R/home/.config/velmora"},
      {"empty XDG_CONFIG_HOME", "$R/home", "", "$R/home/.config/velmora"},
      {"no XDG_CONFIG_HOME", "$R/home", std::nullopt, "$R/home/.config/velmora"},
      {"absolute XDG_CONFIG_HOME without HOME", std::nullopt, "$R/cfg", "$R/cfg/velmora"},
      {"no HOME: the password database", std::nullopt, std::nullopt, "$P/.config/velmora"},
      {"empty HOME: the password database", "", std::nullopt, "$P/.config/velmora"},
      {"relative HOME: the password database", "relhome", std::nullopt, "$P/.config/velmora"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("HOME", expand(c.home));
    set("XDG_CONFIG_HOME", expand(c.xdg));
    auto dir = config_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, fs::path(expand(c.expected)));
    EXPECT_FALSE(fs::exists(*dir));  // finding it creates nothing
  }
}

// The cases fix the order of the sources: a usable entry in user-dirs.dirs, then an absolute
// XDG_DOWNLOAD_DIR from the environment, then ~/Downloads, then the configuration directory. An
// entry naming a folder that does not exist is passed over.
TEST_F(Folders, DownloadDirFollowsUserDirsThenDownloadsThenConfig) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg_config;    // XDG_CONFIG_HOME
    std::optional<std::string> user_dirs;     // user-dirs.dirs in the configuration base folder
    std::optional<std::string> env_download;  // XDG_DOWNLOAD_DIR in the environment
    // Often includes a rival folder, so that choosing the wrong source gives a different path
    // instead of passing by chance.
    std::vector<std::string> dirs;            // folders that exist
    std::string expected;
  };
  // In the case with comments, all four folders exist, but "a" is commented out, "b" lacks quotes
  // and "d" belongs to another key, which leaves "c" despite the blanks around its line. An entry
  // of "$HOME/" is valid and gives the home folder itself, even though Downloads exists.
  const std::vector<Case> cases = {
      {"user-dirs under HOME", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\n", std::nullopt,
       {"$R/home/Pobrane", "$R/home/Downloads"}, "$R/home/Pobrane"},
      {"user-dirs absolute", std::nullopt, "XDG_DOWNLOAD_DIR=\"$R/abs-dl\"\n", std::nullopt, {"$R/abs-dl"}, "$R/abs-dl"},
      {"user-dirs trailing slash", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/Pobrane/\"\n", std::nullopt,
       {"$R/home/Pobrane"}, "$R/home/Pobrane"},
      {"user-dirs set to HOME itself", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt,
       {"$R/home/Downloads"}, "$R/home"},
      {"user-dirs relative value is ignored", std::nullopt, "XDG_DOWNLOAD_DIR=\"Pobrane\"\n", std::nullopt,
       {"$R/home/Pobrane", "$R/home/Downloads"}, "$R/home/Downloads"},
      {"user-dirs $HOME without slash is ignored", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOMEx\"\n", std::nullopt,
       {"$R/home/Downloads"}, "$R/home/Downloads"},
      {"user-dirs folder missing", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n", std::nullopt,
       {"$R/home/Downloads"}, "$R/home/Downloads"},
      {"user-dirs comments, unquoted lines, last valid line wins", std::nullopt,
       "# XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=$HOME/b\n  XDG_DOWNLOAD_DIR = \"$HOME/c\"\n"
       "XDG_DESKTOP_DIR=\"$HOME/d\"\n",
       std::nullopt, {"$R/home/a", "$R/home/b", "$R/home/c", "$R/home/d"}, "$R/home/c"},
      {"user-dirs under absolute XDG_CONFIG_HOME", "$R/cfg", "XDG_DOWNLOAD_DIR=\"$HOME/FromXdg\"\n", std::nullopt,
       {"$R/home/FromXdg"}, "$R/home/FromXdg"},
      {"user-dirs wins over the environment", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/FromFile\"\n", "$R/from-env",
       {"$R/home/FromFile", "$R/from-env"}, "$R/home/FromFile"},
      {"environment absolute", std::nullopt, std::nullopt, "$R/from-env", {"$R/from-env", "$R/home/Downloads"},
       "$R/from-env"},
      {"environment relative is ignored", std::nullopt, std::nullopt, "from-env", {"$R/home/Downloads"},
       "$R/home/Downloads"},
      {"only ~/Downloads", std::nullopt, std::nullopt, std::nullopt, {"$R/home/Downloads"}, "$R/home/Downloads"},
      {"nothing: the configuration directory", std::nullopt, std::nullopt, std::nullopt, {},
       "$R/home/.config/velmora"},
      {"nothing: the configuration directory under XDG_CONFIG_HOME", "$R/cfg", std::nullopt, std::nullopt, {},
       "$R/cfg/velmora"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The cases share one root, so the folders and the user-dirs.dirs of the case before must go,
    // or they would answer for this one. The home folder is made again because HOME still points
    // to it.
    for (const char* sub : {"home", "cfg", "abs-dl", "from-env"}) fs::remove_all(root_ / sub, ec);
    fs::create_directories(root_ / "home");
    set("XDG_CONFIG_HOME", expand(c.xdg_config));
    set("XDG_DOWNLOAD_DIR", expand(c.env_download));
    // The file lies beside the application's folder, not in it: with XDG_CONFIG_HOME at "$R/cfg"
    // it is "$R/cfg/user-dirs.dirs", otherwise it is under home/.config.
    fs::path base = c.xdg_config ? fs::path(expand(*c.xdg_config)) : root_ / "home" / ".config";
    // The file's own "$HOME" is the variable GLib expands, so only "$R" is filled in here.
    if (c.user_dirs) {
      std::string text = *c.user_dirs;
      for (auto at = text.find("$R"); at != std::string::npos; at = text.find("$R")) text.replace(at, 2, root_.string());
      write(base / "user-dirs.dirs", text);
    }
    for (const auto& d : c.dirs) fs::create_directories(expand(d));
    auto dir = download_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, fs::path(expand(c.expected)));
  }
}

// Both folders exist throughout and only the file changes, so an answer kept from the first call
// would fail the second check.
TEST_F(Folders, DownloadDirIsReadAfreshEachTime) {
  fs::create_directories(root_ / "home" / "First");
  fs::create_directories(root_ / "home" / "Second");
  write(root_ / "home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/First\"\n");
  EXPECT_EQ(download_dir().value(), root_ / "home" / "First");
  write(root_ / "home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Second\"\n");
  EXPECT_EQ(download_dir().value(), root_ / "home" / "Second");
}

TEST_F(Folders, AppHandleOverridesBothFolders) {
  AppHandle plain;
  EXPECT_EQ(plain.config_dir().value(), root_ / "home/.config/velmora");
  // The home folder has no Downloads yet, so the last fallback, the configuration directory, is
  // the answer.
  EXPECT_EQ(plain.download_dir().value(), root_ / "home/.config/velmora");

  AppHandle with_config{root_ / "cfg-override", std::nullopt};
  EXPECT_EQ(with_config.config_dir().value(), root_ / "cfg-override");
  // With no download folder the handle's own configuration directory stands in, not the user's.
  EXPECT_EQ(with_config.download_dir().value(), root_ / "cfg-override");
  fs::create_directories(root_ / "home/Downloads");
  // The same handle now answers differently: an existing ~/Downloads goes before the overridden
  // configuration directory, and it is looked for at the time of the call.
  EXPECT_EQ(with_config.download_dir().value(), root_ / "home/Downloads");

  AppHandle both{root_ / "cfg-override", root_ / "dl-override"};
  // The override wins over ~/Downloads, which exists, and is returned although nothing has created
  // dl-override.
  EXPECT_EQ(both.download_dir().value(), root_ / "dl-override");
}

TEST_F(Folders, CreatePrivateDirMakesMissingFolders0700UnderAnyUmask) {
  // 0277 is the hard one: mkdir with 0700 under it gives 0700 & ~0277 = 0500, a folder in which an
  // ordinary user cannot make the next level. The mode therefore cannot be left to mkdir alone.
  for (mode_t mask : {022u, 077u, 0277u}) {
    SCOPED_TRACE(mask);
    // The mask is printed in decimal, so 022 gives "m18"; each round gets its own tree and has to
    // create every level.
    fs::path top = root_ / ("m" + std::to_string(mask));
    mode_t old = umask(mask);
    auto made = create_private_dir(top / "a" / "b" / "velmora");
    // The umask belongs to the whole process, so it is restored before the assertion, which may
    // leave the test early.
    umask(old);
    ASSERT_TRUE(made.has_value()) << made.error();
    for (const fs::path& p : {top, top / "a", top / "a/b", top / "a/b/velmora"}) EXPECT_EQ(mode_of(p), 0700u) << p;
  }
}

TEST_F(Folders, CreatePrivateDirLeavesExistingFoldersAlone) {
  fs::path parent = root_ / "shared";
  fs::create_directories(parent);
  // chmod ignores the umask, so the parent starts at exactly 0755 wherever the test runs.
  chmod(parent.c_str(), 0755);
  ASSERT_TRUE(create_private_dir(parent / "velmora").has_value());
  EXPECT_EQ(mode_of(parent), 0755u);
  EXPECT_EQ(mode_of(parent / "velmora"), 0700u);

  // 0750 is a mode that create_private_dir does not give by itself, so any change to an existing
  // folder would show. Narrowing one is left to the configuration lookup and tighten_private_dir,
  // tested below.
  chmod((parent / "velmora").c_str(), 0750);
  write(parent / "velmora" / "keep.txt", "data");
  // Again, with a trailing slash: no error, nothing changed, nothing lost.
  auto again = create_private_dir(parent.string() + "/velmora/");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(mode_of(parent / "velmora"), 0750u);
  EXPECT_TRUE(fs::exists(parent / "velmora" / "keep.txt"));
}

TEST_F(Folders, LookingUpTheConfigurationFolderMakesAnExistingOnePrivate) {
  set("XDG_CONFIG_HOME", (root_ / "cfg").string());
  AppHandle app;
  // Absent: looking it up creates nothing.
  ASSERT_EQ(app.config_dir().value(), root_ / "cfg" / "velmora");
  // Not even the parent folder may appear.
  EXPECT_FALSE(fs::exists(root_ / "cfg"));

  write(root_ / "cfg" / "velmora" / "velmora_u.db", "data");
  // Each mode grants something to the group or others, down to 0711 with its execute bits alone,
  // and each must end at 0700.
  for (mode_t loose : {0755u, 0750u, 0711u, 0777u}) {
    SCOPED_TRACE(loose);
    // Set again every round, so that the check below shows the lookup left the parent as it was.
    chmod((root_ / "cfg").c_str(), 0755);
    chmod((root_ / "cfg" / "velmora").c_str(), loose);
    ASSERT_TRUE(app.config_dir().has_value());
    EXPECT_EQ(mode_of(root_ / "cfg" / "velmora"), 0700u);
    EXPECT_EQ(mode_of(root_ / "cfg"), 0755u) << "the parent is the desktop's, not ours";
  }
  EXPECT_TRUE(fs::exists(root_ / "cfg" / "velmora" / "velmora_u.db"));

  // A folder kept elsewhere behind a link is closed where it lies; an override is treated alike.
  fs::create_directories(root_ / "elsewhere");
  chmod((root_ / "elsewhere").c_str(), 0755);
  // The real folder has to go first, since the link takes its name.
  fs::remove_all(root_ / "cfg" / "velmora");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "cfg" / "velmora");
  ASSERT_TRUE(app.config_dir().has_value());
  // Checked on the target itself: the mode was changed through the link.
  EXPECT_EQ(mode_of(root_ / "elsewhere"), 0700u);
  AppHandle overridden{root_ / "override", std::nullopt};
  fs::create_directories(root_ / "override");
  chmod((root_ / "override").c_str(), 0755);
  ASSERT_EQ(overridden.config_dir().value(), root_ / "override");
  EXPECT_EQ(mode_of(root_ / "override"), 0700u);
}

TEST_F(Folders, TightenPrivateDirLeavesPrivateAndAbsentFoldersAndRefusesFiles) {
  fs::create_directories(root_ / "private");
  // Already closed to others but without the owner's write bit. Forcing 0700 would add that bit;
  // clearing the group's and others' bits leaves 0500.
  chmod((root_ / "private").c_str(), 0500);
  ASSERT_TRUE(velmora::platform::tighten_private_dir(root_ / "private").has_value());
  EXPECT_EQ(mode_of(root_ / "private"), 0500u) << "only the group's and others' bits are taken";
  chmod((root_ / "private").c_str(), 0700);
  // An absent folder is a success, not an error, and is not created.
  EXPECT_TRUE(velmora::platform::tighten_private_dir(root_ / "absent").has_value());
  EXPECT_FALSE(fs::exists(root_ / "absent"));
  write(root_ / "file", "x");
  auto r = velmora::platform::tighten_private_dir(root_ / "file");
  ASSERT_FALSE(r.has_value());
  // The error is the bare system text, with no path or prefix, so it can be compared whole.
  EXPECT_EQ(r.error(), std::strerror(ENOTDIR));
}

TEST_F(Folders, CreatePrivateDirReportsTheSystemsText) {
  write(root_ / "file", "x");
  struct Case {
    const char* name;
    fs::path dir;
    int err;
  };
  // An existing folder is accepted, as tested above, but a file of that name must still give
  // EEXIST. A path that leads through a file gives ENOTDIR, and an empty path ENOENT.
  const std::vector<Case> cases = {
      {"a file where the folder should be", root_ / "file", EEXIST},
      {"a file where a parent should be", root_ / "file" / "velmora", ENOTDIR},
      {"empty path", fs::path(), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = create_private_dir(c.dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::strerror(c.err));
  }
  // The refusals must not have removed or replaced the file in the way.
  EXPECT_TRUE(fs::is_regular_file(root_ / "file"));
}

TEST_F(Folders, CreatePrivateDirReportsRefusedAccess) {
  // Permission bits do not stop root, so the call would succeed and the test would fail.
  if (geteuid() == 0) GTEST_SKIP() << "root is never refused";
  fs::path locked = root_ / "locked";
  fs::create_directories(locked);
  // 0500 lets the owner list and enter the folder but not create anything in it.
  chmod(locked.c_str(), 0500);
  auto r = create_private_dir(locked / "velmora");
  // Unlocked before the assertions, because a failed one would return with the folder still
  // locked.
  chmod(locked.c_str(), 0700);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::strerror(EACCES));
}

}  // namespace
