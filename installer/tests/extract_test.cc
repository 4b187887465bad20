// Unpacking archives into the install folder, on the real file system.
#include "extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support.h"
#include "zip_builder.h"
#include "zip_reader.h"

namespace tavro {
namespace {

using testing::BuildZip;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::ZipSpec;
namespace fs = std::filesystem;

class ExtractTest : public ::testing::Test {
 protected:
  std::string Target() const { return root_.Join("base/install"); }
  std::string At(const std::string& rel) const { return Target() + "/" + rel; }
  Status Extract(const std::vector<ZipSpec>& entries) {
    archive_ = BuildZip(entries);
    return ExtractArchive(env_, archive_, Target(), &report_);
  }

  TempDir root_;
  PosixEnv env_;
  std::string archive_;
  ExtractReport report_;
};

TEST_F(ExtractTest, WritesEntriesCreatingFoldersAsNeeded) {
  ASSERT_TRUE(Extract({
                  {.name = "deep/nested/f.txt", .content = "nested"},
                  {.name = "stored.txt", .content = "as is", .method = 0},
                  {.name = "empty.txt", .content = ""},
                  {.name = "dir/", .content = "", .external = testing::kUnixDir},
                  {.name = "unixdir", .content = "", .external = testing::kUnixDir},
                  {.name = "dosdir", .content = "", .made_by = testing::kMadeByFat,
                   .external = 0x10},
                  {.name = "/lead.txt", .content = "inside"},
                  {.name = "win\\sep.txt", .content = "backslash"},
                  {.name = "Não ação.txt", .content = "utf-8"},
              })
                  .ok());
  EXPECT_EQ(ReadFileOrDie(At("deep/nested/f.txt")), "nested");
  EXPECT_EQ(ReadFileOrDie(At("stored.txt")), "as is");
  EXPECT_EQ(ReadFileOrDie(At("empty.txt")), "");
  EXPECT_TRUE(fs::is_directory(At("dir")));
  EXPECT_TRUE(fs::is_directory(At("unixdir")));
  EXPECT_TRUE(fs::is_directory(At("dosdir")));
  EXPECT_EQ(ReadFileOrDie(At("lead.txt")), "inside");
  EXPECT_EQ(ReadFileOrDie(At("win/sep.txt")), "backslash");
  EXPECT_EQ(ReadFileOrDie(At("Não ação.txt")), "utf-8");
}

TEST_F(ExtractTest, FilesAndFoldersGetTheirPermissionBits) {
  ASSERT_TRUE(Extract({{.name = "d/f.txt", .content = "x",
                        .external = (0100400u << 16)}})
                  .ok());
  struct stat st;
  ASSERT_EQ(::stat(At("d/f.txt").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR) << "stored mode must not be applied";
  ASSERT_EQ(::stat(At("d").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(ExtractTest, SkipsUnsafeNamesAndListsThem) {
  ASSERT_TRUE(Extract({
                  {.name = "../escaped.txt", .content = "x"},
                  {.name = "a/../../escaped2.txt", .content = "x"},
                  {.name = "..hidden", .content = "x"},
                  {.name = "C:/abs.txt", .content = "x"},
                  {.name = "//server/share/unc.txt", .content = "x"},
                  {.name = "C:rel.txt", .content = "x"},
                  {.name = "kept.txt:stream", .content = "x"},
                  {.name = "CON", .content = "x"},
                  {.name = "NUL", .content = "x"},
                  {.name = "sub/COM1", .content = "x"},
                  {.name = "aux.txt", .content = "x"},
                  {.name = "conin$", .content = "x"},
                  {.name = "ends.", .content = "x"},
                  {.name = "kept.txt", .content = "kept"},
              })
                  .ok());
  EXPECT_EQ(ReadFileOrDie(At("kept.txt")), "kept");
  EXPECT_EQ(report_.files_written, 1u);
  std::vector<std::string> skipped;
  for (const SkippedEntry& e : report_.skipped) {
    skipped.push_back(e.name + " (" + e.reason + ")");
  }
  const std::string climbs = " (caminho começa com \"..\")";
  const std::string absolute = " (caminho absoluto)";
  const std::string colon = " (dois-pontos no nome (unidade ou fluxo alternativo))";
  const std::string device = " (nome reservado pelo Windows)";
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "../escaped.txt" + climbs,
                         "a/../../escaped2.txt" + climbs,
                         "..hidden" + climbs,
                         "C:/abs.txt" + absolute,
                         "//server/share/unc.txt" + absolute,
                         "C:rel.txt" + colon,
                         "kept.txt:stream" + colon,
                         "CON" + device,
                         "NUL" + device,
                         "sub/COM1" + device,
                         "aux.txt" + device,
                         "conin$" + device,
                         "ends. (nome termina em ponto ou espaço)",
                     }));
  std::vector<std::string> everything;
  for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
    everything.push_back(fs::relative(e.path(), root_.path()));
  }
  std::sort(everything.begin(), everything.end());
  EXPECT_EQ(everything, (std::vector<std::string>{
                            "base", "base/install", "base/install/kept.txt"}));
}

TEST_F(ExtractTest, ExtractingAgainReplacesContentsAndRemovesNothing) {
  ASSERT_TRUE(Extract({{.name = "main.py", .content = "version 1, longer"},
                       {.name = "old.txt", .content = "old"}})
                  .ok());
  testing::WriteFileOrDie(At("iniciar_tavro.vbs"), "launcher");
  ASSERT_TRUE(Extract({{.name = "dir/", .content = ""},
                       {.name = "main.py", .content = "v2"}})
                  .ok());
  ASSERT_TRUE(Extract({{.name = "dir/", .content = ""},
                       {.name = "main.py", .content = "v2"}})
                  .ok());
  EXPECT_EQ(ReadFileOrDie(At("main.py")), "v2");
  EXPECT_EQ(ReadFileOrDie(At("old.txt")), "old");
  EXPECT_EQ(ReadFileOrDie(At("iniciar_tavro.vbs")), "launcher");
}

TEST_F(ExtractTest, BadChecksumRefusesThePackageBeforeAnythingIsWritten) {
  for (uint16_t method : {uint16_t{0}, uint16_t{8}}) {
    SCOPED_TRACE(method);
    const std::string content(60000, 'z');
    Status s = Extract({{.name = "first.txt", .content = "ok"},
                        {.name = "bad.txt", .content = content, .method = method,
                         .crc = 0x12345678},
                        {.name = "after.txt", .content = "never"}});
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.text().find("CRC-32"), std::string::npos) << s.text();
    EXPECT_NE(s.text().find("bad.txt"), std::string::npos) << s.text();
    EXPECT_FALSE(fs::exists(Target()));
  }
}

TEST_F(ExtractTest, DamagedEntriesFailWithAReason) {
  const std::string deflated = testing::Deflate("hello world");
  const struct {
    const char* what;
    ZipSpec spec;
    const char* expected;
  } cases[] = {
      {"size larger than content",
       {.name = "f", .content = "hello world", .uncompressed_size = 50},
       "tamanho"},
      {"size smaller than content",
       {.name = "f", .content = "hello world", .uncompressed_size = 3},
       "tamanho"},
      {"truncated deflate data",
       {.name = "f", .content = "hello world",
        .data = deflated.substr(0, deflated.size() / 2)},
       "truncados"},
      {"garbage deflate data",
       {.name = "f", .content = "hello world", .data = std::string("\xff\xff\xff\xff", 4)},
       "corrompidos"},
      {"unsupported method",
       {.name = "f", .content = "hello", .method = 12, .data = "hello"},
       "método de compressão 12"},
  };
  for (const auto& c : cases) {
    Status s = Extract({c.spec});
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.text().find(c.expected), std::string::npos)
        << c.what << ": " << s.text();
    EXPECT_FALSE(fs::exists(Target())) << c.what;
  }
}

