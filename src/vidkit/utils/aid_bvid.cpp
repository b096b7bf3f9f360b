#include "vidkit/utils/aid_bvid.hpp"

#include <stdexcept>
#include <utility>

namespace mirawen::vidkit {
namespace {

constexpr std::string_view kAlphabet = "FcwAPNKTMug3GV5Lj7EJnHpWsx4tb8haYeviqBz6rkCy12mUSDQX9RdoZf";
constexpr std::int64_t kXorCode = 23442827791579;
constexpr std::int64_t kMaskCode = 2251799813685247;
constexpr std::int64_t kMaxAid = kMaskCode + 1;
constexpr std::int64_t kBase = 58;
constexpr std::size_t kIdLength = 12;

void swap_positions(std::string& s) {
  std::swap(s[3], s[9]);
  std::swap(s[4], s[7]);
}

}  // namespace

std::string aid2bvid(std::int64_t aid) {
  if (aid < 0 || aid >= kMaxAid) throw std::out_of_range("aid out of range: " + std::to_string(aid));
  std::string bvid = "BV1000000000";
  std::int64_t t = (kMaxAid | aid) ^ kXorCode;
  for (std::size_t p = kIdLength - 1; t != 0; --p) {
    bvid[p] = kAlphabet[static_cast<std::size_t>(t % kBase)];
    t /= kBase;
  }
  swap_positions(bvid);
  return bvid;
}

std::int64_t bvid2aid(std::string_view bvid) {
  // A shorter text would make the swaps read past its end.
  if (bvid.size() < 10) throw std::out_of_range("BV id too short: " + std::string(bvid));
  std::string chars(bvid);
  swap_positions(chars);
  std::int64_t value = 0;
  for (std::size_t i = 3; i < chars.size(); ++i) {
    auto digit = kAlphabet.find(chars[i]);
    if (digit == std::string_view::npos) throw std::out_of_range("invalid BV id character in " + std::string(bvid));
    // Wraps like the site's arbitrary-precision reading would before masking: only the low 51 bits count.
    value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) * kBase + digit);
  }
  return (value & kMaskCode) ^ kXorCode;
}

}  // namespace mirawen::vidkit
