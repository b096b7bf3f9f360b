#pragma once
// Secure random values (OpenSSL).

#include <cstddef>
#include <string>

namespace mirawen::utils {

// `bytes` secure random bytes as 2 * bytes lower-case hexadecimal characters. Throws when the
// system has no secure random source.
std::string random_hex(std::size_t bytes);

// A random version-4 UUID as 32 lower-case hexadecimal characters (no hyphens).
std::string uuid4_hex();

}  // namespace mirawen::utils
