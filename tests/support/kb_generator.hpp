#pragma once
// A generated knowledge base for tests and benchmarks: notes in three category levels, each a
// knowledge note of mixed Chinese and ASCII text with an uploader line, sizes spread over a range.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace mirawen::test {

struct KbShape {
  std::size_t notes = 10000;
  std::size_t fan_out = 10;  // folders per level: fan_out^3 leaf folders
  std::size_t min_bytes = 2 * 1024, max_bytes = 20 * 1024;
  std::uint64_t seed = 1;
};

// Writes the notes below `root` (created when missing); returns the bytes written. Every note holds
// the word "Mirawen" in some case at least once.
std::uintmax_t generate_knowledge_base(const std::filesystem::path& root, const KbShape& shape = {});

}  // namespace mirawen::test
