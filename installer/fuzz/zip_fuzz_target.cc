// Fuzz target of the archive reader and the extraction. Each input is taken
// as the embedded package and goes through:
//  1. the reader alone: every entry opened and read to its end (or to a cap),
//     whatever the extraction would think of it; a reader that says the
//     content ended well must have given exactly the declared size;
//  2. the whole extraction into an in-memory file system that fails one
//     write now and then, after which:
//     - nothing lands outside the install folder,
//     - no file is left open or was opened twice (two names for one file),
//     - every file there has its entry's declared size (nothing partial),
//     - a failure with no write failing left nothing at all behind,
//     - no more than the total limit is held, and every failure has a text;
//  3. the Installer's log and message for what was left out.
// A broken rule aborts, which libFuzzer reports as a crash.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "entry_name.h"
#include "extract.h"
#include "install_log.h"
#include "memory_env.h"
#include "zip_reader.h"

namespace tavro::fuzzing {
namespace {

constexpr char kInstallDir[] = "C:\\Users\\u\\AppData\\Local\\TAVROConsultaNFE";
// Raw reads stop here, so a deflate bomb of a few kilobytes costs
// milliseconds, not seconds.
constexpr uint64_t kRawReadCap = uint64_t{1} << 20;

[[noreturn]] void Broken(const char* rule, const std::string& detail) {
  std::fprintf(stderr, "fuzz rule broken: %s: %s\n", rule, detail.c_str());
  std::abort();
}

void ReadEveryEntry(std::string_view bytes) {
  ZipArchive archive;
  if (!ZipArchive::Open(bytes, &archive).ok()) return;
  std::vector<char> buffer(1 << 16);
  uint64_t budget = kRawReadCap;
  for (const ZipEntry& entry : archive.entries()) {
    std::unique_ptr<ZipEntryReader> reader;
    if (!archive.OpenEntry(entry, &reader).ok()) continue;
    uint64_t produced = 0;
    while (budget > 0) {
      size_t count = 0;
      const Status s = reader->Read(buffer.data(), buffer.size(), &count);
      if (count > buffer.size()) Broken("read past the buffer", entry.name);
      produced += count;
      budget -= std::min<uint64_t>(budget, count);
      if (produced > entry.uncompressed_size + 1) {
        Broken("inflated past the declared size", entry.name);
      }
      if (!s.ok()) {
        if (s.text().empty()) Broken("error without a text", entry.name);
        break;
      }
      if (count == 0) {
        if (produced != entry.uncompressed_size) {
          Broken("ended well at another size", entry.name);
        }
        break;
      }
    }
  }
}

// The sizes a file at each target may rightly have: the declared sizes of
// the kept file entries that land there.
std::map<std::string, std::set<uint64_t>> DeclaredSizes(MemoryEnv& env,
                                                        std::string_view bytes) {
  std::map<std::string, std::set<uint64_t>> sizes;
  ZipArchive archive;
  if (!ZipArchive::Open(bytes, &archive).ok()) return sizes;
  for (const ZipEntry& entry : archive.entries()) {
    const EntryName name = CleanEntryName(entry.name);
    if (!name.kept() || entry.IsDirectory()) continue;
    sizes[MemoryEnv::Key(env.JoinPath({kInstallDir, name.path}))].insert(
        entry.uncompressed_size);
  }
  return sizes;
}

void ExtractIntoMemory(std::string_view bytes) {
  MemoryEnv env;
  // A third of the inputs fail one of their first eight writes; which one
  // follows from the input, so a crash replays.
  const uLong hash = crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                           static_cast<uInt>(bytes.size()));
  if (hash % 3 == 0) env.FailWriteOperation(1 + (hash / 3) % 8);

  // Half of them meet a total limit that inputs of a few kilobytes can reach.
  ExtractLimits limits;
  if (hash % 2 == 0) limits.total_size = uint64_t{256} << 10;
  ExtractReport report;
  const Status s = ExtractArchive(env, bytes, kInstallDir, &report, limits);

  if (!s.ok() && s.text().empty()) Broken("failure without a text", "");
  if (env.bytes_held() > limits.total_size) {
    Broken("past the total limit", std::to_string(env.bytes_held()));
  }
  if (!s.ok() && !env.failure_injected() &&
      (!env.files().empty() || !env.folders().empty())) {
    Broken("refused after writing", s.text());
  }
  const std::string inside = MemoryEnv::Key(kInstallDir) + "\\";
  for (const std::string& key : env.folders()) {
    if (key.rfind(inside, 0) != 0 && inside.rfind(key + "\\", 0) != 0) {
      Broken("folder outside the install folder", key);
    }
  }
  const auto declared = DeclaredSizes(env, bytes);
  for (const auto& [key, file] : env.files()) {
    if (key.rfind(inside, 0) != 0) {
      Broken("file outside the install folder", key);
    }
    if (file.open) Broken("file left open", key);
    if (file.times_opened > 1) Broken("file written twice", key);
    const auto it = declared.find(key);
    if (it == declared.end()) Broken("file no entry names", key);
    if (!it->second.count(file.size)) {
      Broken("file of another size than declared", key);
    }
  }
  if (s.ok() && env.files().size() != report.files_written) {
    Broken("files written miscounted", std::to_string(report.files_written));
  }

  const std::string log_path = env.JoinPath({kInstallDir, kInstallLogFileName});
  const std::string log = ExtractionLogText(kInstallDir, report, s.text());
  for (size_t i = 0; i < log.size(); ++i) {
    const char c = log[i];
    if (c == '\n' && (i == 0 || log[i - 1] != '\r')) {
      Broken("bare line feed in the log", log);
    }
  }
  const std::string notice = SkippedNotice(report, log_path, true);
  if (report.skipped.empty() != notice.empty()) {
    Broken("notice disagrees with what was left out", notice);
  }
}

}  // namespace
}  // namespace tavro::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tavro::fuzzing::ReadEveryEntry(bytes);
  tavro::fuzzing::ExtractIntoMemory(bytes);
  return 0;
}
