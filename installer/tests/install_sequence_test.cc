// The whole run: install folder, extraction, the failure messages, and the
// steps after the launcher exists.
#include "install_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "install_dir.h"
#include "install_log.h"
#include "shell_bridge.h"
#include "test_support.h"
#include "zip_builder.h"

namespace tavro {
namespace {

using testing::Call;
using testing::FakePrograms;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::TestEnv;

constexpr char kScriptHead[] =
    "Add-Type -AssemblyName PresentationFramework;"
    "[System.Windows.MessageBox]::Show('";
constexpr char kScriptTail[] = "','TAVRO CONSULTA NF E') | Out-Null";

const std::vector<std::string> kOptions = {"-NoProfile", "-ExecutionPolicy",
                                           "Bypass", "-Command"};

// The message text shown by a recorded message-box call.
std::string MessageText(const Call& call) {
  EXPECT_EQ(call.program, "powershell.exe");
  if (call.args.size() != 5) return "<" + std::to_string(call.args.size()) + " args>";
  EXPECT_EQ(std::vector<std::string>(call.args.begin(), call.args.begin() + 4),
            kOptions);
  const std::string& script = call.args[4];
  const std::string head = kScriptHead, tail = kScriptTail;
  if (script.compare(0, head.size(), head) != 0 || script.size() < head.size() + tail.size() ||
      script.compare(script.size() - tail.size(), tail.size(), tail) != 0) {
    return "<not a message box: " + script + ">";
  }
  return script.substr(head.size(), script.size() - head.size() - tail.size());
}

TEST(InstallDir, PrefersLocalAppDataThenTheUserProfile) {
  const struct {
    const char* local_app_data;
    const char* user_profile;
    const char* expected;
  } cases[] = {
      {"/home/u/.local/", "/home/u", "/home/u/.local/TAVROConsultaNFE"},
      {"", "/home/u", "/home/u/AppData/Local/TAVROConsultaNFE"},
      {nullptr, "/home/u/", "/home/u/AppData/Local/TAVROConsultaNFE"},
      {nullptr, nullptr, "AppData/Local/TAVROConsultaNFE"},
  };
  for (const auto& c : cases) {
    TestEnv env;
    if (c.local_app_data) env.vars["LOCALAPPDATA"] = c.local_app_data;
    if (c.user_profile) env.vars["USERPROFILE"] = c.user_profile;
    EXPECT_EQ(installDir(env), c.expected);
  }
}

// An Env in which nothing reaches the network or sleeps for real.
class OfflineEnv : public TestEnv {
 public:
  Status HttpGetToFile(const std::string& url, const std::string&, int,
                       std::chrono::seconds, int*) override {
    downloads.push_back(url);
    return Status::Error("sem rede no teste");
  }
  Status VerifyInstallerSignature(const std::string&) override {
    return Status::Error("assinatura recusada no teste");
  }
  void SleepFor(std::chrono::milliseconds) override {}
  Status GetKnownFolder(KnownFolder folder, std::string* path) override {
    auto found = known_folders.find(folder);
    if (found == known_folders.end()) return Status::Error("sem pasta");
    *path = found->second;
    return Status::OK();
  }
  Status GetSystemDir(std::string* dir) override {
    if (!system_dir) return PosixEnv::GetSystemDir(dir);
    *dir = *system_dir;
    return Status::OK();
  }

  std::vector<std::string> downloads;
  std::map<KnownFolder, std::string> known_folders;
  std::optional<std::string> system_dir;
};

class RunInstallerTest : public ::testing::Test {
 protected:
  RunInstallerTest() {
    env_.vars["LOCALAPPDATA"] = root_.Join("Local");
    env_.vars["USERPROFILE"] = root_.Join("profile");
    env_.vars["APPDATA"] = root_.Join("Roaming");
  }
  std::string Installed(const std::string& name) const {
    return root_.Join("Local/TAVROConsultaNFE/" + name);
  }

