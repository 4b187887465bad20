// Starting children hidden: arguments, exit statuses, captured output.
#include "hidden_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace tavro {
namespace {

using testing::FakePrograms;
using testing::TempDir;

class HiddenCommandTest : public ::testing::Test {
 protected:
  FakePrograms fakes_;
  PosixEnv env_;
};

TEST_F(HiddenCommandTest, EveryArgumentArrivesAsExactlyOne) {
  const std::vector<std::string> args = {
      "plain", "", "two words", "quote\"inside", "trailing\\",
      "my dir\\", "Não é 'ok'\n\nlinha", "D’Ávila"};
  ASSERT_TRUE(runHidden(env_, "where.exe", args).ok());
  const auto calls = fakes_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "where.exe");
  EXPECT_EQ(calls[0].args, args);
}

TEST_F(HiddenCommandTest, CallsOfDifferentProgramsAreRecordedInOrder) {
  for (const char* program : {"where.exe", "powershell.exe", "where.exe"}) {
    ASSERT_TRUE(runHidden(env_, program, {}).ok());
  }
  std::vector<std::string> programs;
  for (const auto& call : fakes_.Calls()) programs.push_back(call.program);
  EXPECT_EQ(programs, (std::vector<std::string>{"where.exe", "powershell.exe",
                                                "where.exe"}));
}

TEST_F(HiddenCommandTest, NonZeroExitStatusIsTheError) {
  for (int status : {1, 2, 255}) {
    fakes_.SetExitStatus("where.exe", status);
    Status s = runHidden(env_, "where.exe", {"x"});
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.text(), "exit status " + std::to_string(status));
  }
}

TEST_F(HiddenCommandTest, MissingProgramIsAnError) {
  Status s = runHidden(env_, "nothere.exe", {});
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.text().find("nothere.exe"), std::string::npos);
  EXPECT_TRUE(fakes_.Calls().empty());
}

TEST_F(HiddenCommandTest, ProgramGivenByPathIsNotLookedUp) {
  TempDir elsewhere;
  fakes_.Add("tool.exe", elsewhere.path());
  ASSERT_TRUE(runHidden(env_, elsewhere.Join("tool.exe"), {"a"}).ok());
  ASSERT_EQ(fakes_.Calls().size(), 1u);
}

TEST_F(HiddenCommandTest, WorkingFolderIsGivenOrInherited) {
  TempDir work;
  HiddenCommand cmd;
  cmd.program = "where.exe";
  cmd.working_dir = work.path();
  ASSERT_TRUE(runCommand(env_, cmd).ok());
  ASSERT_TRUE(runHidden(env_, "where.exe", {}).ok());
  const auto calls = fakes_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].cwd, work.path());
  EXPECT_EQ(calls[1].cwd, std::filesystem::current_path().string());
}

TEST_F(HiddenCommandTest, OutputIsCapturedAndTrimmed) {
  const struct {
    const char* printed;
    const char* returned;
  } cases[] = {
      {"", ""},
      {"  \r\n", ""},
      {"C:\\a\\python.exe\r\nC:\\b\\python.exe\r\n",
       "C:\\a\\python.exe\r\nC:\\b\\python.exe"},
      {"\tNão\n", "Não"},
  };
  for (const auto& c : cases) {
    fakes_.SetStdout("where.exe", c.printed);
    std::string out = "stale";
    ASSERT_TRUE(outputHidden(env_, "where.exe", {"python.exe"}, &out).ok());
    EXPECT_EQ(out, c.returned);
  }
}

TEST_F(HiddenCommandTest, OutputIsReturnedWithTheError) {
  fakes_.SetStdout("where.exe", "partial\n");
  fakes_.SetExitStatus("where.exe", 1);
  std::string out;
  Status s = outputHidden(env_, "where.exe", {}, &out);
  EXPECT_EQ(s.text(), "exit status 1");
  EXPECT_EQ(out, "partial");
}

TEST_F(HiddenCommandTest, StartWithoutWaitingReportsNoStatus) {
  fakes_.SetExitStatus("wscript.exe", 3);
  HiddenCommand cmd;
  cmd.program = "wscript.exe";
  cmd.args = {"launcher.vbs"};
  cmd.wait = false;
  EXPECT_TRUE(runCommand(env_, cmd).ok());
  const auto calls = fakes_.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"launcher.vbs"});
}

}  // namespace
}  // namespace tavro
