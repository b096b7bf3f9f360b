#pragma once
// Builds protobuf bytes for tests: a field at a time, varints and length-delimited values.

#include <cstdint>
#include <string>
#include <string_view>

namespace mirawen::test {

inline std::string pb_varint(std::uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
  return out;
}

class Pb {
 public:
  Pb& varint(int field, std::uint64_t v) {
    bytes_ += pb_varint(static_cast<std::uint64_t>(field) << 3) + pb_varint(v);
    return *this;
  }
  Pb& bytes(int field, std::string_view v) {
    bytes_ += pb_varint((static_cast<std::uint64_t>(field) << 3) | 2) + pb_varint(v.size());
    bytes_ += v;
    return *this;
  }
  Pb& message(int field, const Pb& m) { return bytes(field, m.str()); }
  // One byte after a varint key: the readers take bools as single bytes.
  Pb& flag(int field, bool v) { return varint(field, v ? 1 : 0); }
  Pb& float32(int field, float v) {
    bytes_ += pb_varint((static_cast<std::uint64_t>(field) << 3) | 5);
    unsigned char raw[4];
    __builtin_memcpy(raw, &v, 4);  // little-endian host
    bytes_.append(reinterpret_cast<const char*>(raw), 4);
    return *this;
  }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace mirawen::test
