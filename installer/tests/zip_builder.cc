#include "zip_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace tavro::testing {

namespace {

void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

struct Prepared {
  std::string data;
  uint32_t crc;
  uint64_t usize;
};

Prepared Prepare(const ZipSpec& e) {
  Prepared p;
  p.data = e.data ? *e.data : (e.method == 8 ? Deflate(e.content) : e.content);
  p.crc = e.crc ? *e.crc
                : static_cast<uint32_t>(crc32(
                      0, reinterpret_cast<const Bytef*>(e.content.data()),
                      static_cast<uInt>(e.content.size())));
  p.usize = e.uncompressed_size.value_or(e.content.size());
  return p;
}

void PutLocal(std::string& body, const ZipSpec& e, const Prepared& p,
              bool zip64) {
  Put(body, 0x04034b50, 4);
  Put(body, 20, 2);
  Put(body, 0, 2);
  Put(body, e.method, 2);
  Put(body, 0, 4);
  Put(body, p.crc, 4);
  Put(body, zip64 ? 0xFFFFFFFF : p.data.size(), 4);
  Put(body, zip64 ? 0xFFFFFFFF : p.usize, 4);
  Put(body, e.name.size(), 2);
  Put(body, 0, 2);
  body += e.name;
  body += p.data;
}

}  // namespace

std::string Deflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string LocalRecord(const ZipSpec& entry) {
  std::string out;
  PutLocal(out, entry, Prepare(entry), false);
  return out;
}

ZipSpec ZeroBomb(const std::string& name, uint64_t size) {
  constexpr uint64_t kChunk = 1 << 20;
  if (size % kChunk != 0) throw std::invalid_argument("ZeroBomb size");
  const std::string zeros(kChunk, '\0');
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // A full flush ends on a byte boundary with no reference to earlier data,
  // so the chunk may follow itself any number of times.
  std::string chunk(deflateBound(&z, kChunk) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(kChunk);
  z.next_out = reinterpret_cast<Bytef*>(chunk.data());
  z.avail_out = static_cast<uInt>(chunk.size());
  if (deflate(&z, Z_FULL_FLUSH) != Z_OK) throw std::runtime_error("deflate");
  chunk.resize(z.total_out);
  deflateEnd(&z);

  const uLong chunk_crc =
      crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kChunk);
  ZipSpec spec{.name = name};
  spec.data.emplace();
  uLong crc = 0;
  for (uint64_t i = 0; i < size / kChunk; ++i) {
    *spec.data += chunk;
    crc = crc32_combine(crc, chunk_crc, static_cast<z_off_t>(kChunk));
  }
  *spec.data += std::string("\x03\x00", 2);  // an empty final block
  spec.crc = static_cast<uint32_t>(crc);
  spec.uncompressed_size = size;
  return spec;
}

std::string BuildZip(const std::vector<ZipSpec>& entries,
                     const ZipOptions& options) {
  std::string body, directory;
  for (const ZipSpec& e : entries) {
    const Prepared p = Prepare(e);
    const uint64_t offset = e.local_offset.value_or(body.size());
    const uint32_t small_usize = options.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(p.usize);
    const uint32_t small_csize = options.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(p.data.size());
    std::string extra;
    if (options.zip64) {
      Put(extra, 0x0001, 2);
      Put(extra, 24, 2);
      Put(extra, p.usize, 8);
      Put(extra, p.data.size(), 8);
      Put(extra, offset, 8);
    }
    if (!e.local_offset) PutLocal(body, e, p, options.zip64);

    Put(directory, 0x02014b50, 4);
    Put(directory, e.made_by, 2);
    Put(directory, 20, 2);
    Put(directory, 0, 2);
    Put(directory, e.method, 2);
    Put(directory, 0, 4);
    Put(directory, p.crc, 4);
    Put(directory, small_csize, 4);
    Put(directory, small_usize, 4);
    Put(directory, e.name.size(), 2);
    Put(directory, extra.size(), 2);
    Put(directory, 0, 2);
    Put(directory, 0, 2);
    Put(directory, 0, 2);
    Put(directory, e.external, 4);
    Put(directory, options.zip64 ? 0xFFFFFFFF : offset, 4);
    directory += e.name;
    directory += extra;
  }

  std::string out = body + directory;
  if (options.zip64) {
    const uint64_t record = out.size();
    Put(out, 0x06064b50, 4);
    Put(out, 44, 8);
    Put(out, 45, 2);
    Put(out, 45, 2);
    Put(out, 0, 4);
    Put(out, 0, 4);
    Put(out, entries.size(), 8);
    Put(out, entries.size(), 8);
    Put(out, directory.size(), 8);
    Put(out, body.size(), 8);
    Put(out, 0x07064b50, 4);
    Put(out, 0, 4);
    Put(out, record, 8);
    Put(out, 1, 4);
  }
  Put(out, 0x06054b50, 4);
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, options.zip64 ? 0xFFFF : entries.size(), 2);
  Put(out, options.zip64 ? 0xFFFF : entries.size(), 2);
  Put(out, options.zip64 ? 0xFFFFFFFF : directory.size(), 4);
  Put(out, options.zip64 ? 0xFFFFFFFF : body.size(), 4);
  Put(out, options.comment.size(), 2);
  out += options.comment;
  return out;
}

}  // namespace tavro::testing
