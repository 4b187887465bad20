#include "zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace tavro {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndLength = 22;
constexpr size_t kZip64LocatorLength = 20;
constexpr size_t kZip64EndLength = 56;
constexpr size_t kCentralLength = 46;
constexpr size_t kLocalLength = 30;
constexpr uint16_t kZip64ExtraId = 0x0001;

constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

Status Invalid(const std::string& why) {
  return Status::Error("arquivo ZIP inválido: " + why);
}

// Little-endian fields read from a bounds-checked window of the archive.
class Cursor {
 public:
  Cursor(std::string_view bytes, size_t pos) : bytes_(bytes), pos_(pos) {}
  bool Has(size_t n) const {
    return pos_ <= bytes_.size() && bytes_.size() - pos_ >= n;
  }
  uint64_t Uint(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i]))
           << (8 * i);
    }
    pos_ += n;
    return v;
  }
  uint16_t U16() { return static_cast<uint16_t>(Uint(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Uint(4)); }
  uint64_t U64() { return Uint(8); }
  std::string_view Take(size_t n) {
    std::string_view v = bytes_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  size_t pos() const { return pos_; }

 private:
  std::string_view bytes_;
  size_t pos_;
};

// Position of the end-of-central-directory record: the last signature whose
// comment fits inside the archive.
bool FindEnd(std::string_view bytes, size_t* pos) {
  if (bytes.size() < kEndLength) return false;
  const size_t lowest =
      bytes.size() > kEndLength + 0xFFFF ? bytes.size() - kEndLength - 0xFFFF
                                         : 0;
  for (size_t i = bytes.size() - kEndLength + 1; i-- > lowest;) {
    Cursor c(bytes, i);
    if (c.U32() != kEndSignature) continue;
    Cursor comment(bytes, i + kEndLength - 2);
    if (i + kEndLength + comment.U16() <= bytes.size()) {
      *pos = i;
      return true;
    }
  }
  return false;
}

struct Directory {
  uint64_t entry_count;
  uint64_t size;
  uint64_t offset;
};

Status ReadZip64End(std::string_view bytes, size_t end_pos, Directory* dir) {
  if (end_pos < kZip64LocatorLength) return Invalid("registro ZIP64 ausente");
  Cursor locator(bytes, end_pos - kZip64LocatorLength);
  if (locator.U32() != kZip64LocatorSignature) {
    return Invalid("registro ZIP64 ausente");
  }
  locator.U32();  // disk holding the record
  const uint64_t record = locator.U64();
  if (record > bytes.size()) return Invalid("registro ZIP64 fora do arquivo");
  Cursor c(bytes, static_cast<size_t>(record));
  if (!c.Has(kZip64EndLength) || c.U32() != kZip64EndSignature) {
    return Invalid("registro ZIP64 corrompido");
  }
  c.U64();  // record size
  c.U16();  // version made by
  c.U16();  // version needed
  c.U32();  // this disk
  c.U32();  // disk with the directory
  c.U64();  // entries on this disk
  dir->entry_count = c.U64();
  dir->size = c.U64();
  dir->offset = c.U64();
  return Status::OK();
}

Status ReadDirectoryLocation(std::string_view bytes, size_t* end_pos,
                             Directory* dir) {
  if (!FindEnd(bytes, end_pos)) {
    return Invalid("fim do diretório central não encontrado");
  }
  Cursor c(bytes, *end_pos + 4);
  const uint16_t disk = c.U16();
  const uint16_t directory_disk = c.U16();
  const uint16_t disk_entries = c.U16();
  const uint16_t total_entries = c.U16();
  const uint32_t size = c.U32();
  const uint32_t offset = c.U32();
  if (total_entries == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
    return ReadZip64End(bytes, *end_pos, dir);
  }
  if (disk != 0 || directory_disk != 0 || disk_entries != total_entries) {
    return Invalid("arquivos em vários volumes não são suportados");
  }
  *dir = Directory{total_entries, size, offset};
  return Status::OK();
}

// Replaces the 32-bit fields saturated at 0xFFFFFFFF by their ZIP64 values.
Status ApplyZip64Extra(std::string_view extra, bool need_usize,
                       bool need_csize, bool need_offset, ZipEntry* entry) {
  Cursor c(extra, 0);
  while (c.Has(4)) {
    const uint16_t id = c.U16();
    const uint16_t length = c.U16();
    if (!c.Has(length)) break;
    std::string_view field = c.Take(length);
    if (id != kZip64ExtraId) continue;
    Cursor f(field, 0);
    auto take = [&f](bool needed, uint64_t* value) {
      if (!needed) return true;
      if (!f.Has(8)) return false;
      *value = f.U64();
      return true;
    };
    if (!take(need_usize, &entry->uncompressed_size) ||
        !take(need_csize, &entry->compressed_size) ||
        !take(need_offset, &entry->local_header_offset)) {
      return Invalid("campo ZIP64 incompleto em " + entry->name);
    }
    return Status::OK();
  }
  if (need_usize || need_csize || need_offset) {
    return Invalid("campo ZIP64 ausente em " + entry->name);
  }
  return Status::OK();
}

class StoredReader : public ZipEntryReader {
 public:
  StoredReader(const ZipEntry& entry, std::string_view data)
      : entry_(entry), data_(data) {}

  Status Read(char* buffer, size_t capacity, size_t* count) override {
    *count = std::min(capacity, data_.size());
    if (*count == 0) {
      if (crc_ != entry_.crc32) return ChecksumError();
      return Status::OK();
    }
    std::copy_n(data_.data(), *count, buffer);
    crc_ = Crc(crc_, buffer, *count);
    data_.remove_prefix(*count);
    return Status::OK();
  }

  static uLong Crc(uLong crc, const char* data, size_t n) {
    while (n > 0) {
      const uInt chunk = static_cast<uInt>(
          std::min<size_t>(n, std::numeric_limits<uInt>::max()));
      crc = crc32(crc, reinterpret_cast<const Bytef*>(data), chunk);
      data += chunk;
      n -= chunk;
    }
    return crc;
  }

 private:
  Status ChecksumError() const {
    return Status::Error("soma de verificação (CRC-32) não confere em " +
                         entry_.name);
  }

  ZipEntry entry_;
  std::string_view data_;
  uLong crc_ = 0;
};

class DeflateReader : public ZipEntryReader {
 public:
  DeflateReader(const ZipEntry& entry, std::string_view data)
      : entry_(entry), data_(data) {}
  ~DeflateReader() override {
    if (initialised_) inflateEnd(&stream_);
  }

  Status Init() {
    stream_ = z_stream{};
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
      return Status::Error("falha ao iniciar a descompressão de " +
                           entry_.name);
    }
    initialised_ = true;
    return Status::OK();
  }

  Status Read(char* buffer, size_t capacity, size_t* count) override {
    *count = 0;
    if (produced_ > entry_.uncompressed_size) return SizeError();
    if (finished_) return Status::OK();
    // One byte past the declared size is enough to know the content is
    // longer than declared: no more is inflated.
    const uint64_t room = entry_.uncompressed_size - produced_;
    size_t limit = std::min<size_t>(capacity, std::numeric_limits<uInt>::max());
    if (room < limit) limit = static_cast<size_t>(room) + 1;
    stream_.next_out = reinterpret_cast<Bytef*>(buffer);
    stream_.avail_out = static_cast<uInt>(limit);
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0 && !data_.empty()) {
        const size_t chunk =
            std::min<size_t>(data_.size(), std::numeric_limits<uInt>::max());
        stream_.next_in =
            reinterpret_cast<Bytef*>(const_cast<char*>(data_.data()));
        stream_.avail_in = static_cast<uInt>(chunk);
        data_.remove_prefix(chunk);
      }
      const uInt before = stream_.avail_out;
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR && stream_.avail_in == 0 && data_.empty()) {
        return Status::Error("dados comprimidos truncados em " + entry_.name);
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Status::Error("dados comprimidos corrompidos em " +
                             entry_.name);
      }
      if (stream_.avail_out == before && stream_.avail_in == 0 &&
          data_.empty()) {
        return Status::Error("dados comprimidos truncados em " + entry_.name);
      }
    }
    *count = limit - stream_.avail_out;
    produced_ += *count;
    crc_ = StoredReader::Crc(crc_, buffer, *count);
    if (produced_ > entry_.uncompressed_size) return SizeError();
    if (finished_) {
      if (produced_ != entry_.uncompressed_size) return SizeError();
      if (crc_ != entry_.crc32) {
        return Status::Error("soma de verificação (CRC-32) não confere em " +
                             entry_.name);
      }
    }
    return Status::OK();
  }

 private:
  Status SizeError() const {
    return Status::Error("tamanho descomprimido não confere em " +
                         entry_.name);
  }

  ZipEntry entry_;
  std::string_view data_;
  z_stream stream_{};
  bool initialised_ = false;
  bool finished_ = false;
  uint64_t produced_ = 0;
  uLong crc_ = 0;
};