TEST_F(ExtractTest, ANameHoldingANulByteFailsRatherThanWritingAnotherFile) {
  ASSERT_TRUE(Extract({{.name = "main.py", .content = "good"}}).ok());
  Status s = Extract({{.name = std::string("main.py\0.txt", 12),
                       .content = "other"}});
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.text().find("caractere nulo"), std::string::npos) << s.text();
  EXPECT_EQ(ReadFileOrDie(At("main.py")), "good");
}

TEST_F(ExtractTest, NotAnArchiveIsRefusedBeforeAnythingIsCreated) {
  const std::string good = BuildZip({{.name = "f", .content = "x"}});
  const std::string cases[] = {
      "",
      "not a zip at all",
      good.substr(0, good.size() - 1),  // end record cut
      good.substr(good.size() - 22),    // end record pointing nowhere
  };
  for (const std::string& bytes : cases) {
    Status s = ExtractArchive(env_, bytes, Target(), &report_);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.text().find("ZIP inválido"), std::string::npos) << s.text();
  }
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(ExtractTest, FileSystemErrorsEndTheExtraction) {
  fs::create_directories(root_.Join("base"));
  testing::WriteFileOrDie(Target(), "a file where the folder should be");
  Status s = Extract({{.name = "f", .content = "x"}});
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.text().find(Target()), std::string::npos) << s.text();

  fs::remove(Target());
  fs::create_directories(At("taken"));
  s = Extract({{.name = "taken", .content = "x"}});
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.text().find("taken"), std::string::npos) << s.text();
}

