// pip through a fake interpreter that records each run, and the launcher's
// exact bytes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher.h"
#include "platform/posix_env.h"
#include "requirements.h"
#include "test_support.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvVar;

// A fake python.exe: appends "cwd|arg|arg..." to its log for every run and
// ends with the status the test chose for ensurepip or pip.
class FakeInterpreter {
 public:
  FakeInterpreter()
      : ensurepip_var_("TAVRO_FAKE_ENSUREPIP_STATUS", std::nullopt),
        pip_var_("TAVRO_FAKE_PIP_STATUS", std::nullopt) {
    fs::create_directories(dir_.path() + "/Python 311");
    fs::create_directories(install_dir());
    std::ofstream(path())
        << "#!/bin/sh\n"
           "line=\"$(pwd)\"\n"
           "for a in \"$@\"; do line=\"$line|$a\"; done\n"
           "printf '%s\\n' \"$line\" >> \"" +
               log() +
               "\"\n"
               "case \"$2\" in\n"
               "  ensurepip) exit \"${TAVRO_FAKE_ENSUREPIP_STATUS:-0}\" ;;\n"
               "  pip) exit \"${TAVRO_FAKE_PIP_STATUS:-0}\" ;;\n"
               "esac\n";
    fs::permissions(path(), fs::perms::owner_all);
  }
  std::string path() const { return dir_.path() + "/Python 311/python.exe"; }
  std::string log() const { return dir_.path() + "/runs.log"; }
  std::string runs() const { return testing::ReadFileOrDie(log()); }
  std::string install_dir() const { return dir_.path() + "/TAVROConsultaNFE"; }

 private:
  testing::TempDir dir_;
  ScopedEnvVar ensurepip_var_;
  ScopedEnvVar pip_var_;
};

TEST(InstallRequirements, EnsurepipThenPipFromTheInstallFolder) {
  struct Case {
    const char* name;
    const char* ensurepip_status;
    const char* pip_status;
    const char* text;  // "" for success
  };
  for (const Case& c :
       {Case{"both succeed", "0", "0", ""},
        Case{"a failing ensurepip does not stop pip", "1", "0", ""},
        Case{"pip's status is the error", "0", "1", "exit status 1"},
        Case{"only pip counts", "3", "2", "exit status 2"}}) {
    SCOPED_TRACE(c.name);
    FakeInterpreter py;
    const fs::path cwd_before = fs::current_path();
    ScopedEnvVar e("TAVRO_FAKE_ENSUREPIP_STATUS", c.ensurepip_status);
    ScopedEnvVar p("TAVRO_FAKE_PIP_STATUS", c.pip_status);
    PosixEnv env;
    Status s = installRequirements(env, py.path(), py.install_dir());
    EXPECT_EQ(s.text(), c.text);
    EXPECT_EQ(s.ok(), std::string(c.text).empty());
    EXPECT_EQ(py.runs(), cwd_before.string() + "|-m|ensurepip|--upgrade\n" +
                             py.install_dir() +
                             "|-m|pip|install|--disable-pip-version-check|--no-"
                             "warn-script-location|-r|" +
                             py.install_dir() + "/requirements.txt\n");
  }
}

TEST(InstallRequirements, AnInterpreterThatCannotBeStartedIsAnError) {
  testing::TempDir dir;
  PosixEnv env;
  EXPECT_FALSE(
      installRequirements(env, dir.path() + "/missing/python.exe", dir.path())
          .ok());
}

std::string ExpectedLauncher(const std::string& dir,
                             const std::string& pythonw) {
  return "Set sh = CreateObject(\"WScript.Shell\")\r\n"
         "sh.CurrentDirectory = \"" +
         dir +
         "\"\r\n"
         "sh.Run \"\"\"" +
         pythonw + "\"\" \"\"" + dir + "/main.py\"\"\", 0, False\r\n";
}

TEST(WriteLauncher, ThreeCrlfLinesByteForByteWithMode0644) {
  testing::TempDir tmp;
  for (const std::string leaf :
       {"Program Files/TAVRO Consulta", "Usuários/João/Ação"}) {
    SCOPED_TRACE(leaf);
    const std::string dir = tmp.path() + "/" + leaf;
    fs::create_directories(dir);
    const std::string pythonw = tmp.path() + "/Python 311/pythonw.exe";
    PosixEnv env;
    std::string launcher;
    const mode_t old_mask = umask(0);
    Status first = writeLauncher(env, dir, pythonw, &launcher);
    umask(old_mask);
    ASSERT_TRUE(first.ok()) << first.text();
    EXPECT_EQ(launcher, dir + "/iniciar_tavro.vbs");
    const std::string bytes = testing::ReadFileOrDie(launcher);
    EXPECT_EQ(bytes, ExpectedLauncher(dir, pythonw));
    EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");
    struct stat st;
    ASSERT_EQ(stat(launcher.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A second run replaces the file with the very same bytes.
    ASSERT_TRUE(writeLauncher(env, dir, pythonw, &launcher).ok());
    EXPECT_EQ(testing::ReadFileOrDie(launcher), bytes);
  }
}

TEST(WriteLauncher, AnUnwritableFolderIsAnErrorAndThePathIsStillGiven) {
  testing::TempDir tmp;
  PosixEnv env;
  std::string launcher;
  Status s =
      writeLauncher(env, tmp.path() + "/missing", "pythonw.exe", &launcher);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(launcher, tmp.path() + "/missing/iniciar_tavro.vbs");
}

}  // namespace
}  // namespace tavro
