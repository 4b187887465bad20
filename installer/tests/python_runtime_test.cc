// Finding the interpreter (with a fake where.exe on PATH and real folders)
// and installing it when missing (download, signature and installer faked
// behind the platform layer, the pause counted instead of slept).

#include "python_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix_env.h"
#include "test_support.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

std::string Replace(std::string s, const std::string& from,
                    const std::string& to) {
  for (size_t i = s.find(from); i != std::string::npos;
       i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
  return s;
}

// One machine: a fake where.exe alone on PATH, LOCALAPPDATA at <root>/local,
// TMPDIR at <root>/tmp, and the files and folders a case lists ("@" stands
// for the root).
class Machine {
 public:
  Machine() {
    fakes_.Remove("powershell.exe");
    fakes_.Remove("wscript.exe");
    env_.passthrough = {"PATH", "PATHEXT"};
    env_.vars["LOCALAPPDATA"] = local();
    env_.vars["TMPDIR"] = root() + "/tmp/";
  }

  testing::TestEnv& env() { return env_; }
  std::string root() const { return dir_.path(); }
  std::string local() const { return root() + "/local"; }
  std::string fixed(const char* version) const {
    return local() + "/Programs/Python/" + version + "/python.exe";
  }
  std::string at(const std::string& s) const { return Replace(s, "@", root()); }

  void SetWhere(const std::string& output, int status) {
    fakes_.SetStdout("where.exe", at(output));
    fakes_.SetExitStatus("where.exe", status);
  }
  void RemoveWhere() { fakes_.Remove("where.exe"); }
  void AddFile(const std::string& path) {
    fs::create_directories(fs::path(at(path)).parent_path());
    testing::WriteFileOrDie(at(path), "MZ");
  }
  void AddFolder(const std::string& path) { fs::create_directories(at(path)); }

 private:
  testing::TempDir dir_;
  testing::FakePrograms fakes_;
  testing::TestEnv env_;
};

TEST(FindPython, SearchOrderAndResults) {
  struct Case {
    const char* name;
    const char* where_output;  // nullptr: no where.exe on PATH at all
    int where_status;
    std::vector<const char*> files;
    std::vector<const char*> folders;
    const char* interpreter;  // "" when none is expected
    const char* windowless;
  };
  const char* py311 = "@/local/Programs/Python/Python311/python.exe";
  const char* py312 = "@/local/Programs/Python/Python312/python.exe";
  const std::vector<Case> cases = {
      {"the first existing where.exe line wins over the rest and the fixed "
       "folders",
       "@/a/python.exe\r\n@/b/python.exe\r\n",
       0,
       {"@/a/python.exe", "@/a/pythonw.exe", "@/b/python.exe", py311},
       {},
       "@/a/python.exe",
       "@/a/pythonw.exe"},
      {"a where.exe line that names nothing is passed over",
       "@/gone/python.exe\r\n@/b/python.exe\r\n",
       0,
       {"@/b/python.exe"},
       {},
       "@/b/python.exe",
       "@/b/python.exe"},
      {"lines are trimmed and blank ones dropped",
       "\r\n   @/c d/python.exe \t\r\n\r\n",
       0,
       {"@/c d/python.exe", "@/c d/pythonw.exe"},
       {},
       "@/c d/python.exe",
       "@/c d/pythonw.exe"},
      {"output of a failing where.exe is not used at all",
       "@/a/python.exe\r\n",
       1,
       {"@/a/python.exe", py312},
       {},
       py312,
       py312},
      {"no where.exe on PATH: Python311 is tried first",
       nullptr,
       0,
       {py311, "@/local/Programs/Python/Python311/pythonw.exe", py312},
       {},
       py311,
       "@/local/Programs/Python/Python311/pythonw.exe"},
      {"a candidate that is a folder is passed over",
       "@/dir/python.exe\r\n",
       0,
       {py312},
       {"@/dir/python.exe", py311},
       py312,
       py312},
      {"Python313 is the last resort",
       "",
       1,
       {"@/local/Programs/Python/Python313/python.exe"},
       {},
       "@/local/Programs/Python/Python313/python.exe",
       "@/local/Programs/Python/Python313/python.exe"},
      {"where.exe writing the OEM code page (850) under an accented folder",
       "@/Jo\xC6o D'\xB5vila/python.exe\r\n",
       0,
       {"@/Jo\u00e3o D'\u00c1vila/python.exe"},
       {},
       "@/Jo\u00e3o D'\u00c1vila/python.exe",
       "@/Jo\u00e3o D'\u00c1vila/python.exe"},
      {"where.exe writing UTF-8 is taken as it is",
       "@/Jo\u00e3o/python.exe\r\n",
       0,
       {"@/Jo\u00e3o/python.exe"},
       {},
       "@/Jo\u00e3o/python.exe",
       "@/Jo\u00e3o/python.exe"},
      {"nothing anywhere gives two empty paths",
       "@/a/python.exe\r\n",
       0,
       {},
       {},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    if (c.where_output)
      m.SetWhere(c.where_output, c.where_status);
    else
      m.RemoveWhere();
    for (const char* f : c.files) m.AddFile(f);
    for (const char* d : c.folders) m.AddFolder(d);
    PythonPaths found = findPython(m.env());
    EXPECT_EQ(found.interpreter, m.at(c.interpreter));
    EXPECT_EQ(found.windowless_interpreter, m.at(c.windowless));
  }
}

TEST(DecodeWhereOutput, Utf8AsItIsOtherwiseTheOemCodePage) {
  const struct {
    const char* name;
    const char* bytes;
    const char* text;
  } cases[] = {
      {"ASCII", "C:\\Python311\\python.exe", "C:\\Python311\\python.exe"},
      {"valid UTF-8", "C:\\Users\\Jo\xC3\xA3o", "C:\\Users\\Jo\u00e3o"},
      {"CP850 a-tilde and A-acute", "C:\\Users\\Jo\xC6o D'\xB5vila",
       "C:\\Users\\Jo\u00e3o D'\u00c1vila"},
      {"CP850 c-cedilla e-acute", "Concei\x87\xC6o \x82", "Concei\u00e7\u00e3o \u00e9"},
      // Bytes that only look like UTF-8: an overlong slash, a surrogate, a
      // lead byte cut short.
      {"overlong form", "a\xC0\xAF" "b", "a\u2514\u00bbb"},
      {"surrogate", "\xED\xA0\x80", "\u00dd\u00e1\u00c7"},
      {"cut short", "x\xC3", "x\u251c"},
  };
  PosixEnv env;  // decodes CP850, the OEM code page of Portuguese Windows
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeWhereOutput(env, c.bytes), c.text) << c.name;
  }
}