  TempDir root_;
  FakePrograms fakes_;
  OfflineEnv env_;
};

TEST_F(RunInstallerTest, FailedExtractionShowsMessageOneAndStops) {
  runInstaller(env_);  // no payload embedded
  const auto calls = fakes_.Calls();
  ASSERT_EQ(calls.size(), 1u) << "Python must not be looked for";
  EXPECT_EQ(calls[0].args.back(),
            "Add-Type -AssemblyName PresentationFramework;"
            "[System.Windows.MessageBox]::Show('Falha ao extrair os arquivos: "
            "pacote da aplicação ausente','TAVRO CONSULTA NF E') | Out-Null");
  EXPECT_TRUE(env_.downloads.empty());
}

TEST_F(RunInstallerTest, ExtractionErrorTextIsQuoteDoubledInTheMessage) {
  env_.SetPayload(ReadFileOrDie(PAYLOAD_ZIP_PATH));
  const std::string blocked = root_.Join("D\u2019Avila's");
  testing::WriteFileOrDie(blocked, "a file, not a folder");
  env_.vars["LOCALAPPDATA"] = blocked;
  runInstaller(env_);
  const auto calls = fakes_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string text = MessageText(calls[0]);
  EXPECT_EQ(text.rfind("Falha ao extrair os arquivos: ", 0), 0u) << text;
  EXPECT_NE(text.find("D\u2019\u2019Avila''s"), std::string::npos) << text;
}

TEST_F(RunInstallerTest, UnpacksThePackageThenStopsAtPythonWithMessageTwo) {
  env_.SetPayload(ReadFileOrDie(PAYLOAD_ZIP_PATH));
  runInstaller(env_);
  for (const char* name : {"requirements.txt", "main.py", "LEIA-ME.txt"}) {
    EXPECT_EQ(ReadFileOrDie(Installed(name)),
              ReadFileOrDie(std::string(PACKAGE_DIR_PATH) + "/" + name))
        << name;
  }
  const auto calls = fakes_.Calls();
  ASSERT_FALSE(calls.empty());
  // The Python step may consult where.exe; the last call is the one message.
  const size_t boxes = std::count_if(calls.begin(), calls.end(), [](const Call& c) {
    return c.program == "powershell.exe";
  });
  EXPECT_EQ(boxes, 1u);
  const std::string text = MessageText(calls.back());
  EXPECT_EQ(text.rfind("Não foi possível preparar o Python: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("Não foi possível preparar o Python: ").size());
  EXPECT_FALSE(std::filesystem::exists(root_.Join("profile/Desktop")));
}

TEST_F(RunInstallerTest, EntriesLeftOutAreLoggedAndTheMessageSaysSo) {
  env_.SetPayload(testing::BuildZip({{.name = "main.py", .content = "print()"},
                                     {.name = "CON.txt", .content = "x"},
                                     {.name = "a/../../fora.txt", .content = "x"},
                                     {.name = "line\nbreak:x", .content = "x"}}));
  runInstaller(env_);
  EXPECT_EQ(ReadFileOrDie(Installed("main.py")), "print()");
  const std::string log = Installed("instalador.log");
  EXPECT_EQ(ReadFileOrDie(log),
            "\xEF\xBB\xBF"
            "Extração do pacote em " + root_.Join("Local/TAVROConsultaNFE") + "\r\n"
            "Arquivos gravados: 1\r\n"
            "Ignorado por segurança: \"CON.txt\" (nome reservado pelo Windows)\r\n"
            "Ignorado por segurança: \"a/../../fora.txt\" (caminho começa com \"..\")\r\n"
            "Ignorado por segurança: \"line\\x0Abreak:x\" "
            "(dois-pontos no nome (unidade ou fluxo alternativo))\r\n");
  const auto calls = fakes_.Calls();
  ASSERT_FALSE(calls.empty());
  const std::string text = MessageText(calls.back());
  EXPECT_EQ(text.rfind("Não foi possível preparar o Python: ", 0), 0u) << text;
  const std::string notice =
      "\n\nAtenção: 3 arquivos do pacote foram ignorados por segurança (nome "
      "que o Windows não aceita ou que sairia da pasta de instalação). A "
      "lista está em " + log;
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), notice.size())), notice);
}

TEST_F(RunInstallerTest, TheLogIsWrittenAfreshOnEveryRun) {
  env_.SetPayload(testing::BuildZip({{.name = "main.py", .content = "v1"},
                                     {.name = "NUL", .content = "x"}}));
  runInstaller(env_);
  env_.SetPayload(testing::BuildZip({{.name = "Main.py", .content = "v2"},
                                     {.name = "main.py", .content = "v2"}}));
  runInstaller(env_);
  const auto calls = fakes_.Calls();
  const std::string text = MessageText(calls.back());
  EXPECT_EQ(text,
            "Falha ao extrair os arquivos: pacote danificado: os nomes "
            "\"Main.py\" e \"main.py\" diferem só em maiúsculas e minúsculas");
  EXPECT_EQ(ReadFileOrDie(Installed("main.py")), "v1");
  const std::string log = ReadFileOrDie(Installed("instalador.log"));
  EXPECT_EQ(log.find("NUL"), std::string::npos) << log;
  EXPECT_NE(log.find("Arquivos gravados: 0\r\nFalha ao extrair os arquivos: "
                     "pacote danificado"),
            std::string::npos)
      << log;
}

