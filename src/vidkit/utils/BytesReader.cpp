/*
 * Reads values one after another from a byte string the reader holds, with every read moving the
 * shared position pos_. Varint and length-prefixed reads tolerate a stream that ends early, while
 * single-byte and fixed-width reads throw BytesReaderError. Calls must follow the order in which
 * the fields were written.
 */
#include "vidkit/utils/BytesReader.hpp"

#include "utils/text.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace mirawen::vidkit {

BytesReader::BytesReader(std::string stream) : stream_(std::move(stream)) {}

// Saturates instead of wrapping, so a huge length cannot bring the position back to earlier bytes.
void BytesReader::advance(std::uint64_t n) {
  const std::uint64_t room = std::numeric_limits<std::size_t>::max() - pos_;
  pos_ = n > room ? std::numeric_limits<std::size_t>::max() : pos_ + static_cast<std::size_t>(n);
}

std::uint64_t BytesReader::varint() {
  std::string_view rest = has_end() ? std::string_view() : std::string_view(stream_).substr(pos_);
  auto [value, used] = read_varint(rest);
  advance(used);
  return value;
}

std::uint8_t BytesReader::byte() {
  if (has_end()) throw BytesReaderError("字节流已读完");
  return static_cast<std::uint8_t>(stream_[pos_++]);
}

bool BytesReader::bool_() { return byte() == 1; }

// A length beyond the end gives what remains, yet pos_ still moves by the full length: length 10
// with 3 bytes left returns 3 and ends 7 past the end.
std::string BytesReader::bytes_string() {
  const std::uint64_t length = varint();
  std::string out;
  if (!has_end()) {
    const std::size_t remaining = stream_.size() - pos_;
    out = stream_.substr(pos_, length < remaining ? static_cast<std::size_t>(length) : remaining);
  }
  advance(length);
  return out;
}

std::string BytesReader::string() { return drop_invalid_utf8(bytes_string()); }

std::uint64_t BytesReader::unsigned_fixed(std::size_t width, bool little_endian) {
  // Checked before anything is consumed, so a failed read leaves pos_ unchanged.
  if (has_end() || stream_.size() - pos_ < width) throw BytesReaderError("字节流剩余长度不足");
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Takes the most significant byte first: bytes 01 02 give 0x0201 in little-endian and 0x0102
    // otherwise.
    const auto b = static_cast<unsigned char>(stream_[pos_ + (little_endian ? width - 1 - i : i)]);
    value = (value << 8) | b;
  }
  pos_ += width;
  return value;
}

std::int16_t BytesReader::fixed16(bool le) { return static_cast<std::int16_t>(unsigned_fixed(2, le)); }
std::int32_t BytesReader::fixed32(bool le) { return static_cast<std::int32_t>(unsigned_fixed(4, le)); }
std::int64_t BytesReader::fixed64(bool le) { return static_cast<std::int64_t>(unsigned_fixed(8, le)); }
std::uint16_t BytesReader::ufixed16(bool le) { return static_cast<std::uint16_t>(unsigned_fixed(2, le)); }
std::uint32_t BytesReader::ufixed32(bool le) { return static_cast<std::uint32_t>(unsigned_fixed(4, le)); }
std::uint64_t BytesReader::ufixed64(bool le) { return unsigned_fixed(8, le); }
float BytesReader::float_(bool le) { return std::bit_cast<float>(ufixed32(le)); }
double BytesReader::double_(bool le) { return std::bit_cast<double>(ufixed64(le)); }

void BytesReader::set_pos(std::int64_t pos) {
  if (pos < 0) throw BytesReaderError("读取位置不能小于 0");
  // The end itself is refused, so an empty stream rejects even 0.
  if (static_cast<std::uint64_t>(pos) >= stream_.size()) throw BytesReaderError("读取位置超过字节流长度");
  pos_ = static_cast<std::size_t>(pos);
}

std::string drop_invalid_utf8(std::string_view bytes) {
  if (utils::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (width != 0 && i + width <= bytes.size() && utils::is_valid_utf8(bytes.substr(i, width))) {
      out.append(bytes.substr(i, width));
      i += width;
    } else {
      // Drops one byte only, so valid text right after a bad lead survives: E4 41 yields "A".
      ++i;
    }
  }
  return out;
}

}  // namespace mirawen::vidkit
