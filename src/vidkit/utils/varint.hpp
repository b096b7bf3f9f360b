#pragma once
// Protobuf's unsigned variable-length integers.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace mirawen::vidkit {

// A read that the bytes cannot satisfy (a protobuf reply that is broken).
class BytesReaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// (value, bytes used) of the varint at the start of `stream`. Bytes that end before the number does
// give the value gathered so far and a length one past the bytes present (empty: (0, 1)). A number
// that goes on past 10 bytes raises BytesReaderError: no 64-bit value needs more.
std::pair<std::uint64_t, std::size_t> read_varint(std::string_view stream);

}  // namespace mirawen::vidkit
