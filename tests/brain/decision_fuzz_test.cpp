// Bounded, seeded random-input runs over the model-output decoders: inputs are made by mutating
// realistic model replies. Nothing may crash, hang or throw, and every result must keep the
// documented shape.

#include "brain/decision.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "utils/text.hpp"

namespace mirawen::brain {
namespace {

// One realistic reply for each form the decoders deal with: strict JSON, fenced with a trailing
// comma, Python style after prose, outer braces missing, a map encoded as a string, cut off in the
// middle, unusual escapes and numbers, bare keys, and a leading byte order mark.
const std::vector<std::string> kSeeds = {
    R"({"mode": "学习", "thought": "讲解清晰", "score": 8.5, "remember_up": true, "coin_intention": false,
"fav_intention": true, "learning_topic": "Rust 所有权", "replies": [{"rpid": 1, "text": "说得好"}],
"engagement_signal": {"asks_for_support": false, "keyword_campaign": false, "suggested_action": "like", "reason": ""}})",
    "```json\n{\"mode\": \"普通\", \"score\": \"7/10\", \"coin\": \"是\",}\n```",
    "好的，以下是判断：{'mode': '深度', 'score': 6, 'favorite': True, 'replies': [], 'x': None, 't': (1, 2)}",
    "\"mode\": \"学习\",\n\"score\": 7.5,\n\"learning_topic\": \"线性代数\"",
    R"("{\"mode\": \"学习\", \"score\": 7}")",
    "{\"score\": 8/10, \"thought\": \"不错但是被截断",
    "```python\n{'thought': 'it\\'s \\u4e2d\\x41', 'score': -1e3, 'coin_intent': 0x1, 'n': 1_000}\n```",
    "{visual_score: 3, engagement_signal: {\"reason\": \"x}y\", 'n': [1, [2, {\"a\": \"]\"}]]}, coin: yes",
    "\xEF\xBB\xBF{\"a\": [true, false, null, 1.5e-3, -0, \"\\ud83d\\ude00\"]}",
};

// Pieces that steer mutations towards the decoders' interesting states.
const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", "(", ")", "'", "\"", ",", ":", "\\", "\\u", "\\x", "\\U0010FFFF", "\\ud800", " ", "\n",
    "#", "True", "False", "None", "true", "null", "```", "```json", "score", "mode", "thought", "reason", "0x",
    "1e999", "-", ".", "_", "8/10", "是", "\xEF\xBB\xBF", "\xFF", "\xE4\xB8", std::string("\0", 1), "{'", "\":", ",}", "[[[[", "((((",
};

// One random engine drives every choice, so a seed fixes the whole series of inputs. The standard
// leaves the distribution's algorithm open, so another standard library may give a different
// series for the same seed.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    std::string s = kSeeds[pick(kSeeds.size())];
    const std::size_t rounds = 1 + pick(6);
    for (std::size_t r = 0; r < rounds; ++r) mutate(s);
    return s;
  }

 private:
  // Gives an index from 0 to n - 1. n must be at least 1, since n - 1 would wrap around for zero.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void mutate(std::string& s) {
    // The position may equal the length, which suits inserting at the end. The cases that touch an
    // existing byte clamp it to the last one and skip an empty text.
    const std::size_t pos = s.empty() ? 0 : pick(s.size() + 1);
    switch (pick(7)) {
      case 0: s.insert(pos, kTokens[pick(kTokens.size())]); break;
      case 1:
        if (!s.empty()) s.erase(std::min(pos, s.size() - 1), 1 + pick(8));
        break;
      case 2:
        // Any byte value is possible, so inputs often stop being valid UTF-8.
        if (!s.empty()) s[std::min(pos, s.size() - 1)] = static_cast<char>(pick(256));
        break;
      case 3: s.resize(pos); break;  // a cut-off reply
      case 4: {                      // splice with another reply
        const std::string& other = kSeeds[pick(kSeeds.size())];
        s = s.substr(0, pos) + other.substr(pick(other.size()));
        break;
      }
      case 5: {  // repeat a slice (nesting, long runs)
        // The slice is at most 16 bytes and is repeated at most 63 times, so one such step adds no
        // more than 1008 bytes. At the end of the text the slice is empty and nothing changes.
        const std::size_t len = std::min<std::size_t>(1 + pick(16), s.size() - std::min(pos, s.size()));
        const std::string slice = s.substr(std::min(pos, s.size()), len);
        for (std::size_t i = 0, n = pick(64); i < n; ++i) s.insert(pos, slice);
        break;
      }
      default: s = kTokens[pick(kTokens.size())] + s; break;
    }
  }

  std::mt19937 rng_;
};

