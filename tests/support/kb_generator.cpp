/*
 * Writes seeded pseudo-random notes into a three-level folder tree, dealing them to the leaf
 * folders in turn, so folder sizes differ by at most one note.
 */
#include "support/kb_generator.hpp"

#include <array>
#include <fstream>
#include <random>
#include <string>

namespace mirawen::test {
namespace {

constexpr std::array<const char*, 12> kChinese = {"知识", "学习", "编程", "视频", "算法", "笔记",
                                                  "总结", "分类", "人工智能", "数据", "模型", "历史"};
constexpr std::array<const char*, 10> kAscii = {"note", "Python", "video", "learning", "C++",
                                                "data", "Mirawen", "model", "GPU", "API"};

// Pads to nine digits, so 42 becomes "BV1000000042"; n must not have more than nine digits.
std::string bvid_of(std::size_t n) {
  std::string digits = std::to_string(n);
  return "BV1" + std::string(9 - digits.size(), '0') + digits;
}

}  // namespace

std::uintmax_t generate_knowledge_base(const std::filesystem::path& root, const KbShape& shape) {
  std::mt19937_64 rng(shape.seed);
  std::uniform_int_distribution<std::size_t> size(shape.min_bytes, shape.max_bytes);
  std::uniform_int_distribution<int> coin(0, 2);
  std::uintmax_t total = 0;
  // Used as a divisor below, so fan_out must be at least 1 when there are notes to write.
  const std::size_t leaves = shape.fan_out * shape.fan_out * shape.fan_out;
  for (std::size_t i = 0; i < shape.notes; ++i) {
    // With fan_out 10, note 1234 gets leaf 234 and lands in folders 2, 3 and 4 of the three
    // levels.
    std::size_t leaf = i % leaves;
    auto folder = root / ("领域" + std::to_string(leaf / (shape.fan_out * shape.fan_out))) /
                  ("主题" + std::to_string(leaf / shape.fan_out % shape.fan_out)) /
                  ("细分" + std::to_string(leaf % shape.fan_out));
    std::filesystem::create_directories(folder);
    std::string text = "# 知识笔记 " + std::to_string(i) + "\n\n- **UP主**: 作者" + std::to_string(i % 97) +
                       "\n- 关键词: " + (i % 2 ? "MIRAWEN" : "mirawen") + "\n\n";
    const std::size_t want = size(rng);
    // Sizes are UTF-8 bytes, and a note may pass its target by part of the last word and
    // separator.
    while (text.size() < want) {
      // The coin gives 0, 1 or 2, so about two words in three are Chinese.
      text += coin(rng) ? kChinese[rng() % kChinese.size()] : kAscii[rng() % kAscii.size()];
      text += rng() % 16 ? " " : "，\n";
    }
    std::ofstream(folder / ("[" + bvid_of(i) + "] - 笔记" + std::to_string(i) + ".md"), std::ios::binary) << text;
    total += text.size();
  }
  return total;
}

}  // namespace mirawen::test