TEST(ExtractionLogText, ACraftedNameCannotAddLinesThroughTheFailure) {
  ExtractReport report;
  EXPECT_EQ(ExtractionLogText("C:\\i", report,
                              "Falha ao extrair os arquivos: tamanho "
                              "descomprimido não confere em a\r\nArquivos gravados: 9"),
            "\xEF\xBB\xBF"
            "Extração do pacote em C:\\i\r\n"
            "Arquivos gravados: 0\r\n"
            "Falha ao extrair os arquivos: tamanho descomprimido não confere em "
            "a\\x0D\\x0AArquivos gravados: 9\r\n");
}

TEST(SkippedNotice, CountsInTheSingularAndWithoutALogItCannotName) {
  ExtractReport one;
  one.skipped.push_back({"CON", "nome reservado pelo Windows"});
  EXPECT_EQ(SkippedNotice(one, "C:\\i\\instalador.log", false),
            "\n\nAtenção: 1 arquivo do pacote foi ignorado por segurança (nome "
            "que o Windows não aceita ou que sairia da pasta de instalação).");
  EXPECT_EQ(SkippedNotice(ExtractReport{}, "C:\\i\\instalador.log", true), "");
}

class FinishInstallTest : public RunInstallerTest {
 protected:
  void Finish() {
    finishInstall(env_, "/i/TAVROConsultaNFE",
                  "/i/TAVROConsultaNFE/iniciar_tavro.vbs",
                  "/p/Python 311/pythonw.exe");
  }
  // Waits for the launcher start, which is not waited for, and returns the
  // PowerShell calls in order and the wscript calls.
  void Collect(size_t expected_calls) {
    for (const Call& c : fakes_.WaitForCalls(expected_calls)) {
      (c.program == "powershell.exe" ? powershell_ : wscript_).push_back(c);
    }
  }

  std::vector<Call> powershell_, wscript_;
};

constexpr char kCompletionScript[] =
    "Add-Type -AssemblyName PresentationFramework;"
    "[System.Windows.MessageBox]::Show('Instalação concluída!\n\n"
    "O TAVRO CONSULTA NF E foi aberto.\n\n"
    "Depois disso ele iniciará automaticamente com o Windows e ficará no "
    "ícone ao lado do relógio.','TAVRO CONSULTA NF E') | Out-Null";

TEST_F(FinishInstallTest, MakesBothShortcutsStartsTheLauncherAndAnnounces) {
  Finish();
  Collect(4);
  ASSERT_EQ(powershell_.size(), 3u);
  EXPECT_EQ(powershell_[0].args.back(),
            "$w=New-Object -ComObject WScript.Shell;$s=$w.CreateShortcut('" +
                root_.Join("profile") +
                "/Desktop/TAVRO CONSULTA NF E.lnk');"
                "$s.TargetPath='/i/TAVROConsultaNFE/iniciar_tavro.vbs';"
                "$s.WorkingDirectory='/i/TAVROConsultaNFE';"
                "$s.Description='TAVRO CONSULTA NF E';$s.Save()");
  EXPECT_EQ(powershell_[1].args.back(),
            "$w=New-Object -ComObject WScript.Shell;$s=$w.CreateShortcut('" +
                root_.Join("Roaming") +
                "/Microsoft/Windows/Start Menu/Programs/Startup/"
                "TAVRO CONSULTA NF E.lnk');"
                "$s.TargetPath='/p/Python 311/pythonw.exe';"
                "$s.Arguments='\"/i/TAVROConsultaNFE/main.py\" --background';"
                "$s.WorkingDirectory='/i/TAVROConsultaNFE';"
                "$s.Description='TAVRO CONSULTA NF E - iniciar com o Windows';"
                "$s.Save()");
  EXPECT_EQ(powershell_[2].args,
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy",
                                      "Bypass", "-Command", kCompletionScript}));
  ASSERT_EQ(wscript_.size(), 1u);
  EXPECT_EQ(wscript_[0].args, std::vector<std::string>{
                                  "/i/TAVROConsultaNFE/iniciar_tavro.vbs"});
}

TEST_F(FinishInstallTest, TheCompletionMessageEndsWithTheNotice) {
  finishInstall(env_, "/i/TAVROConsultaNFE",
                "/i/TAVROConsultaNFE/iniciar_tavro.vbs",
                "/p/Python 311/pythonw.exe", "\n\nAtenção: aviso");
  Collect(4);
  ASSERT_EQ(powershell_.size(), 3u);
  const std::string completion = kCompletionScript;
  const size_t end = completion.find("','TAVRO");
  EXPECT_EQ(powershell_[2].args.back(), completion.substr(0, end) +
                                            "\n\nAtenção: aviso" +
                                            completion.substr(end));
}

