// Message boxes and shortcuts through PowerShell.
#include "shell_bridge.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tavro {
namespace {

using testing::FakePrograms;

const std::vector<std::string> kOptions = {"-NoProfile", "-ExecutionPolicy",
                                           "Bypass", "-Command"};

std::vector<std::string> PowerShellArgs(const std::string& script) {
  std::vector<std::string> args = kOptions;
  args.push_back(script);
  return args;
}

TEST(QuoteDouble, DoublesEveryCharacterThatEndsASingleQuotedString) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"it's", "it''s"},
      {"''", "''''"},
      {"C:\\Users\\D\u2019Avila", "C:\\Users\\D\u2019\u2019Avila"},
      {"\u2018a\u2019 \u201Ab\u201B", "\u2018\u2018a\u2019\u2019 \u201A\u201Ab\u201B\u201B"},
      // Neighbours of the typographic quotes are left alone.
      {"\u2017\u201C\u201D", "\u2017\u201C\u201D"},
      {"\"double\"", "\"double\""},
      {"Não", "Não"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteDouble(c.in), c.out) << c.in;
}

TEST(Scripts, FollowTheTemplatesExactly) {
  EXPECT_EQ(MessageBoxScript("Título 'x'", "Linha 1\n\nLinha 2"),
            "Add-Type -AssemblyName PresentationFramework;"
            "[System.Windows.MessageBox]::Show('Linha 1\n\nLinha 2',"
            "'Título ''x''') | Out-Null");
  EXPECT_EQ(ShortcutScript("C:\\U\\O'Neil\\Desktop\\a.lnk", "C:\\t\\l.vbs",
                           "C:\\t", "Desc '1'"),
            "$w=New-Object -ComObject WScript.Shell;"
            "$s=$w.CreateShortcut('C:\\U\\O''Neil\\Desktop\\a.lnk');"
            "$s.TargetPath='C:\\t\\l.vbs';$s.WorkingDirectory='C:\\t';"
            "$s.Description='Desc ''1''';$s.Save()");
  // Arguments sit between the target and the working folder, quotes doubled.
  EXPECT_EQ(ShortcutScript("C:\\S\\a.lnk", "C:\\P\\pythonw.exe",
                           "C:\\U\\D'Avila", "Desc",
                           "\"C:\\U\\D'Avila\\main.py\" --background"),
            "$w=New-Object -ComObject WScript.Shell;"
            "$s=$w.CreateShortcut('C:\\S\\a.lnk');"
            "$s.TargetPath='C:\\P\\pythonw.exe';"
            "$s.Arguments='\"C:\\U\\D''Avila\\main.py\" --background';"
            "$s.WorkingDirectory='C:\\U\\D''Avila';"
            "$s.Description='Desc';$s.Save()");
}

TEST(Scripts, PercentSignsInValuesStayAsTheyAre) {
  EXPECT_EQ(MessageBoxScript("%s", "100%s"),
            "Add-Type -AssemblyName PresentationFramework;"
            "[System.Windows.MessageBox]::Show('100%s','%s') | Out-Null");
}

class ShellBridgeTest : public ::testing::Test {
 protected:
  FakePrograms fakes_;
  PosixEnv env_;
};

TEST_F(ShellBridgeTest, MsgRunsPowerShellWithTheScript) {
  msg(env_, "TAVRO CONSULTA NF E", "D\u2019Avila's\n\nok");
  const auto calls = fakes_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "powershell.exe");
  EXPECT_EQ(calls[0].args,
            PowerShellArgs("Add-Type -AssemblyName PresentationFramework;"
                           "[System.Windows.MessageBox]::Show("
                           "'D\u2019\u2019Avila''s\n\nok',"
                           "'TAVRO CONSULTA NF E') | Out-Null"));
}

TEST_F(ShellBridgeTest, MsgSwallowsEveryFailure) {
  fakes_.SetExitStatus("powershell.exe", 1);
  msg(env_, "t", "x");
  fakes_.Remove("powershell.exe");
  msg(env_, "t", "x");
  EXPECT_EQ(fakes_.Calls().size(), 1u);
}

TEST_F(ShellBridgeTest, CreateShortcutRunsTheScriptAndReportsFailure) {
  ASSERT_TRUE(createShortcut(env_, "/home/u/Desktop/T.lnk", "/i/l.vbs", "/i",
                             "TAVRO CONSULTA NF E")
                  .ok());
  fakes_.SetExitStatus("powershell.exe", 1);
  Status s = createShortcut(env_, "a", "b", "c", "d");
  EXPECT_EQ(s.text(), "exit status 1");
  const auto calls = fakes_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args,
            PowerShellArgs(ShortcutScript("/home/u/Desktop/T.lnk", "/i/l.vbs",
                                          "/i", "TAVRO CONSULTA NF E")));
}

TEST_F(ShellBridgeTest, CreateShortcutWithoutPowerShellFails) {
  fakes_.Remove("powershell.exe");
  EXPECT_FALSE(createShortcut(env_, "a", "b", "c", "d").ok());
}

}  // namespace
}  // namespace tavro
