// The search for bare program names, on the real file system through
// PosixEnv.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/posix_env.h"
#include "platform/program_search.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::FakePrograms;
using testing::ScopedCurrentDir;
using testing::ScopedEnvVar;
using testing::TempDir;
namespace fs = std::filesystem;

class FindProgramTest : public ::testing::Test {
 protected:
  TempDir root_;
  FakePrograms fakes_{{}};
  PosixEnv env_;
};

TEST_F(FindProgramTest, FindsTheFirstMatchOnPath) {
  const std::string second = root_.Join("second");
  fs::create_directories(second);
  fakes_.Add("tool.exe");
  fakes_.Add("tool.exe", second);
  ScopedEnvVar path("PATH", second + ":" + fakes_.bin_dir());
  std::string found;
  ASSERT_TRUE(env_.FindProgram("tool.exe", &found).ok());
  EXPECT_EQ(found, second + "/tool.exe");
}

TEST_F(FindProgramTest, TriesEachPathextExtensionAfterTheBareName) {
  fakes_.Add("tool.cmd");
  ScopedEnvVar pathext("PATHEXT", ".COM;.EXE;.cmd");
  std::string found;
  ASSERT_TRUE(env_.FindProgram("tool", &found).ok());
  EXPECT_EQ(found, fakes_.bin_dir() + "/tool.cmd");
}

TEST_F(FindProgramTest, PassesOverFoldersAndNonPrograms) {
  fs::create_directories(fakes_.bin_dir() + "/tool.exe");
  testing::WriteFileOrDie(fakes_.bin_dir() + "/data.exe", "not a program");
  std::string found;
  EXPECT_FALSE(env_.FindProgram("tool.exe", &found).ok());
  Status s = env_.FindProgram("data.exe", &found);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.text().find("data.exe"), std::string::npos) << s.text();
}

TEST_F(FindProgramTest, RefusesAProgramFoundOnlyInTheCurrentFolder) {
  const std::string cwd = root_.Join("cwd");
  fs::create_directories(cwd);
  fakes_.Add("tool.exe", cwd);
  ScopedCurrentDir in(cwd);
  std::string found;
  Status s = env_.FindProgram("tool.exe", &found);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.text().find("pasta atual"), std::string::npos) << s.text();
}

TEST_F(FindProgramTest, RefusesACurrentFolderProgramShadowingThePathOne) {
  const std::string cwd = root_.Join("cwd");
  fs::create_directories(cwd);
  fakes_.Add("tool.exe");
  fakes_.Add("tool.exe", cwd);
  ScopedCurrentDir in(cwd);
  std::string found;
  EXPECT_FALSE(env_.FindProgram("tool.exe", &found).ok());
}

TEST_F(FindProgramTest, AcceptsTheCurrentFolderWhenItIsThePathFolder) {
  fakes_.Add("tool.exe");
  ScopedCurrentDir in(fakes_.bin_dir());
  std::string found;
  ASSERT_TRUE(env_.FindProgram("tool.exe", &found).ok());
  EXPECT_EQ(found, fakes_.bin_dir() + "/tool.exe");
}

TEST_F(FindProgramTest, SkipsRelativeAndEmptyPathEntries) {
  const std::string cwd = root_.Join("cwd");
  fs::create_directories(cwd + "/rel");
  fakes_.Add("tool.exe", cwd + "/rel");
  ScopedCurrentDir in(cwd);
  ScopedEnvVar path("PATH", "rel::.");
  std::string found;
  EXPECT_FALSE(env_.FindProgram("tool.exe", &found).ok());
}

TEST(SplitPathExt, KeepsOnlyExtensions) {
  EXPECT_EQ(SplitPathExt(".COM;.EXE;;bad;.BAT;"),
            (std::vector<std::string>{".COM", ".EXE", ".BAT"}));
  EXPECT_TRUE(SplitPathExt("").empty());
}

TEST(SearchProgram, UsesWindowsRulesAndQuotedPathEntries) {
  ProgramSearch search;
  search.style = PathStyle::kWindows;
  search.path_list = "\"C:\\Program Files\\Tools\";C:\\Windows\\System32";
  search.pathext = ".COM;.EXE";
  search.current_dir = "C:\\Users\\u";
  std::vector<std::string> probed;
  search.is_program = [&probed](const std::string& p) {
    probed.push_back(p);
    return p == "C:\\Windows\\System32\\where.EXE";
  };
  search.same_file = [](const std::string&, const std::string&) {
    return false;
  };
  std::string found;
  ASSERT_TRUE(SearchProgram(search, "where", &found).ok());
  EXPECT_EQ(found, "C:\\Windows\\System32\\where.EXE");
  EXPECT_EQ(probed.front(), "C:\\Program Files\\Tools\\where");
}

}  // namespace
}  // namespace tavro
