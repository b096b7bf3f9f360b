#pragma once
// Package data files compiled into the binary (every file under a "data" folder of src/).

#include <optional>
#include <string_view>
#include <vector>

namespace mirawen::utils {

// The bytes of a package data file, by its path relative to src/ (e.g. "vidkit/data/api/video.json").
std::optional<std::string_view> resource(std::string_view name);

// Names of all package data files whose path starts with `prefix`, sorted.
std::vector<std::string_view> resource_names(std::string_view prefix = {});

}  // namespace mirawen::utils
