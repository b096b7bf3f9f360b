#pragma once
// A cursor over a byte string, the ground of every protobuf reader of the site client. Reads past
// the end either fail (fixed-width values, bytes) or, for varints and length-prefixed values, give
// what is there and leave the cursor at or past the end, so `has_end` stops the reader's loop.

#include "vidkit/utils/varint.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirawen::vidkit {

class BytesReader {
 public:
  explicit BytesReader(std::string stream);

  bool has_end() const { return pos_ >= stream_.size(); }
  std::uint64_t varint();
  std::uint8_t byte();
  // One byte, true only when it is 1.
  bool bool_();
  // A varint length, then that many bytes (at most what remains) as UTF-8, undecodable bytes dropped.
  std::string string();
  // A varint length, then that many raw bytes (at most what remains).
  std::string bytes_string();

  // Big-endian unless `little_endian`; too few bytes left raise BytesReaderError.
  std::int16_t fixed16(bool little_endian = false);
  std::int32_t fixed32(bool little_endian = false);
  std::int64_t fixed64(bool little_endian = false);
  std::uint16_t ufixed16(bool little_endian = false);
  std::uint32_t ufixed32(bool little_endian = false);
  std::uint64_t ufixed64(bool little_endian = false);
  float float_(bool little_endian = false);
  double double_(bool little_endian = false);

  std::size_t get_pos() const { return pos_; }
  // Negative or at/past the end: BytesReaderError, the cursor stays.
  void set_pos(std::int64_t pos);

 private:
  std::uint64_t unsigned_fixed(std::size_t width, bool little_endian);
  // Moves the cursor on by `n`, saturating instead of wrapping round.
  void advance(std::uint64_t n);

  std::string stream_;
  std::size_t pos_ = 0;
};

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence removed.
std::string drop_invalid_utf8(std::string_view bytes);

}  // namespace mirawen::vidkit
