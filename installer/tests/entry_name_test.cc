// Entry names as paths inside the install folder, and the key that compares
// them as Windows does.
#include "entry_name.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(CleanEntryName, CleansByWindowsRulesAndSkipsUnsafeNames) {
  constexpr char kClimbs[] = "\"..\"";
  constexpr char kAbsolute[] = "absoluto";
  constexpr char kColon[] = "dois-pontos";
  constexpr char kDevice[] = "reservado";
  constexpr char kTrailing[] = "termina em ponto ou espaço";
  const struct {
    const char* name;
    const char* cleaned;  // of a kept name
    const char* why;      // part of the reason a name is skipped
  } cases[] = {
      {"a/b.txt", "a\\b.txt", nullptr},
      {"a\\b.txt", "a\\b.txt", nullptr},
      {"a//./b/", "a\\b", nullptr},
      {"a/../b", "b", nullptr},
      {"/lead.txt", "\\lead.txt", nullptr},
      {"./", ".", nullptr},
      {"../x", nullptr, kClimbs},
      {"a/../../x", nullptr, kClimbs},
      {"..\\x", nullptr, kClimbs},
      {"..", nullptr, kClimbs},
      {"..x", nullptr, kClimbs},
      {"...", nullptr, kClimbs},
      {"C:\\x", nullptr, kAbsolute},
      {"c:/x", nullptr, kAbsolute},
      {"//server/share/x", nullptr, kAbsolute},
      {"\\\\server\\share\\x", nullptr, kAbsolute},
      {"C:x", nullptr, kColon},
      {"a.txt:stream", nullptr, kColon},
      {"a.txt::$DATA", nullptr, kColon},
      {"dir/name:x/y", nullptr, kColon},
      // Device names, in any component, any case, with or without extension.
      {"CON", nullptr, kDevice},
      {"con.txt", nullptr, kDevice},
      {"a/NUL/b.txt", nullptr, kDevice},
      {"aux.txt", nullptr, kDevice},
      {"dir/Aux.tar.gz", nullptr, kDevice},
      {"PRN .txt", nullptr, kDevice},
      {"COM0", nullptr, kDevice},
      {"COM1", nullptr, kDevice},
      {"x/com9.log", nullptr, kDevice},
      {"LPT1", nullptr, kDevice},
      {"lpt0/x", nullptr, kDevice},
      {"COM\xC2\xB9", nullptr, kDevice},
      {"lpt\xC2\xB2.txt", nullptr, kDevice},
      {"Com\xC2\xB3/x", nullptr, kDevice},
      {"CONIN$", nullptr, kDevice},
      {"conin$", nullptr, kDevice},
      {"a/conout$.log", nullptr, kDevice},
      // Components Windows would store under another name.
      {"file.", nullptr, kTrailing},
      {"dir./x.txt", nullptr, kTrailing},
      {"name ", nullptr, kTrailing},
      {"a/b /c", nullptr, kTrailing},
      // Near misses stay.
      {"CONSOLE.txt", "CONSOLE.txt", nullptr},
      {"COM10", "COM10", nullptr},
      {"LPT", "LPT", nullptr},
      {"nul_device/x", "nul_device\\x", nullptr},
      {"COM\xC2\xB9x", "COM\xC2\xB9x", nullptr},
      {"a.b/c", "a.b\\c", nullptr},
      {" lead", " lead", nullptr},
  };
  for (const auto& c : cases) {
    const EntryName name = CleanEntryName(c.name);
    if (c.why == nullptr) {
      EXPECT_TRUE(name.kept()) << c.name << ": " << name.skip_reason;
      EXPECT_EQ(name.path, c.cleaned) << c.name;
    } else {
      ASSERT_FALSE(name.kept()) << c.name << " -> " << name.path;
      EXPECT_NE(std::string(name.skip_reason).find(c.why), std::string::npos)
          << c.name << ": " << name.skip_reason;
    }
  }
}

TEST(CaseFoldKey, LettersOfEitherCaseShareAKey) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Main.py", "main.py", true},
      {"DIR\\A.TXT", "dir\\a.txt", true},
      {"AÇÃO É ÚNICA", "ação é única", true},
      {"ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞ", "àáâãäåæçèéêëìíîïðñòóôõöøùúûüýþ", true},
      {"ĀĂĄĆČĎĒĘĚĞĠĢĤĦĨĪĮĲĴĶ", "āăąćčďēęěğġģĥħĩīįĳĵķ", true},
      {"ĹĻĽĿŁŃŅŇ", "ĺļľŀłńņň", true},   // capitals on odd code points
      {"ŊŌŐŒŔŘŚŞŠŢŤŦŨŪŮŰŲŴŶ", "ŋōőœŕřśşšţťŧũūůűųŵŷ", true},
      {"ŹŻŽŸ", "źżžÿ", true},
      {"×", "÷", false},   // not letters
      {"İ", "i", false},   // dotted capital I has no partner
      {"ı", "I", false},   // nor has dotless small i
      {"ß", "ss", false},
      {"acao", "ação", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CaseFoldKey(c.a) == CaseFoldKey(c.b), c.same)
        << c.a << " / " << c.b;
  }
  EXPECT_EQ(CaseFoldKey("AÇÃO\\Main.PY"), "ação\\main.py");
  // Bytes that are not UTF-8 letters pass as they are.
  EXPECT_EQ(CaseFoldKey("A\xC3(\xC3"), "a\xC3(\xC3");
  EXPECT_EQ(CaseFoldKey("\xE2\x82\xAC\xF0\x9F\x98\x80"),
            "\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace tavro
