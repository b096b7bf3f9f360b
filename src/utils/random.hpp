#pragma once
// Secure random values and the SHA-256 digest (OpenSSL).

#include <cstddef>
#include <string>
#include <string_view>

namespace mirawen::utils {

// `bytes` secure random bytes as 2 * bytes lower-case hexadecimal characters. Throws when the
// system has no secure random source.
std::string random_hex(std::size_t bytes);

// A random version-4 UUID as 32 lower-case hexadecimal characters (no hyphens).
std::string uuid4_hex();

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace mirawen::utils
