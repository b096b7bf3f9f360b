#include "vidkit/utils/varint.hpp"

namespace mirawen::vidkit {

std::pair<std::uint64_t, std::size_t> read_varint(std::string_view stream) {
  constexpr std::size_t kMaxBytes = 10;
  std::uint64_t value = 0;
  for (std::size_t i = 0;; ++i) {
    if (i == stream.size()) return {value, i + 1};
    if (i == kMaxBytes) throw BytesReaderError("varint 超过 10 字节");
    const auto byte = static_cast<unsigned char>(stream[i]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return {value, i + 1};
  }
}

}  // namespace mirawen::vidkit