// Download, signature check and the Python installer happen behind the
// platform layer; this Env records them and counts the pauses.
class InstallEnv : public EnvWrapper {
 public:
  explicit InstallEnv(Env* target) : EnvWrapper(target) {}

  int http_status = 200;
  Status download_result;
  Status signature_result;
  uint32_t installer_exit_status = 0;
  std::function<void(int)> after_pause;  // given the number of pauses so far

  std::vector<std::string> downloaded;  // "url -> dest"
  std::vector<std::chrono::seconds> limits;
  std::vector<std::string> verified;
  std::vector<HiddenCommand> started;
  std::vector<std::chrono::milliseconds> pauses;

  int where_runs() const {
    int n = 0;
    for (const HiddenCommand& c : started) n += c.program == "where.exe";
    return n;
  }

  Status HttpGetToFile(const std::string& url, const std::string& dest,
                       int mode, std::chrono::seconds time_limit,
                       int* status) override {
    downloaded.push_back(url + " -> " + dest);
    limits.push_back(time_limit);
    EXPECT_EQ(mode, 0666);
    if (!download_result.ok()) return download_result;
    *status = http_status;
    return Status::OK();
  }
  Status VerifyInstallerSignature(const std::string& path) override {
    verified.push_back(path);
    return signature_result;
  }
  Status StartHidden(const HiddenCommand& cmd, uint32_t* exit_status,
                     std::string* output) override {
    started.push_back(cmd);
    if (cmd.program == "where.exe")
      return target()->StartHidden(cmd, exit_status, output);
    *exit_status = installer_exit_status;
    return Status::OK();
  }
  void SleepFor(std::chrono::milliseconds d) override {
    pauses.push_back(d);
    if (after_pause) after_pause(static_cast<int>(pauses.size()));
  }
};

class EnsurePython : public ::testing::Test {
 protected:
  std::string installer() const {
    return m_.root() + "/tmp/tavro-python-installer.exe";
  }

  Machine m_;
  InstallEnv env_{&m_.env()};
  PythonPaths paths_;
};

TEST_F(EnsurePython, AnInterpreterAlreadyThereIsUsedAndNothingIsDownloaded) {
  m_.AddFile(m_.fixed("Python312"));
  ASSERT_TRUE(ensurePython(env_, &paths_).ok());
  EXPECT_EQ(paths_.interpreter, m_.fixed("Python312"));
  EXPECT_TRUE(env_.downloaded.empty());
  EXPECT_TRUE(env_.pauses.empty());
}

