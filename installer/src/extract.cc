#include "extract.h"

#include <vector>

#include "zip_reader.h"

namespace tavro {

namespace {

constexpr int kFolderMode = 0755;
constexpr int kFileMode = 0666;
constexpr size_t kCopyBufferSize = 64 * 1024;

// The cleaned entry name (backslash-separated) in the host's separators.
std::string ToHostSeparators(const Env& env, std::string name) {
  const char sep = PreferredSeparator(env.path_style());
  for (char& c : name) {
    if (c == '\\') c = sep;
  }
  return name;
}

// Copies the whole entry into `file`. Bytes that arrive together with an
// error are written first, so a bad entry stays on disk as it was read.
Status Copy(ZipEntryReader& reader, WritableFile& file) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    size_t count = 0;
    Status read = reader.Read(buffer.data(), buffer.size(), &count);
    if (count > 0) {
      if (Status s = file.Append({buffer.data(), count}); !s.ok()) return s;
    }
    if (!read.ok()) return read;
    if (count == 0) return Status::OK();
  }
}

Status ExtractFile(Env& env, const ZipArchive& archive, const ZipEntry& entry,
                   const std::string& target) {
  const std::string parent = env.JoinPath({target, ".."});
  if (Status s = env.CreateDirs(parent, kFolderMode); !s.ok()) return s;

  std::unique_ptr<ZipEntryReader> reader;
  if (Status s = archive.OpenEntry(entry, &reader); !s.ok()) return s;

  std::unique_ptr<WritableFile> file;
  if (Status s = env.NewWritableFile(target, kFileMode, &file); !s.ok()) {
    return s;
  }
  Status copied = Copy(*reader, *file);
  (void)file->Close();
  return copied;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The names Windows gives to devices: a file of that name, with any
// extension, opens the device instead. The superscript digits are UTF-8.
bool IsReservedDeviceName(std::string_view component) {
  // Windows ignores everything from the first dot, and spaces before it.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualsIgnoringAsciiCase(base, name)) return true;
  }
  for (const char* prefix : {"COM", "LPT"}) {
    if (base.size() < 4 || !EqualsIgnoringAsciiCase(base.substr(0, 3), prefix))
      continue;
    const std::string_view number = base.substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9')
      return true;
    for (const char* superscript : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) {
      if (number == superscript) return true;
    }
  }
  return false;
}

// A component that Windows would not store under that name: a device name,
// or one that ends in a dot or a space (Windows drops them, so the file
// would land under another name).
bool IsUnsafeComponent(std::string_view component) {
  return IsReservedDeviceName(component) ||
         (!component.empty() &&
          (component.back() == '.' || component.back() == ' '));
}

}  // namespace

std::optional<std::string> CleanEntryName(std::string_view name) {
  std::string cleaned = CleanPath(PathStyle::kWindows, name);
  if (cleaned.size() >= 2 && cleaned[0] == '.' && cleaned[1] == '.') {
    return std::nullopt;
  }
  if (IsAbsolutePath(PathStyle::kWindows, cleaned)) return std::nullopt;
  if (cleaned.find(':') != std::string::npos) return std::nullopt;
  // "." is the install folder itself, not a name to store.
  std::string_view rest = cleaned == "." ? std::string_view() : cleaned;
  while (!rest.empty()) {
    const size_t sep = rest.find('\\');
    if (IsUnsafeComponent(rest.substr(0, sep))) return std::nullopt;
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return cleaned;
}

Status ExtractArchive(Env& env, std::string_view bytes,
                      const std::string& install_dir) {
  ZipArchive archive;
  if (Status s = ZipArchive::Open(bytes, &archive); !s.ok()) return s;
  if (Status s = env.CreateDirs(install_dir, kFolderMode); !s.ok()) return s;

  for (const ZipEntry& entry : archive.entries()) {
    std::optional<std::string> cleaned = CleanEntryName(entry.name);
    if (!cleaned) continue;
    // The file system would see the name only up to the NUL byte and write
    // another file than the one the entry names.
    if (cleaned->find('\0') != std::string::npos) {
      return Status::Error("nome de entrada inválido (caractere nulo): " +
                           cleaned->substr(0, cleaned->find('\0')));
    }
    const std::string target =
        env.JoinPath({install_dir, ToHostSeparators(env, *cleaned)});
    Status s = entry.IsDirectory()
                   ? env.CreateDirs(target, kFolderMode)
                   : ExtractFile(env, archive, entry, target);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status extractPayload(Env& env, const std::string& install_dir) {
  std::string_view payload;
  if (Status s = env.ReadPayload(&payload); !s.ok()) return s;
  return ExtractArchive(env, payload, install_dir);
}

}  // namespace tavro
