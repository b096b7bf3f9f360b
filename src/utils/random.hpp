#pragma once
// Secure random values (OpenSSL).

#include <cstddef>
#include <string>

namespace mirawen::utils {

// `bytes` secure random bytes as 2 * bytes lower-case hexadecimal characters. Throws when the
// system has no secure random source.
std::string random_hex(std::size_t bytes);

}  // namespace mirawen::utils