TEST_F(EnsurePython,
       DownloadsVerifiesAndRunsTheInstallerThenFindsPythonOnTheThirdSearch) {
  const std::string pyw = m_.local() + "/Programs/Python/Python311/pythonw.exe";
  env_.after_pause = [&](int n) {
    if (n == 2) {
      m_.AddFile(m_.fixed("Python311"));
      m_.AddFile(pyw);
    }
  };
  Status s = ensurePython(env_, &paths_);
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(paths_.interpreter, m_.fixed("Python311"));
  EXPECT_EQ(paths_.windowless_interpreter, pyw);

  EXPECT_EQ(env_.downloaded,
            std::vector<std::string>{"https://www.python.org/ftp/python/3.11.9/"
                                     "python-3.11.9-amd64.exe -> " +
                                     installer()});
  EXPECT_EQ(env_.limits,
            std::vector<std::chrono::seconds>{std::chrono::seconds(600)});
  EXPECT_EQ(env_.verified, std::vector<std::string>{installer()});
  ASSERT_EQ(env_.started.size(), 5u);  // where.exe, installer, 3 x where.exe
  EXPECT_EQ(env_.started[1].program, installer());
  EXPECT_EQ(env_.started[1].args,
            (std::vector<std::string>{"/quiet", "InstallAllUsers=0",
                                      "PrependPath=1", "Include_test=0",
                                      "Include_pip=1", "Include_tcltk=1"}));
  EXPECT_TRUE(env_.started[1].wait);
  EXPECT_EQ(env_.where_runs(), 4);
  EXPECT_EQ(env_.pauses,
            (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2),
                                                    std::chrono::seconds(2)}));
}

TEST_F(EnsurePython, TwentyMissesEachFollowedByAPauseGiveTheFixedError) {
  Status s = ensurePython(env_, &paths_);
  EXPECT_EQ(s.text(), "Python não foi encontrado após a instalação");
  EXPECT_EQ(env_.where_runs(), 21);  // the first look, then twenty searches
  EXPECT_EQ(env_.pauses, std::vector<std::chrono::milliseconds>(
                             20, std::chrono::seconds(2)));
}

TEST_F(EnsurePython, EachFailureIsReturnedAndStopsWhatFollows) {
  struct Case {
    const char* name;
    std::function<void(InstallEnv&)> set_up;
    const char* text;
    bool verified;
    bool installer_run;
  };
  const std::vector<Case> cases = {
      {"transport failure",
       [](InstallEnv& e) { e.download_result = Status::Error("download: x"); },
       "download: x", false, false},
      {"HTTP status", [](InstallEnv& e) { e.http_status = 404; },
       "download HTTP 404", false, false},
      {"a proxy asking for credentials",
       [](InstallEnv& e) { e.http_status = 407; },
       kProxyAuthenticationRequired, false, false},
      {"bad signature",
       [](InstallEnv& e) {
         e.signature_result = Status::Error(
             "o instalador do Python baixado não tem uma assinatura válida da "
             "Python Software "
             "Foundation");
       },
       "o instalador do Python baixado não tem uma assinatura válida da Python "
       "Software "
       "Foundation",
       true, false},
      {"installer exit status",
       [](InstallEnv& e) { e.installer_exit_status = 1603; },
       "exit status 1603", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallEnv env(&m_.env());
    c.set_up(env);
    Status s = ensurePython(env, &paths_);
    EXPECT_EQ(s.text(), c.text);
    EXPECT_EQ(env.verified.size(), c.verified ? 1u : 0u);
    EXPECT_EQ(env.started.size(), c.installer_run ? 2u : 1u);
    EXPECT_EQ(env.where_runs(), 1) << "no search follows a failure";
    EXPECT_TRUE(env.pauses.empty());
  }
}

TEST_F(EnsurePython, WithoutAPassingSignatureCheckThePosixBuildRunsNothing) {
  // The plain POSIX Env has no way to check a publisher, so it trusts nothing.
  struct Downloader : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    int runs = 0;
    Status HttpGetToFile(const std::string&, const std::string&, int,
                         std::chrono::seconds, int* status) override {
      *status = 200;
      return Status::OK();
    }
    Status StartHidden(const HiddenCommand& cmd, uint32_t* exit_status,
                       std::string* out) override {
      runs += cmd.program != "where.exe";
      return target()->StartHidden(cmd, exit_status, out);
    }
  } env(&m_.env());
  Status s = ensurePython(env, &paths_);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(env.runs, 0);
}

}  // namespace
}  // namespace tavro