TEST(ZipArchive, ReadsZip64RecordsAndKeepsOrder) {
  const std::string bytes = BuildZip({{.name = "b.txt", .content = "second"},
                                      {.name = "a.txt", .content = "first", .method = 0}},
                                     {.comment = "a comment", .zip64 = true});
  ZipArchive archive;
  ASSERT_TRUE(ZipArchive::Open(bytes, &archive).ok());
  ASSERT_EQ(archive.entries().size(), 2u);
  EXPECT_EQ(archive.entries()[0].name, "b.txt");
  EXPECT_EQ(archive.entries()[1].uncompressed_size, 5u);
  TempDir dir;
  PosixEnv env;
  ExtractReport report;
  ASSERT_TRUE(ExtractArchive(env, bytes, dir.path(), &report).ok());
  EXPECT_EQ(ReadFileOrDie(dir.Join("b.txt")), "second");
  EXPECT_EQ(ReadFileOrDie(dir.Join("a.txt")), "first");
}

TEST(ZipArchive, ImpossibleEntryCountIsRefused) {
  std::string bytes = BuildZip({{.name = "f", .content = "x"}});
  // 80 entries claimed for a directory that holds one.
  bytes[bytes.size() - 14] = '\x50';
  bytes[bytes.size() - 12] = '\x50';
  ZipArchive archive;
  Status s = ZipArchive::Open(bytes, &archive);
  EXPECT_NE(s.text().find("incoerente"), std::string::npos) << s.text();
}

TEST(ZipEntry, FolderByTrailingSlashOrTheCreatorsOwnAttributes) {
  constexpr uint32_t kUnixDirOnly = 040755u << 16;
  constexpr uint32_t kDosDirOnly = 0x10;
  const struct {
    const char* name;
    uint16_t creator;  // high byte of "version made by"
    uint32_t external;
    bool folder;
  } cases[] = {
      {"d/", 3, testing::kUnixFile, true},
      {"d/", 0, 0, true},
      {"d", 3, kUnixDirOnly, true},     // Unix
      {"d", 19, kUnixDirOnly, true},    // macOS
      {"d", 0, kDosDirOnly, true},      // MS-DOS / FAT
      {"d", 11, kDosDirOnly, true},     // NTFS
      {"d", 14, kDosDirOnly, true},     // VFAT
      {"d", 3, kDosDirOnly, false},     // Unix entries use the type bits only
      {"d", 19, kDosDirOnly, false},
      {"d", 0, kUnixDirOnly, false},    // DOS entries use the DOS bit only
      {"d", 11, kUnixDirOnly, false},
      {"d", 3, 0120777u << 16, false},  // a symbolic link is written as a file
      {"d", 10, kUnixDirOnly | kDosDirOnly, false},  // other creators: name only
      {"d\\", 0, 0, false},
  };
  for (const auto& c : cases) {
    ZipEntry e;
    e.name = c.name;
    e.version_made_by = static_cast<uint16_t>((c.creator << 8) | 20);
    e.external_attributes = c.external;
    EXPECT_EQ(e.IsDirectory(), c.folder)
        << c.name << " creator " << c.creator << " attributes " << std::oct
        << c.external;
  }
}

