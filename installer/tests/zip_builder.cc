#include "zip_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace tavro::testing {

namespace {

void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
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

std::string BuildZip(const std::vector<ZipSpec>& entries,
                     const ZipOptions& options) {
  std::string body, directory;
  for (const ZipSpec& e : entries) {
    const std::string data =
        e.data ? *e.data : (e.method == 8 ? Deflate(e.content) : e.content);
    const uint32_t crc =
        e.crc ? *e.crc
              : static_cast<uint32_t>(crc32(
                    0, reinterpret_cast<const Bytef*>(e.content.data()),
                    static_cast<uInt>(e.content.size())));
    const uint64_t usize = e.uncompressed_size.value_or(e.content.size());
    const uint64_t offset = body.size();
    const uint32_t small_usize = options.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(usize);
    const uint32_t small_csize = options.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(data.size());
    std::string extra;
    if (options.zip64) {
      Put(extra, 0x0001, 2);
      Put(extra, 24, 2);
      Put(extra, usize, 8);
      Put(extra, data.size(), 8);
      Put(extra, offset, 8);
    }

    Put(body, 0x04034b50, 4);
    Put(body, 20, 2);
    Put(body, 0, 2);
    Put(body, e.method, 2);
    Put(body, 0, 4);
    Put(body, crc, 4);
    Put(body, small_csize, 4);
    Put(body, small_usize, 4);
    Put(body, e.name.size(), 2);
    Put(body, 0, 2);
    body += e.name;
    body += data;

    Put(directory, 0x02014b50, 4);
    Put(directory, e.made_by, 2);
    Put(directory, 20, 2);
    Put(directory, 0, 2);
    Put(directory, e.method, 2);
    Put(directory, 0, 4);
    Put(directory, crc, 4);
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