// Finds where the entry's content starts, past its local header, and checks
// that header and content lie inside the archive. Only the local header's
// lengths are read: the central directory is authoritative for the rest.
Status LocateData(std::string_view bytes, ZipEntry* entry) {
  if (entry->local_header_offset > bytes.size()) {
    return Invalid("cabeçalho local fora do arquivo em " + entry->name);
  }
  Cursor c(bytes, static_cast<size_t>(entry->local_header_offset));
  if (!c.Has(kLocalLength) || c.U32() != kLocalSignature) {
    return Invalid("cabeçalho local corrompido em " + entry->name);
  }
  c.Take(22);  // version, flags, method, time, date, CRC and sizes
  const uint16_t name_length = c.U16();
  const uint16_t extra_length = c.U16();
  if (!c.Has(size_t{name_length} + extra_length)) {
    return Invalid("cabeçalho local corrompido em " + entry->name);
  }
  c.Take(size_t{name_length} + extra_length);
  if (!c.Has(entry->compressed_size)) {
    return Invalid("dados fora do arquivo em " + entry->name);
  }
  if (entry->method == kStored &&
      entry->compressed_size != entry->uncompressed_size) {
    return Invalid("tamanhos incoerentes em " + entry->name);
  }
  entry->data_offset = c.pos();
  return Status::OK();
}

