#include "platform/path.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

struct CleanCase {
  PathStyle style;
  const char* in;
  const char* out;
};

TEST(CleanPath, FollowsTheHostRules) {
  const CleanCase cases[] = {
      {PathStyle::kWindows, "a/b\\c", "a\\b\\c"},
      {PathStyle::kWindows, "a//b\\\\c\\", "a\\b\\c"},
      {PathStyle::kWindows, "./a/./b/.", "a\\b"},
      {PathStyle::kWindows, "a/../b", "b"},
      {PathStyle::kWindows, "a/../../b", "..\\b"},
      {PathStyle::kWindows, "../a", "..\\a"},
      {PathStyle::kWindows, "..a/b", "..a\\b"},
      {PathStyle::kWindows, "/a/../../b", "\\b"},
      {PathStyle::kWindows, "C:/x/../y/", "C:\\y"},
      {PathStyle::kWindows, "C:x", "C:x"},
      {PathStyle::kWindows, "C:", "C:."},
      {PathStyle::kWindows, "//srv/share/a/../b", "\\\\srv\\share\\b"},
      {PathStyle::kWindows, "", "."},
      {PathStyle::kWindows, "a/..", "."},
      {PathStyle::kPosix, "a\\b/./c//", "a\\b/c"},
      {PathStyle::kPosix, "/../a", "/a"},
      {PathStyle::kPosix, "a/../../b", "../b"},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(CleanPath(c.style, c.in), c.out) << c.in;
  }
}

TEST(IsAbsolutePath, KnowsDrivesAndShares) {
  EXPECT_TRUE(IsAbsolutePath(PathStyle::kWindows, "C:\\x"));
  EXPECT_TRUE(IsAbsolutePath(PathStyle::kWindows, "c:/x"));
  EXPECT_TRUE(IsAbsolutePath(PathStyle::kWindows, "\\\\srv\\share"));
  EXPECT_FALSE(IsAbsolutePath(PathStyle::kWindows, "C:x"));
  EXPECT_FALSE(IsAbsolutePath(PathStyle::kWindows, "\\x"));
  EXPECT_FALSE(IsAbsolutePath(PathStyle::kWindows, "x\\y"));
  EXPECT_TRUE(IsAbsolutePath(PathStyle::kPosix, "/x"));
  EXPECT_FALSE(IsAbsolutePath(PathStyle::kPosix, "C:/x"));
}

TEST(JoinPath, EmptyPartsAddNothing) {
  EXPECT_EQ(JoinPath(PathStyle::kWindows, {"", "AppData", "Local"}),
            "AppData\\Local");
  EXPECT_EQ(JoinPath(PathStyle::kWindows, {"C:\\Users\\x\\", "Desktop"}),
            "C:\\Users\\x\\Desktop");
  EXPECT_EQ(JoinPath(PathStyle::kPosix, {"/tmp/", "", "a"}), "/tmp/a");
  EXPECT_EQ(JoinPath(PathStyle::kWindows, {"", ""}), "");
}

}  // namespace
}  // namespace tavro
