#pragma once
// Builds live-chat messages for tests and benchmarks: 16-byte big-endian headers, packets, and
// Brotli batches the way the chat server sends them.

#include <brotli/encode.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirawen::test {

// A header with header length 16 and sequence 1.
inline std::string live_header(std::uint32_t packet_length, std::uint16_t version, std::uint32_t operation) {
  std::string out;
  const auto put = [&](std::uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(packet_length, 4);
  put(16, 2);
  put(version, 2);
  put(operation, 4);
  put(1, 4);
  return out;
}

inline std::string live_packet(std::uint16_t version, std::uint32_t operation, std::string_view body) {
  return live_header(static_cast<std::uint32_t>(16 + body.size()), version, operation) + std::string(body);
}

inline std::string brotli_compress(std::string_view raw, int quality = 5) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  std::string out(size == 0 ? raw.size() + 1024 : size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// A version-3 notice message whose body is `packets` compressed.
inline std::string live_brotli_batch(std::string_view packets, int quality = 5) {
  return live_packet(3, 5, brotli_compress(packets, quality));
}

}  // namespace mirawen::test
