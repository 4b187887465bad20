// pip through a fake interpreter that records each run, and the launcher's
// exact bytes.

#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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
        pip_var_("TAVRO_FAKE_PIP_STATUS", std::nullopt),
        https_proxy_("HTTPS_PROXY", std::nullopt),
        http_proxy_("HTTP_PROXY", std::nullopt),
        no_proxy_("NO_PROXY", std::nullopt) {
    fs::create_directories(dir_.path() + "/Python 311");
    fs::create_directories(install_dir());
    std::ofstream(path())
        << "#!/bin/sh\n"
           "line=\"$(pwd)\"\n"
           "for a in \"$@\"; do line=\"$line|$a\"; done\n"
           "[ -n \"$HTTPS_PROXY\" ] && line=\"$line|HTTPS_PROXY=$HTTPS_PROXY\"\n"
           "[ -n \"$HTTP_PROXY\" ] && line=\"$line|HTTP_PROXY=$HTTP_PROXY\"\n"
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
  ScopedEnvVar https_proxy_;
  ScopedEnvVar http_proxy_;
  ScopedEnvVar no_proxy_;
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

// A host whose system settings give `system_proxy` for every address.
class SystemProxyEnv : public PosixEnv {
 public:
  std::string system_proxy;
  std::vector<std::string> asked;
  Status GetSystemProxy(const std::string& url, std::string* proxy) override {
    asked.push_back(url);
    *proxy = system_proxy;
    return Status::OK();
  }
};

TEST(InstallRequirements, PipGoesOutThroughTheSystemProxyWhenNoVariableIsSet) {
  struct Case {
    const char* name;
    const char* variable;  // set in the environment, or nullptr
    const char* system_proxy;
    const char* pip_suffix;  // what pip's run shows of the proxy variables
    bool system_asked;
  };
  for (const Case& c :
       {Case{"system proxy handed to pip", nullptr, "proxy.corp:8080",
             "|HTTPS_PROXY=http://proxy.corp:8080|HTTP_PROXY=http://proxy.corp:8080",
             true},
        Case{"direct stays direct", nullptr, "", "", true},
        Case{"a variable keeps its way", "HTTPS_PROXY", "proxy.corp:8080",
             "|HTTPS_PROXY=http://user.set:3128", false},
        Case{"NO_PROXY alone keeps pip direct", "NO_PROXY", "proxy.corp:8080",
             "", false}}) {
    SCOPED_TRACE(c.name);
    FakeInterpreter py;
    std::optional<ScopedEnvVar> variable;
    if (c.variable) {
      variable.emplace(c.variable, std::string(c.variable) == "NO_PROXY"
                                       ? "localhost"
                                       : "http://user.set:3128");
    }
    SystemProxyEnv env;
    env.system_proxy = c.system_proxy;
    ASSERT_TRUE(installRequirements(env, py.path(), py.install_dir()).ok());
    const std::string runs = py.runs();
    const std::string pip_line = runs.substr(runs.find('\n') + 1);
    EXPECT_EQ(pip_line, py.install_dir() +
                            "|-m|pip|install|--disable-pip-version-check|--no-"
                            "warn-script-location|-r|" +
                            py.install_dir() + "/requirements.txt" +
                            c.pip_suffix + "\n");
    EXPECT_EQ(env.asked, c.system_asked
                             ? std::vector<std::string>{"https://pypi.org/simple/"}
                             : std::vector<std::string>{});
  }
}

TEST(InstallRequirements, AnInterpreterThatCannotBeStartedIsAnError) {
  testing::TempDir dir;
  PosixEnv env;
  EXPECT_FALSE(
      installRequirements(env, dir.path() + "/missing/python.exe", dir.path())
          .ok());
}

// UTF-8 to UTF-16LE through iconv, apart from the installer's own encoder.
std::string Utf16Le(const std::string& utf8) {
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in = utf8, out(utf8.size() * 4, '\0');
  char* in_ptr = in.data();
  char* out_ptr = out.data();
  size_t in_left = in.size(), out_left = out.size();
  EXPECT_NE(iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left),
            static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

std::string ExpectedLauncherText(const std::string& dir,
                                 const std::string& pythonw) {
  return "Set sh = CreateObject(\"WScript.Shell\")\r\n"
         "sh.CurrentDirectory = \"" +
         dir +
         "\"\r\n"
         "sh.Run \"\"\"" +
         pythonw + "\"\" \"\"" + dir + "/main.py\"\"\", 0, False\r\n";
}

TEST(WriteLauncher, ThreeCrlfLinesInUtf16WithAByteOrderMarkAndMode0644) {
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
    // Windows Script Host reads Unicode only with the UTF-16LE mark.
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(bytes.substr(2), Utf16Le(ExpectedLauncherText(dir, pythonw)));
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
