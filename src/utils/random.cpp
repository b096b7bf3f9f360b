/*
 * Draws random bytes and computes digests with OpenSSL; both go through hex_of, which writes two
 * lower-case characters per byte, high half first.
 */
#include "utils/random.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace mirawen::utils {
namespace {

std::string hex_of(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * raw.size());
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("no secure random bytes");
  }
  return hex_of(raw);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_of(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string uuid4_hex() {
  std::string hex = random_hex(16);
  // Position 12 holds the UUID version and position 16 its variant, which must be 8, 9, a or b.
  // The remainder is taken of the character code: 'c' is 99, 99 % 4 is 3, giving 'b'.
  hex[12] = '4';
  hex[16] = "89ab"[hex[16] % 4];
  return hex;
}

}  // namespace mirawen::utils
