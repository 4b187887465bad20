#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(QuoteArgument, FollowsTheWindowsConvention) {
  const struct {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"C:\\dir\\", "C:\\dir\\"},                 // no space: left alone
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},     // closing quote guarded
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},                    // a\"b -> a\\\"b
      {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},      // a\\"b c
      {"back\\slash", "back\\slash"},
      {"line\nfeed", "line\nfeed"},
      {"Não é", "\"Não é\""},
      {"it's", "it's"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArgument(c.arg), c.quoted) << c.arg;
  }
}

TEST(BuildCommandLine, QuotesProgramAndEveryArgument) {
  EXPECT_EQ(BuildCommandLine("C:\\Python 3\\python.exe",
                             {"-m", "pip", "", "a b"}),
            "\"C:\\Python 3\\python.exe\" -m pip \"\" \"a b\"");
  EXPECT_EQ(BuildCommandLine("where.exe", {}), "where.exe");
}

}  // namespace
}  // namespace tavro
