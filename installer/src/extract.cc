#include "extract.h"

#include <limits>
#include <map>
#include <memory>

#include "entry_name.h"
#include "zip_reader.h"

namespace tavro {

namespace {

constexpr int kFolderMode = 0755;
constexpr int kFileMode = 0666;
constexpr size_t kCopyBufferSize = 64 * 1024;

Status Damaged(const std::string& why) {
  return Status::Error("pacote danificado: " + why);
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// An entry that will be written, by its cleaned path ('\\'-separated, no
// leading separator; "." is the install folder itself).
struct PlannedEntry {
  const ZipEntry* entry;
  std::string path;
  bool folder;
};

// Every path the archive writes, folders on the way included, by the key
// Windows compares names with: two entries that would land on one file (the
// same name twice, names that differ only in case, a file where a folder must
// be) make the archive ambiguous, whatever order it is unpacked in.
class PathClaims {
 public:
  PathClaims() { (void)Claim(".", true); }

  // Claims every folder on the way to `path`, then `path` itself.
  Status ClaimWithParents(const std::string& path, bool folder) {
    for (size_t sep = path.find('\\'); sep != std::string::npos;
         sep = path.find('\\', sep + 1)) {
      if (Status s = Claim(path.substr(0, sep), true); !s.ok()) return s;
    }
    return Claim(path, folder);
  }

 private:
  struct Claimed {
    std::string path;
    bool folder;
  };

  Status Claim(const std::string& path, bool folder) {
    const auto [it, fresh] =
        claims_.try_emplace(CaseFoldKey(path), Claimed{path, folder});
    if (fresh) return Status::OK();
    const Claimed& earlier = it->second;
    if (earlier.path != path) {
      return Damaged("os nomes " + Quoted(earlier.path) + " e " +
                     Quoted(path) +
                     " diferem só em maiúsculas e minúsculas");
    }
    if (earlier.folder && folder) return Status::OK();
    if (earlier.folder || folder) {
      return Damaged(Quoted(path) + " aparece como arquivo e como pasta");
    }
    return Damaged(Quoted(path) + " aparece mais de uma vez");
  }

  std::map<std::string, Claimed> claims_;
};

std::string WithoutLeadingSeparators(const std::string& path) {
  const size_t start = path.find_first_not_of('\\');
  return start == std::string::npos ? "." : path.substr(start);
}

// Holds a file's declared sizes to the limits; `total` sums the files so far.
Status CheckDeclaredSize(const ZipEntry& entry, const std::string& path,
                         const ExtractLimits& limits, uint64_t* total) {
  const uint64_t size = entry.uncompressed_size;
  const bool ratio_ok =
      size <= limits.ratio_exempt_size ||
      entry.compressed_size >
          std::numeric_limits<uint64_t>::max() / limits.max_ratio ||
      entry.compressed_size * limits.max_ratio >= size;
  if (!ratio_ok) {
    return Damaged("compressão acima de " + std::to_string(limits.max_ratio) +
                   ":1 em " + Quoted(path));
  }
  if (size > limits.total_size - *total) {
    return Damaged("conteúdo acima do limite de " +
                   std::to_string(limits.total_size >> 20) + " MiB em " +
                   Quoted(path));
  }
  *total += size;
  return Status::OK();
}

// Decides what each entry becomes, before anything is written.
Status Plan(const ZipArchive& archive, const ExtractLimits& limits,
            std::vector<PlannedEntry>* plan, ExtractReport* report) {
  PathClaims claims;
  uint64_t total = 0;
  for (const ZipEntry& entry : archive.entries()) {
    const EntryName name = CleanEntryName(entry.name);
    if (!name.kept()) {
      report->skipped.push_back({entry.name, name.skip_reason});
      continue;
    }
    // The file system would see the name only up to the NUL byte and write
    // another file than the one the entry names.
    if (name.path.find('\0') != std::string::npos) {
      return Status::Error("nome de entrada inválido (caractere nulo): " +
                           name.path.substr(0, name.path.find('\0')));
    }
    const std::string path = WithoutLeadingSeparators(name.path);
    const bool folder = entry.IsDirectory();
    if (Status s = claims.ClaimWithParents(path, folder); !s.ok()) return s;
    if (!folder) {
      if (Status s = CheckDeclaredSize(entry, path, limits, &total); !s.ok()) {
        return s;
      }
    }
    plan->push_back({&entry, path, folder});
  }
  return Status::OK();
}

// Reads the entry's whole content, which the reader checks against the
// declared size and CRC-32 as it ends, and writes it to `out` when given.
Status ReadContent(const ZipArchive& archive, const ZipEntry& entry,
                   WritableFile* out) {
  std::unique_ptr<ZipEntryReader> reader;
  if (Status s = archive.OpenEntry(entry, &reader); !s.ok()) return s;
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    size_t count = 0;
    if (Status s = reader->Read(buffer.data(), buffer.size(), &count);
        !s.ok()) {
      return s;
    }
    if (count == 0) return Status::OK();
    if (out != nullptr) {
      if (Status s = out->Append({buffer.data(), count}); !s.ok()) return s;
    }
  }
}

// Writes one file; on any failure the file is removed rather than left
// partly written.
Status WriteFile(Env& env, const ZipArchive& archive, const ZipEntry& entry,
                 const std::string& target) {
  const std::string parent = env.JoinPath({target, ".."});
  if (Status s = env.CreateDirs(parent, kFolderMode); !s.ok()) return s;
  std::unique_ptr<WritableFile> file;
  if (Status s = env.NewWritableFile(target, kFileMode, &file); !s.ok()) {
    return s;
  }
  Status written = ReadContent(archive, entry, file.get());
  // A failed close may have lost buffered data.
  Status closed = file->Close();
  if (written.ok()) written = closed;
  if (!written.ok()) (void)env.RemoveFile(target);
  return written;
}

// The cleaned entry name (backslash-separated) in the host's separators.
std::string ToHostSeparators(const Env& env, std::string name) {
  const char sep = PreferredSeparator(env.path_style());
  for (char& c : name) {
    if (c == '\\') c = sep;
  }
  return name;
}

}  // namespace

Status ExtractArchive(Env& env, std::string_view bytes,
                      const std::string& install_dir, ExtractReport* report,
                      const ExtractLimits& limits) {
  *report = ExtractReport{};
  ZipArchive archive;
  if (Status s = ZipArchive::Open(bytes, &archive); !s.ok()) return s;
  std::vector<PlannedEntry> plan;
  if (Status s = Plan(archive, limits, &plan, report); !s.ok()) return s;
  for (const PlannedEntry& p : plan) {
    if (p.folder) continue;
    if (Status s = ReadContent(archive, *p.entry, nullptr); !s.ok()) return s;
  }

  if (Status s = env.CreateDirs(install_dir, kFolderMode); !s.ok()) return s;
  for (const PlannedEntry& p : plan) {
    const std::string target =
        env.JoinPath({install_dir, ToHostSeparators(env, p.path)});
    if (p.folder) {
      if (Status s = env.CreateDirs(target, kFolderMode); !s.ok()) return s;
      continue;
    }
    if (Status s = WriteFile(env, archive, *p.entry, target); !s.ok()) {
      return s;
    }
    ++report->files_written;
  }
  return Status::OK();
}

Status extractPayload(Env& env, const std::string& install_dir,
                      ExtractReport* report) {
  *report = ExtractReport{};
  std::string_view payload;
  if (Status s = env.ReadPayload(&payload); !s.ok()) return s;
  return ExtractArchive(env, payload, install_dir, report);
}

}  // namespace tavro