// Sizes, offsets and counts a damaged or hostile archive may hold: each is
// refused with a reason or read within bounds, never past the archive.
TEST(ZipArchive, HostileNumbersAreRefusedOrStayInBounds) {
  auto put = [](std::string& bytes, size_t pos, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
      bytes[pos + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  };
  auto get = [](const std::string& bytes, size_t pos, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      v |= uint64_t{static_cast<unsigned char>(bytes[pos + i])} << (8 * i);
    }
    return static_cast<size_t>(v);
  };
  const std::vector<ZipSpec> entries = {{.name = "a", .content = "alpha"},
                                        {.name = "b", .content = "beta"}};
  const std::string plain = BuildZip(entries);
  const std::string zip64 = BuildZip(entries, {.comment = "", .zip64 = true});
  const size_t end = plain.size() - 22;
  const size_t central = get(plain, end + 16, 4);
  const size_t second_central = central + 46 + 1;
  // ZIP64: the end record, then each central record's extra field (after the
  // 4-byte header: uncompressed size, compressed size, local offset).
  const size_t end64 = get(zip64, zip64.size() - 22 - 20 + 8, 8);
  const size_t central64 = get(zip64, end64 + 48, 8);
  const size_t extra64 = central64 + 46 + 1 + 4;
  constexpr uint64_t kMax64 = ~uint64_t{0};

  const struct {
    const char* what;
    const std::string& base;
    size_t pos;
    uint64_t value;
    int width;
    const char* expected;  // part of the error; "" when it must succeed
  } cases[] = {
      {"directory offset near 2^32", plain, end + 16, 0xFFFFFFFE, 4, "fora"},
      {"directory size near 2^32", plain, end + 12, 0xFFFFFFFE, 4, "fora"},
      {"entry count beyond the directory", plain, end + 10, 0xFFFE, 2,
       "inválido"},
      {"compressed size near 2^32", plain, central + 20, 0xFFFFFFFE, 4,
       "fora do arquivo"},
      {"local header offset near 2^32", plain, central + 42, 0xFFFFFFFE, 4,
       "fora do arquivo"},
      {"local header offset onto the directory", plain, central + 42, central,
       4, "cabeçalho local"},
      {"local name length past the end", plain, 26, 0xFFFF, 2,
       "cabeçalho local"},
      {"local header disagreeing on the method", plain, 8, 0, 2, ""},
      {"two entries sharing one local header", plain, second_central + 42, 0,
       4, "sobrepostas: a e b"},
      {"compressed size reaching into the directory", plain, central + 20,
       central - 30, 4, "diretório central em a"},
      {"ZIP64 entry count 2^64-1", zip64, end64 + 32, kMax64, 8, "incoerente"},
      {"ZIP64 directory offset 2^64-1", zip64, end64 + 48, kMax64, 8, "fora"},
      {"ZIP64 directory size 2^64-1", zip64, end64 + 40, kMax64, 8, "fora"},
      {"ZIP64 record offset 2^64-1", zip64, zip64.size() - 22 - 20 + 8, kMax64,
       8, "ZIP64"},
      {"ZIP64 uncompressed size 2^64-1", zip64, extra64, kMax64, 8,
       "pacote danificado"},
      {"ZIP64 compressed size 2^64-1", zip64, extra64 + 8, kMax64, 8,
       "fora do arquivo"},
      {"ZIP64 compressed size 2^63", zip64, extra64 + 8, uint64_t{1} << 63, 8,
       "fora do arquivo"},
      {"ZIP64 local header offset 2^64-1", zip64, extra64 + 16, kMax64, 8,
       "fora do arquivo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.base;
    put(bytes, c.pos, c.value, c.width);
    TempDir dir;
    PosixEnv env;
    ExtractReport report;
    Status s = ExtractArchive(env, bytes, dir.Join("install"), &report);
    if (*c.expected == '\0') {
      EXPECT_TRUE(s.ok()) << s.text();
      EXPECT_EQ(ReadFileOrDie(dir.Join("install/a")), "alpha");
      EXPECT_EQ(ReadFileOrDie(dir.Join("install/b")), "beta");
    } else {
      EXPECT_FALSE(s.ok());
      EXPECT_NE(s.text().find(c.expected), std::string::npos) << s.text();
    }
  }
}

TEST(ExtractPayload, WithoutAnEmbeddedPackageFails) {
  TempDir dir;
  PosixEnv env;
  ExtractReport report;
  EXPECT_FALSE(extractPayload(env, dir.path(), &report).ok());
}

// The package built into the installer.
TEST(Payload, HoldsThePackageFilesInOrderAsDeflatedUnixEntries) {
  const std::string bytes = ReadFileOrDie(PAYLOAD_ZIP_PATH);
  ZipArchive archive;
  ASSERT_TRUE(ZipArchive::Open(bytes, &archive).ok());
  std::vector<std::string> names;
  for (const ZipEntry& e : archive.entries()) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, 8) << e.name;
    EXPECT_EQ(e.version_made_by >> 8, 3) << e.name;
    EXPECT_EQ(e.external_attributes >> 16, 0100644u) << e.name;
    EXPECT_FALSE(e.IsDirectory()) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"requirements.txt", "main.py",
                                             "LEIA-ME.txt"}));
  // No archive comment: the end record closes the file.
  ASSERT_GE(bytes.size(), 22u);
  EXPECT_EQ(bytes.compare(bytes.size() - 22, 4, "PK\x05\x06"), 0);

  TempDir dir;
  PosixEnv env;
  env.SetPayload(bytes);
  ExtractReport report;
  ASSERT_TRUE(extractPayload(env, dir.Join("TAVROConsultaNFE"), &report).ok());
  EXPECT_TRUE(report.skipped.empty());
  for (const std::string& name : names) {
    EXPECT_EQ(ReadFileOrDie(dir.Join("TAVROConsultaNFE/" + name)),
              ReadFileOrDie(std::string(PACKAGE_DIR_PATH) + "/" + name))
        << name;
  }
}

}  // namespace
}  // namespace tavro