TEST_F(FinishInstallTest, ShortcutsGoToTheFoldersWindowsReports) {
  // A Desktop moved into OneDrive and a Startup folder under an accented,
  // apostrophed user name.
  env_.known_folders[KnownFolder::kDesktop] =
      "/u/Jo\u00e3o D'\u00c1vila/OneDrive/\u00c1rea de Trabalho";
  env_.known_folders[KnownFolder::kStartup] = "/u/Jo\u00e3o D'\u00c1vila/Startup";
  Finish();
  Collect(4);
  ASSERT_EQ(powershell_.size(), 3u);
  EXPECT_NE(powershell_[0].args.back().find(
                "CreateShortcut('/u/Jo\u00e3o D''\u00c1vila/OneDrive/"
                "\u00c1rea de Trabalho/TAVRO CONSULTA NF E.lnk')"),
            std::string::npos)
      << powershell_[0].args.back();
  EXPECT_NE(powershell_[1].args.back().find(
                "CreateShortcut('/u/Jo\u00e3o D''\u00c1vila/Startup/"
                "TAVRO CONSULTA NF E.lnk')"),
            std::string::npos)
      << powershell_[1].args.back();
}

TEST_F(FinishInstallTest, WithoutVBScriptEverythingStartsTheInterpreter) {
  const struct {
    const char* name;
    bool engine_present;
  } cases[] = {{"engine present", true}, {"engine missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir system;
    if (c.engine_present) testing::WriteFileOrDie(system.Join("vbscript.dll"), "MZ");
    env_.system_dir = system.path();
    EXPECT_EQ(HasVBScript(env_), c.engine_present);
    FakePrograms fakes;  // fresh records for this case
    Finish();
    std::vector<Call> powershell, starts;
    for (const Call& call : fakes.WaitForCalls(c.engine_present ? 4 : 3)) {
      (call.program == "powershell.exe" ? powershell : starts).push_back(call);
    }
    ASSERT_EQ(powershell.size(), 3u);
    const std::string desktop = powershell[0].args.back();
    if (c.engine_present) {
      EXPECT_NE(desktop.find("$s.TargetPath='/i/TAVROConsultaNFE/iniciar_tavro.vbs';"
                             "$s.WorkingDirectory="),
                std::string::npos)
          << desktop;
      EXPECT_EQ(starts.size(), 1u);  // wscript.exe with the launcher
    } else {
      EXPECT_NE(desktop.find("$s.TargetPath='/p/Python 311/pythonw.exe';"
                             "$s.Arguments='\"/i/TAVROConsultaNFE/main.py\"';"
                             "$s.WorkingDirectory='/i/TAVROConsultaNFE';"),
                std::string::npos)
          << desktop;
      // pythonw.exe is not a fake here: the start fails, and is ignored.
      EXPECT_TRUE(starts.empty());
    }
    EXPECT_NE(powershell[1].args.back().find(
                  "$s.Arguments='\"/i/TAVROConsultaNFE/main.py\" --background';"),
              std::string::npos);
    EXPECT_EQ(powershell[2].args.back(), kCompletionScript);
  }
}

TEST_F(FinishInstallTest, WithoutVBScriptTheFirstStartRunsTheInterpreterHidden) {
  TempDir system;
  env_.system_dir = system.path();
  fakes_.Add("pythonw.exe");
  const std::string pythonw = fakes_.bin_dir() + "/pythonw.exe";
  TempDir install;
  finishInstall(env_, install.path(), install.Join("iniciar_tavro.vbs"), pythonw);
  std::vector<Call> starts;
  for (const Call& call : fakes_.WaitForCalls(4)) {
    if (call.program == "pythonw.exe") starts.push_back(call);
  }
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, std::vector<std::string>{install.Join("main.py")});
  EXPECT_EQ(starts[0].cwd, install.path());
}

TEST_F(FinishInstallTest, FailuresOfShortcutsAndLauncherAreIgnored) {
  fakes_.SetExitStatus("powershell.exe", 1);
  fakes_.Remove("wscript.exe");
  Finish();
  Collect(3);
  ASSERT_EQ(powershell_.size(), 3u);
  EXPECT_EQ(powershell_[2].args.back(), kCompletionScript);
  EXPECT_TRUE(wscript_.empty());
}

TEST_F(FinishInstallTest, EmptyProfileVariablesGiveRelativeShortcutPaths) {
  env_.vars.erase("USERPROFILE");
  env_.vars["APPDATA"] = "";
  Finish();
  Collect(4);
  ASSERT_EQ(powershell_.size(), 3u);
  EXPECT_NE(powershell_[0].args.back().find(
                "CreateShortcut('Desktop/TAVRO CONSULTA NF E.lnk')"),
            std::string::npos);
  EXPECT_NE(powershell_[1].args.back().find(
                "CreateShortcut('Microsoft/Windows/Start Menu/Programs/Startup/"
                "TAVRO CONSULTA NF E.lnk')"),
            std::string::npos);
}

}  // namespace
}  // namespace tavro
