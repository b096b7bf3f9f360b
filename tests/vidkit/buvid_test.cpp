#include "vidkit/utils/buvid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace mirawen::vidkit {
namespace {

// The reference verification of MurmurHash3 x64-128: hash keys {0}, {0,1}, ... with seeds 256..1,
// hash the concatenated results with seed 0; the first four bytes (little endian) are 0x6384BA69.
TEST(Murmur3, PassesTheReferenceVerification) {
  std::string key;
  std::string hashes;
  for (int i = 0; i < 256; ++i) {
    auto [h1, h2] = murmur3_x64_128(key, static_cast<std::uint32_t>(256 - i));
    for (auto h : {h1, h2}) {
      for (int b = 0; b < 8; ++b) hashes += static_cast<char>((h >> (8 * b)) & 0xFF);
    }
    key += static_cast<char>(i);
  }
  auto [f1, f2] = murmur3_x64_128(hashes, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(f1 & 0xFFFFFFFF), 0x6384BA69u);
}

TEST(BuvidFp, WritesBothHalvesWithoutLeadingZeros) {
  // Find a payload whose first half starts with a zero digit: its fingerprint is shorter than 32.
  for (int i = 0;; ++i) {
    const std::string payload = "p" + std::to_string(i);
    auto [h1, h2] = murmur3_x64_128(payload, 31);
    if ((h1 >> 60) != 0 || (h2 >> 60) == 0) continue;
    char expected[40];
    std::snprintf(expected, sizeof expected, "%llx%llx", static_cast<unsigned long long>(h1),
                  static_cast<unsigned long long>(h2));
    EXPECT_EQ(buvid_fp(payload), expected);
    EXPECT_LT(buvid_fp(payload).size(), 32u);
    break;
  }
}

TEST(DeviceUuid, HasFiveGroupsAndAPaddedTimeSuffix) {
  std::mt19937 rng(3);
  const auto uuid = generate_device_uuid(1700000000012, rng);
  EXPECT_TRUE(uuid.ends_with("12000infoc")) << uuid;
  const std::string groups = uuid.substr(0, uuid.size() - 10);
  int dashes = 0;
  for (char c : groups) {
    if (c == '-') ++dashes;
    else EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << uuid;
  }
  EXPECT_EQ(dashes, 4);
  EXPECT_TRUE(generate_device_uuid(99999, rng).ends_with("99999infoc"));
}

TEST(Fingerprint, KeepsTheFieldOrderAndTypesInAnAsciiPayload) {
  const Json fp = buvid_fingerprint(1700000000123, "UUIDinfoc");
  std::vector<std::string> keys;
  for (const auto& [k, v] : fp.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"3064", "5062", "03bf", "39c8", "34f1", "d402", "654a", "6e7c", "3c43",
                                            "54ef", "8b94", "df35", "07a4", "5f45", "db46"}));
  EXPECT_EQ(fp["5062"], 1700000000123);
  EXPECT_EQ(fp["03bf"], "https%3A%2F%2Fwww.bilibili.com%2F");
  EXPECT_EQ(fp["df35"], "UUIDinfoc");
  EXPECT_TRUE(fp["5f45"].is_null());
  ASSERT_TRUE(fp["54ef"].is_string());
  EXPECT_EQ(Json::parse(fp["54ef"].get<std::string>())["pageVersion"], "new_video");
  EXPECT_EQ(fp["3c43"].begin().key(), "2673");
  EXPECT_EQ(fp["3c43"]["b8ce"].get<std::string>().find("Mozilla/5.0"), 0u);

  const std::string payload = buvid_payload(fp);
  for (unsigned char c : payload) EXPECT_LT(c, 0x80);
  EXPECT_TRUE(payload.starts_with(R"({"payload":"{\"3064\":1,\"5062\":1700000000123,)")) << payload.substr(0, 60);
  EXPECT_EQ(Json::parse(Json::parse(payload)["payload"].get<std::string>()), fp);
}

}  // namespace
}  // namespace mirawen::vidkit
