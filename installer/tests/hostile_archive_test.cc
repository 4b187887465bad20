// Archives made to hurt: bombs, entries that share or overlap their bytes,
// sizes that lie, names that land on one file, and writes that fail midway.
// Each is refused with a reason before the install folder is touched, or
// leaves no partly written file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "extract.h"
#include "test_support.h"
#include "zip_builder.h"
#include "zip_reader.h"

namespace tavro {
namespace {

using testing::BuildZip;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::ZeroBomb;
using testing::ZipOptions;
using testing::ZipSpec;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;

class HostileArchiveTest : public ::testing::Test {
 protected:
  std::string Target() const { return root_.Join("install"); }
  Status Extract(const std::string& archive) {
    return ExtractArchive(env_, archive, Target(), &report_);
  }

  TempDir root_;
  PosixEnv env_;
  ExtractReport report_;
};

// Ten central records for one entry of 64 MiB of zeros: a 65 KB archive
// that would unpack to 640 MiB.
std::string TenRecordsSharingOneEntry() {
  std::vector<ZipSpec> entries = {ZeroBomb("shared0.bin", 64 * kMiB)};
  for (int i = 1; i < 10; ++i) {
    ZipSpec copy = entries[0];
    copy.name = "shared" + std::to_string(i) + ".bin";
    copy.local_offset = 0;
    entries.push_back(copy);
  }
  return BuildZip(entries);
}

// An entry whose local header and data sit inside another entry's stored
// content.
std::string EntryInsideAnother() {
  const ZipSpec inner = {.name = "inner.txt", .content = "hidden inside"};
  const std::string outer_name = "outer.bin";
  return BuildZip({{.name = outer_name,
                    .content = testing::LocalRecord(inner),
                    .method = 0},
                   {.name = inner.name,
                    .content = inner.content,
                    .local_offset = 30 + outer_name.size()}});
}

TEST_F(HostileArchiveTest, RefusedBeforeTheInstallFolderIsTouched) {
  const ZipSpec bomb = ZeroBomb("bomb.bin", 1024 * kMiB);
  ASSERT_GT(1024 * kMiB / bomb.data->size(), 1000u);  // about 1,029:1
  const std::string stored_33_mib(33 * kMiB, 'x');
  const struct {
    const char* what;
    std::string archive;
    const char* expected;
  } cases[] = {
      {"1 GiB of zeros at 1,029:1", BuildZip({bomb}),
       "pacote danificado: compressão acima de 200:1 em \"bomb.bin\""},
      {"a small file past 200:1 among others",
       BuildZip({{.name = "ok.txt", .content = "fine"},
                 ZeroBomb("dir/zeros.bin", 1 * kMiB)}),
       "compressão acima de 200:1 em \"dir\\zeros.bin\""},
      {"ZIP64 entry declaring 4 GiB for 11 bytes",
       BuildZip({{.name = "big.bin",
                  .content = "hello world",
                  .uncompressed_size = uint64_t{4} << 30}},
                ZipOptions{.comment = "", .zip64 = true}),
       "pacote danificado"},
      {"two stored files of 33 MiB: past 64 MiB in all",
       BuildZip({{.name = "a.bin", .content = stored_33_mib, .method = 0},
                 {.name = "b.bin", .content = stored_33_mib, .method = 0}}),
       "conteúdo acima do limite de 64 MiB em \"b.bin\""},
      {"ten central records sharing one 64 MiB entry",
       TenRecordsSharingOneEntry(), "entradas sobrepostas"},
      {"an entry inside another's data", EntryInsideAnother(),
       "entradas sobrepostas: outer.bin e inner.txt"},
      {"deflated content longer than declared",
       BuildZip({{.name = "ok.txt", .content = "fine"},
                 {.name = "long.txt",
                  .content = std::string(5000, 'a'),
                  .uncompressed_size = 4000}}),
       "tamanho descomprimido não confere em long.txt"},
      {"deflated content shorter than declared",
       BuildZip({{.name = "short.txt",
                  .content = std::string(5000, 'a'),
                  .uncompressed_size = 6000}}),
       "tamanho descomprimido não confere em short.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = Extract(c.archive);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.text().find(c.expected), std::string::npos) << s.text();
    EXPECT_FALSE(fs::exists(Target()));
  }
}

TEST_F(HostileArchiveTest, TheLimitsHoldTheirEdges) {
  const ExtractLimits limits{.total_size = 2 * kMiB,
                             .max_ratio = 200,
                             .ratio_exempt_size = 64 * 1024};
  // 64 KiB of zeros deflate far past 200:1 and are still let through; one
  // byte more is held to the ratio.
  const std::string exempt(64 * 1024, '\0');
  ExtractReport report;
  EXPECT_TRUE(ExtractArchive(env_, BuildZip({{.name = "z", .content = exempt}}),
                             Target(), &report, limits)
                  .ok());
  EXPECT_FALSE(ExtractArchive(env_,
                              BuildZip({{.name = "z", .content = exempt + '\0'}}),
                              Target(), &report, limits)
                   .ok());
  // Exactly the total is fine; one byte past it is not.
  const std::string half(kMiB, 'x');
  EXPECT_TRUE(ExtractArchive(env_,
                             BuildZip({{.name = "a", .content = half, .method = 0},
                                       {.name = "b", .content = half, .method = 0}}),
                             Target(), &report, limits)
                  .ok());
  EXPECT_FALSE(ExtractArchive(env_,
                              BuildZip({{.name = "a", .content = half, .method = 0},
                                        {.name = "b", .content = half + 'x',
                                         .method = 0}}),
                              Target(), &report, limits)
                   .ok());
}

TEST(ZipEntryReader, InflatesNoMoreThanOneBytePastTheDeclaredSize) {
  ZipSpec lying = ZeroBomb("lying.bin", 4 * kMiB);
  lying.uncompressed_size = 10;
  const std::string bytes = BuildZip({lying});
  ZipArchive archive;
  ASSERT_TRUE(ZipArchive::Open(bytes, &archive).ok());
  std::unique_ptr<ZipEntryReader> reader;
  ASSERT_TRUE(archive.OpenEntry(archive.entries()[0], &reader).ok());
  std::vector<char> buffer(1 << 16);
  size_t total = 0;
  Status s;
  for (int i = 0; i < 100 && s.ok(); ++i) {
    size_t count = 0;
    s = reader->Read(buffer.data(), buffer.size(), &count);
    total += count;
    if (s.ok() && count == 0) break;
  }
  EXPECT_NE(s.text().find("tamanho descomprimido"), std::string::npos)
      << s.text();
  EXPECT_LE(total, 11u);
}

TEST_F(HostileArchiveTest, TwoNamesForOneFileAreRefused) {
  const struct {
    std::vector<const char*> names;  // a trailing '/' makes a folder
    const char* expected;            // nullptr: extracted
  } cases[] = {
      {{"Main.py", "main.py"},
       "os nomes \"Main.py\" e \"main.py\" diferem só em maiúsculas e "
       "minúsculas"},
      {{"AÇÃO.txt", "ação.txt"}, "diferem só em maiúsculas e minúsculas"},
      {{"Dir/a.txt", "dir/b.txt"}, "os nomes \"Dir\" e \"dir\" diferem"},
      {{"main.py", "main.py"}, "\"main.py\" aparece mais de uma vez"},
      {{"/a.txt", "a.txt"}, "\"a.txt\" aparece mais de uma vez"},
      {{"a/b.txt", "a\\b.txt"}, "aparece mais de uma vez"},
      {{"a", "a/b"}, "\"a\" aparece como arquivo e como pasta"},
      {{"a/b", "a"}, "\"a\" aparece como arquivo e como pasta"},
      {{"d/", "d"}, "aparece como arquivo e como pasta"},
      {{"x/..", "y"}, "\".\" aparece como arquivo e como pasta"},
      {{"dir/", "dir/", "dir/x"}, nullptr},
      {{"ação.txt", "acao.txt"}, nullptr},
      {{"./", "a/b", "a/c"}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<ZipSpec> entries;
    std::string trace;
    for (const char* name : c.names) {
      entries.push_back({.name = name, .content = "x"});
      trace += std::string(name) + " ";
    }
    SCOPED_TRACE(trace);
    fs::remove_all(Target());
    Status s = Extract(BuildZip(entries));
    if (c.expected == nullptr) {
      EXPECT_TRUE(s.ok()) << s.text();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.text().find("pacote danificado: "), std::string::npos)
        << s.text();
    EXPECT_NE(s.text().find(c.expected), std::string::npos) << s.text();
    EXPECT_FALSE(fs::exists(Target()));
  }
}

// Fails the chosen step of writing one file: its second append or its close.
class FailingWrites : public EnvWrapper {
 public:
  enum class Step { kAppend, kClose };
  FailingWrites(Env* target, std::string victim, Step step)
      : EnvWrapper(target), victim_(std::move(victim)), step_(step) {}

  Status NewWritableFile(const std::string& path, int mode,
                         std::unique_ptr<WritableFile>* file) override {
    std::unique_ptr<WritableFile> real;
    if (Status s = target()->NewWritableFile(path, mode, &real); !s.ok()) {
      return s;
    }
    if (fs::path(path).filename() != victim_) {
      *file = std::move(real);
    } else {
      *file = std::make_unique<Failing>(std::move(real), step_);
    }
    return Status::OK();
  }

 private:
  class Failing : public WritableFile {
   public:
    Failing(std::unique_ptr<WritableFile> real, Step step)
        : real_(std::move(real)), step_(step) {}
    Status Append(std::string_view data) override {
      if (step_ == Step::kAppend && ++appends_ == 2) {
        return Status::Error("disco cheio");
      }
      return real_->Append(data);
    }
    Status Close() override {
      Status s = real_->Close();
      if (step_ == Step::kClose) return Status::Error("falha ao fechar");
      return s;
    }

   private:
    std::unique_ptr<WritableFile> real_;
    Step step_;
    int appends_ = 0;
  };

  std::string victim_;
  Step step_;
};

TEST_F(HostileArchiveTest, AFileThatFailsMidwayIsRemovedNotLeftPartial) {
  std::string big(300000, '\0');
  uint32_t noise = 1;
  for (char& c : big) {
    noise = noise * 1103515245u + 12345u;
    c = static_cast<char>(noise >> 24);
  }
  const std::string archive =
      BuildZip({{.name = "first.txt", .content = "ok"},
                {.name = "big.bin", .content = big},
                {.name = "after.txt", .content = "never"}});
  const struct {
    const char* what;
    FailingWrites::Step step;
    const char* expected;
  } cases[] = {
      {"append", FailingWrites::Step::kAppend, "disco cheio"},
      {"close", FailingWrites::Step::kClose, "falha ao fechar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Target());
    // An older big.bin is there: a failed write must not leave it cut short.
    fs::create_directories(Target());
    testing::WriteFileOrDie(Target() + "/big.bin", "older version");
    FailingWrites env(&env_, "big.bin", c.step);
    ExtractReport report;
    Status s = ExtractArchive(env, archive, Target(), &report);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.text(), c.expected);
    EXPECT_EQ(ReadFileOrDie(Target() + "/first.txt"), "ok");
    EXPECT_FALSE(fs::exists(Target() + "/big.bin"));
    EXPECT_FALSE(fs::exists(Target() + "/after.txt"));
    EXPECT_EQ(report.files_written, 1u);
  }
}

}  // namespace
}  // namespace tavro
