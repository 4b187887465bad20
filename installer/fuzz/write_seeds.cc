// Writes the fuzzer's seed corpus: small archives like the ones the tests
// build, sound and damaged, one file each, into the first folder given; and
// into the second the archives that the extraction once mishandled (written
// 640 MiB, left a partial file, wrote one file under two names).
//   build-linux-test/fuzz_seeds installer/fuzz/corpus installer/fuzz/regressions
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zip_builder.h"

using tavro::testing::BuildZip;
using tavro::testing::Deflate;
using tavro::testing::LocalRecord;
using tavro::testing::ZeroBomb;
using tavro::testing::ZipOptions;
using tavro::testing::ZipSpec;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <seed folder> <regression folder>\n",
                 argv[0]);
    return 2;
  }
  const std::string text =
      "# Monitor de NF-e\nimport sys\n\ndef main():\n    print('ação')\n";
  const std::string deflated = Deflate("hello world");
  ZipSpec shared = {.name = "shared.txt", .content = text};
  ZipSpec second_record = shared;
  second_record.name = "again.txt";
  second_record.local_offset = 0;
  const ZipSpec inner = {.name = "inner.txt", .content = "hidden inside"};
  const ZipSpec bomb = ZeroBomb("zeros.bin", 1 << 20);

  const std::vector<std::pair<const char*, std::string>> seeds = {
      {"package",
       BuildZip({{.name = "requirements.txt", .content = "requests\nlxml\n"},
                 {.name = "main.py", .content = text},
                 {.name = "LEIA-ME.txt", .content = "Leia-me: instalação\r\n"}})},
      {"kinds_of_entries",
       BuildZip({{.name = "deep/nested/f.txt", .content = "nested"},
                 {.name = "stored.txt", .content = "as is", .method = 0},
                 {.name = "empty.txt", .content = ""},
                 {.name = "dir/", .content = "",
                  .external = tavro::testing::kUnixDir},
                 {.name = "dosdir", .content = "",
                  .made_by = tavro::testing::kMadeByFat, .external = 0x10},
                 {.name = "/lead.txt", .content = "inside"},
                 {.name = "win\\sep.txt", .content = "backslash"},
                 {.name = "Não ação.txt", .content = "utf-8"}})},
      {"zip64_comment",
       BuildZip({{.name = "b.txt", .content = "second"},
                 {.name = "a.txt", .content = "first", .method = 0}},
                ZipOptions{.comment = "a comment", .zip64 = true})},
      {"unsafe_names",
       BuildZip({{.name = "../up.txt", .content = "x"},
                 {.name = "C:/abs.txt", .content = "x"},
                 {.name = "//server/share/unc.txt", .content = "x"},
                 {.name = "kept.txt:stream", .content = "x"},
                 {.name = "CON", .content = "x"},
                 {.name = "aux.txt", .content = "x"},
                 {.name = "conin$", .content = "x"},
                 {.name = "COM\xC2\xB9", .content = "x"},
                 {.name = "ends. ", .content = "x"},
                 {.name = "kept.txt", .content = "kept"}})},
      {"case_duplicates",
       BuildZip({{.name = "Main.py", .content = "a"},
                 {.name = "main.py", .content = "b"}})},
      {"file_and_folder",
       BuildZip({{.name = "a", .content = "file"},
                 {.name = "a/b", .content = "inside"}})},
      {"bad_crc",
       BuildZip({{.name = "ok.txt", .content = "ok"},
                 {.name = "bad.txt", .content = text, .crc = 0x12345678},
                 {.name = "bad_stored.txt", .content = text, .method = 0,
                  .crc = 0x12345678}})},
      {"size_lies",
       BuildZip({{.name = "longer", .content = text, .uncompressed_size = 5},
                 {.name = "shorter", .content = text,
                  .uncompressed_size = 500}})},
      {"damaged_deflate",
       BuildZip({{.name = "truncated", .content = "hello world",
                  .data = deflated.substr(0, deflated.size() / 2)},
                 {.name = "garbage", .content = "hello world",
                  .data = std::string("\xff\xff\xff\xff", 4)},
                 {.name = "method12", .content = "hello", .method = 12,
                  .data = "hello"}})},
      {"shared_local_header", BuildZip({shared, second_record})},
      {"entry_inside_another",
       BuildZip({{.name = "outer.bin", .content = LocalRecord(inner),
                  .method = 0},
                 {.name = inner.name, .content = inner.content,
                  .local_offset = 30 + std::string("outer.bin").size()}})},
      {"zero_bomb", BuildZip({bomb})},
      {"nul_in_name",
       BuildZip({{.name = std::string("main.py\0.txt", 12), .content = "x"}})},
      // 320 KiB in all, each file small enough to pass the ratio.
      {"five_files_of_64_KiB",
       BuildZip({{.name = "1", .content = std::string(64 << 10, '1')},
                 {.name = "2", .content = std::string(64 << 10, '2')},
                 {.name = "3", .content = std::string(64 << 10, '3')},
                 {.name = "4", .content = std::string(64 << 10, '4')},
                 {.name = "5", .content = std::string(64 << 10, '5')}})},
      {"zip64_declares_4_GiB",
       BuildZip({{.name = "big.bin", .content = "hello world",
                  .uncompressed_size = uint64_t{4} << 30}},
                ZipOptions{.comment = "", .zip64 = true})},
  };

  std::vector<ZipSpec> ten_records = {ZeroBomb("shared0.bin", 64 << 20)};
  for (int i = 1; i < 10; ++i) {
    ZipSpec copy = ten_records[0];
    copy.name = "shared" + std::to_string(i) + ".bin";
    copy.local_offset = 0;
    ten_records.push_back(copy);
  }
  ZipSpec declares_4_gib = ZeroBomb("big.bin", 1 << 20);
  declares_4_gib.uncompressed_size = uint64_t{4} << 30;
  const std::vector<std::pair<const char*, std::string>> regressions = {
      {"ten_records_share_64_MiB", BuildZip(ten_records)},
      {"zip64_declares_4_GiB_holds_1_MiB",
       BuildZip({declares_4_gib}, ZipOptions{.comment = "", .zip64 = true})},
      {"main_py_in_two_cases",
       BuildZip({{.name = "Main.py", .content = "print('a')"},
                 {.name = "main.py", .content = "print('b')"}})},
      {"windows_device_names",
       BuildZip({{.name = "CON", .content = "x"},
                 {.name = "NUL", .content = "x"},
                 {.name = "COM1", .content = "x"},
                 {.name = "aux.txt", .content = "x"},
                 {.name = "conin$", .content = "x"},
                 {.name = "C:\\drive.txt", .content = "x"},
                 {.name = "../up.txt", .content = "x"},
                 {.name = "main.py:stream", .content = "x"},
                 {.name = "main.py", .content = "kept"}})},
  };

  for (const auto& [folder, archives] :
       {std::pair{argv[1], &seeds}, std::pair{argv[2], &regressions}}) {
    for (const auto& [name, bytes] : *archives) {
      const std::string path = std::string(folder) + "/" + name + ".zip";
      std::ofstream out(path, std::ios::binary);
      out << bytes;
      if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
    }
  }
  return 0;
}
