#pragma once
// Helpers of the area table tests: the fields of a sent form in their order, and the refusal an
// operation raised before (or instead of) its request.

#include "support/fake_server.hpp"
#include "support/run_coroutine.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::test {

// The url-encoded body of a recorded request as decoded (name, value) pairs in sending order.
using FormFields = std::vector<std::pair<std::string, std::string>>;
FormFields form_fields(const RecordedRequest& request);

// The query of the request's URL alone: the recorded query without the url-encoded body fields,
// which the fake's server merges into it.
std::multimap<std::string, std::string> url_query(const RecordedRequest& request);

// Runs `operation` and names what it raised: "no sessdata", "no bili_jct", "ApiException: <msg>",
// "invalid_argument: <msg>", "out_of_range"; "" when it raised nothing.
std::string refusal_of(const std::function<void()>& operation);

// run_coroutine for a coroutine whose value has no default constructor (an area handle), which
// co_spawn's completion needs.
template <typename T>
T run_handle(awaitable<T> task) {
  auto wrapped = [](awaitable<T> inner) -> awaitable<std::optional<T>> { co_return co_await std::move(inner); };
  return *run_coroutine(wrapped(std::move(task)));
}

}  // namespace mirawen::test
