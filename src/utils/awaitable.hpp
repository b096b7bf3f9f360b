#pragma once
// Thin header for interfaces that return coroutines; the rest of Asio stays in .cpp files.

#include <boost/asio/awaitable.hpp>

namespace mirawen {
template <typename T = void>
using awaitable = boost::asio::awaitable<T>;
}  // namespace mirawen
