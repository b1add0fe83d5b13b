/*
 * Writes ZIP local entries by hand, so tests can produce archives whose headers disagree with
 * their contents. zip_local_member builds one entry from its description, and zip_archive joins
 * such entries. zip_of_repeated_byte streams its input in chunks, so a huge member needs memory
 * only for its compressed form. Both archives end with just the start of a central directory and
 * no end record, so they suit readers that walk local headers from the front.
 */
#include "sl_testing/zip_builder.hpp"

#include <zlib.h>

#include <stdexcept>

namespace sl_testing {

namespace {

// ZIP numbers are little-endian: 0x0102 is written as 02 01.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

std::string raw_deflate(std::string_view data) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without the zlib header and trailer, which is
  // the form ZIP method 8 stores.
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case size, so a single Z_FINISH call can complete; the string is
  // then cut to the bytes produced.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int ret = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (ret != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

std::string zip_local_member(const ZipEntry& e) {
  // Only method 8 compresses. Any other method number is written to the header with the data
  // stored unchanged.
  std::string body = e.method == 8 ? raw_deflate(e.data) : e.data;
  std::uint32_t compressed = static_cast<std::uint32_t>(body.size());
  std::uint32_t uncompressed = e.declared.value_or(static_cast<std::uint32_t>(e.data.size()));
  // Cuts the body after its size was taken, so the header still states the full length: a 100-byte
  // body with keep_bytes 40 claims 100 and carries 40. The CRC likewise covers the whole original
  // data.
  if (e.keep_bytes && *e.keep_bytes < body.size()) body.resize(*e.keep_bytes);
  std::string out = "PK\x03\x04";
  put16(out, 20);                         // version needed
  put16(out, e.data_descriptor ? 8 : 0);  // flags
  put16(out, e.method);
  put16(out, 0);     // time
  put16(out, 0x21);  // date
  put32(out,
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
  // Zeros here leave a reader to find the member's end by other means.
  put32(out, e.sizes_in_header ? compressed : 0);
  put32(out, e.sizes_in_header ? uncompressed : 0);
  put16(out, static_cast<std::uint32_t>(e.name.size()));
  put16(out, 0);  // extra field length
  out += e.name;
  out += body;
  return out;
}

std::string zip_archive(const std::vector<ZipEntry>& entries) {
  std::string out;
  for (const ZipEntry& e : entries) out += zip_local_member(e);
  // The signature and 42 zeros make 46 bytes, the fixed size of a central directory header. The
  // explicit length keeps the count exact.
  out += std::string("PK\x01\x02", 4) + std::string(42, '\0');
  return out;
}

std::string zip_of_repeated_byte(std::string_view name, char byte, std::size_t count) {
  z_stream z{};
  // Run-length matching finds the longest matches of one repeated byte at
  // a fraction of the default strategy's time.
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_RLE) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  const std::string chunk(1 << 20, byte);
  std::string body;
  char out[1 << 16];
  uLong crc = crc32(0, nullptr, 0);
  // Takes up to 1 MiB per pass: a count of 2.5 MiB gives passes of 1, 1 and 0.5 MiB, the last with
  // Z_FINISH. A count of zero still makes one pass, which writes a valid empty stream.
  for (std::size_t left = count;;) {
    std::size_t n = left < chunk.size() ? left : chunk.size();
    left -= n;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(n);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int ret = Z_OK;
    // A full output buffer means more may be pending, so it drains until space is left over. The
    // final pass must also reach Z_STREAM_END, or the stream would lack its ending.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      ret = deflate(&z, flush);
      body.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&z);
  std::string zip = "PK\x03\x04";
  put16(zip, 20);    // version needed
  put16(zip, 0);     // flags
  put16(zip, 8);     // deflate
  put16(zip, 0);     // time
  put16(zip, 0x21);  // date
  // The header is built after compression because the CRC and compressed size are known only then.
  // Both size fields hold 32 bits.
  put32(zip, static_cast<std::uint32_t>(crc));
  put32(zip, static_cast<std::uint32_t>(body.size()));
  put32(zip, static_cast<std::uint32_t>(count));
  put16(zip, static_cast<std::uint32_t>(name.size()));
  put16(zip, 0);  // extra field length
  zip += name;
  zip += body;
  return zip + "PK\x01\x02";
}

}  // namespace sl_testing