// The ASSERT macros leave this function only, not its caller, which therefore has to look for a
// fatal failure itself.
void check_decision_shape(const Json& d, bool local) {
  const double score = d.at("score").get<double>();
  ASSERT_TRUE(d.at("score").is_number_float());
  ASSERT_GE(score, 0.0);
  ASSERT_LE(score, 10.0);
  // The score must have at most one decimal; the tolerance allows for binary rounding.
  ASSERT_NEAR(score * 10, std::round(score * 10), 1e-9);
  // Limits are in code points: 20 Chinese characters are within the limit for "mode" although they
  // take 60 bytes.
  const auto text_len = [&](const char* key) { return utils::cp_len(d.at(key).get<std::string>()); };
  ASSERT_GE(text_len("mode"), 1u);
  ASSERT_LE(text_len("mode"), 20u);
  ASSERT_LE(text_len("thought"), 500u);
  ASSERT_LE(text_len("learning_topic"), 30u);
  ASSERT_TRUE(d.at("replies").is_array());
  const Json& es = d.at("engagement_signal");
  ASSERT_EQ(es.size(), 4u);
  static const std::array<std::string, 5> kActions = {"coin", "like", "none", "comment", "favorite"};
  ASSERT_NE(std::find(kActions.begin(), kActions.end(), es.at("suggested_action").get<std::string>()), kActions.end());
  ASSERT_LE(utils::cp_len(es.at("reason").get<std::string>()), 240u);
  for (const char* key : {"remember_up", "coin_intention", "fav_intention"}) {
    ASSERT_TRUE(d.at(key).is_boolean());
    // A decision estimated locally must never ask for a coin, a favourite or a remembered
    // uploader.
    if (local) ASSERT_FALSE(d.at(key).get<bool>());
  }
  (void)d.dump();  // every text must be valid UTF-8
}

void run_inputs(std::uint32_t seed, int count) {
  Mutator mutator(seed);
  const LocalEstimateInputs inputs{"【教程】入门", "字幕", "", "", 5.0};
  for (int i = 0; i < count; ++i) {
    const std::string input = mutator.next();
    // Dumping invalid UTF-8 would throw, and this line stands outside the try block, so the input
    // is repaired for the message. The decoders get the raw bytes.
    SCOPED_TRACE(testing::Message() << "seed " << seed << " input #" << i << ": " << Json(utils::fix_utf8(input)).dump());
    try {
      const Json mapping = decode_ai_mapping(input, {"mode", "score", "reason", "replies"});
      ASSERT_TRUE(mapping.is_null() || mapping.is_object());
      (void)mapping.dump();
      if (auto literal = parse_relaxed_literal(input)) (void)literal->dump();
      // The replace handler lets a prefix result hold invalid bytes. The other results are dumped
      // in the strict default way, so invalid UTF-8 in them throws and fails the run.
      if (auto prefix = decode_json_prefix(input)) (void)prefix->dump(-1, ' ', false, Json::error_handler_t::replace);
      auto [decision, local] = parse_video_decision(input, inputs);
      check_decision_shape(decision, local);
    } catch (const std::exception& e) {
      FAIL() << "exception escaped: " << e.what();
    }
    // Stops at the first bad input, so the trace names that one and later failures do not bury it.
    if (testing::Test::HasFatalFailure()) return;
  }
}

// Four seeded runs of 5000 inputs each, so ctest can spread them over cores.
TEST(DecisionFuzz, MutatedRepliesSeed1) { run_inputs(1, 5000); }
TEST(DecisionFuzz, MutatedRepliesSeed2) { run_inputs(2, 5000); }
TEST(DecisionFuzz, MutatedRepliesSeed3) { run_inputs(3, 5000); }
TEST(DecisionFuzz, MutatedRepliesSeed4) { run_inputs(4, 5000); }

}  // namespace
}  // namespace mirawen::brain