// Each entry's bytes, from its local header to the end of its content, must
// be its own and lie before the central directory: entries that share a
// header or overlap would let a small archive unpack the same bytes many
// times over.
Status CheckNoOverlap(const std::vector<ZipEntry>& entries,
                      uint64_t directory_offset) {
  struct Span {
    uint64_t begin, end;
    const ZipEntry* entry;
  };
  std::vector<Span> spans;
  spans.reserve(entries.size());
  for (const ZipEntry& e : entries) {
    // Open checked that the content lies inside the archive, so the sum
    // cannot overflow.
    spans.push_back({e.local_header_offset, e.data_offset + e.compressed_size,
                     &e});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].end > directory_offset) {
      return Invalid("dados sobre o diretório central em " +
                     spans[i].entry->name);
    }
    if (i > 0 && spans[i].begin < spans[i - 1].end) {
      return Invalid("entradas sobrepostas: " + spans[i - 1].entry->name +
                     " e " + spans[i].entry->name);
    }
  }
  return Status::OK();
}

}  // namespace

bool ZipEntry::IsDirectory() const {
  if (!name.empty() && name.back() == '/') return true;
  switch (version_made_by >> 8) {
    case 3:   // Unix
    case 19:  // macOS
      return ((external_attributes >> 16) & 0170000) == 0040000;
    case 0:   // MS-DOS / FAT
    case 11:  // NTFS
    case 14:  // VFAT
      return (external_attributes & 0x10) != 0;
    default:
      return false;
  }
}

Status ZipArchive::Open(std::string_view bytes, ZipArchive* archive) {
  size_t end_pos = 0;
  Directory dir{};
  if (Status s = ReadDirectoryLocation(bytes, &end_pos, &dir); !s.ok()) {
    return s;
  }
  if (dir.offset > end_pos || dir.size > end_pos - dir.offset) {
    return Invalid("diretório central fora do arquivo");
  }
  // Each record takes at least kCentralLength bytes: a count beyond that is a
  // lie, caught before reserving memory for it.
  if (dir.entry_count > dir.size / kCentralLength) {
    return Invalid("número de entradas incoerente");
  }

  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<size_t>(dir.entry_count));
  const std::string_view directory =
      bytes.substr(static_cast<size_t>(dir.offset),
                   static_cast<size_t>(dir.size));
  Cursor c(directory, 0);
  for (uint64_t n = 0; n < dir.entry_count; ++n) {
    if (!c.Has(kCentralLength) || c.U32() != kCentralSignature) {
      return Invalid("diretório central corrompido");
    }
    ZipEntry e;
    e.version_made_by = c.U16();
    c.U16();  // version needed
    e.flags = c.U16();
    e.method = c.U16();
    c.U32();  // modification time and date: not restored
    e.crc32 = c.U32();
    e.compressed_size = c.U32();
    e.uncompressed_size = c.U32();
    const uint16_t name_length = c.U16();
    const uint16_t extra_length = c.U16();
    const uint16_t comment_length = c.U16();
    c.U16();  // starting disk
    c.U16();  // internal attributes
    e.external_attributes = c.U32();
    e.local_header_offset = c.U32();
    if (!c.Has(size_t{name_length} + extra_length + comment_length)) {
      return Invalid("diretório central corrompido");
    }
    e.name = std::string(c.Take(name_length));
    const std::string_view extra = c.Take(extra_length);
    c.Take(comment_length);
    if (Status s = ApplyZip64Extra(extra, e.uncompressed_size == 0xFFFFFFFF,
                                   e.compressed_size == 0xFFFFFFFF,
                                   e.local_header_offset == 0xFFFFFFFF, &e);
        !s.ok()) {
      return s;
    }
    if (Status s = LocateData(bytes, &e); !s.ok()) return s;
    entries.push_back(std::move(e));
  }
  if (Status s = CheckNoOverlap(entries, dir.offset); !s.ok()) return s;
  archive->bytes_ = bytes;
  archive->entries_ = std::move(entries);
  return Status::OK();
}

Status ZipArchive::OpenEntry(const ZipEntry& entry,
                             std::unique_ptr<ZipEntryReader>* reader) const {
  if (entry.flags & 0x1) {
    return Status::Error("entrada criptografada não suportada: " + entry.name);
  }
  if (entry.method != kStored && entry.method != kDeflated) {
    return Status::Error("método de compressão " +
                         std::to_string(entry.method) +
                         " não suportado em " + entry.name);
  }
  // Open checked that the content lies inside the archive.
  const std::string_view data =
      bytes_.substr(static_cast<size_t>(entry.data_offset),
                    static_cast<size_t>(entry.compressed_size));
  if (entry.method == kStored) {
    *reader = std::make_unique<StoredReader>(entry, data);
    return Status::OK();
  }
  auto deflate = std::make_unique<DeflateReader>(entry, data);
  if (Status s = deflate->Init(); !s.ok()) return s;
  *reader = std::move(deflate);
  return Status::OK();
}

}  // namespace tavro
