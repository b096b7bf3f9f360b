/*
 * Checks how free-form model replies become structured decisions, from the lowest decoder up to
 * the finished result. Literal and JSON readers come first, then the mapping decoder that tries
 * them in turn and can salvage single members, then the normalising of a video decision with its
 * local estimate as fallback. The stricter readers after that also report whether an answer was
 * usable, repaired or unusable. Nearly all tests are tables of raw input and expected value, run
 * under a trace with the row's name. The functions are called directly on text, with no agent or
 * model behind them.
 */
#include "brain/decision.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "utils/text.hpp"

namespace mirawen::brain {
namespace {

// Expected values are written as JSON; "FAIL" marks an input that must not decode.
struct DecodeRow {
  // Used in the trace, so a failing row is named in the output.
  const char* name;
  std::string input;
  const char* expected;
};

// The count is of pieces, not bytes: 600 times one Chinese character is a text of 600 characters.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The members salvaging looks for, aliases included. The salvaged maps expected below list their
// members in this order, not in the order of the reply.
const std::vector<std::string> kDecisionKeys = {
    "mode",     "thought",        "reason",      "score",         "remember_up",        "follow_up",
    "remember", "coin_intention", "coin_intent", "coin",          "fav_intention",      "favorite_intention",
    "collect_intent", "favorite", "learning_topic", "replies", "engagement_signal"};

// The accepted grammar is that of Python literals, so True and None are read while true and null
// are refused. A parenthesis makes a list only with a comma or when empty: (1,) is [1], but (3) is
// 3. In the escapes row \x41 and the octal \101 both give "A", and the unknown \d keeps its
// backslash. Integers too large for 64 bits become reals. The whole text must be consumed, so
// anything after the value is a refusal.
TEST(RelaxedLiteral, ReadsPythonLiteralsAndRejectsEverythingElse) {
  const std::vector<DecodeRow> rows = {
      {"map_with_constants", "{'a': 1, 'b': [True, False, None], \"c\": 'x'}",
       R"({"a": 1, "b": [true, false, null], "c": "x"})"},
      {"tuples_become_lists", "{'t': (1, 2), 'one': (1,), 'empty': (), 'paren': (3)}",
       R"({"t": [1, 2], "one": [1], "empty": [], "paren": 3})"},
      {"trailing_commas", "{'a': [1, 2,], 'b': 2,}", R"({"a": [1, 2], "b": 2})"},
      {"multi_line_with_comment", "{\n  'a': 1,  # why\n  'b': 2\n}", R"({"a": 1, "b": 2})"},
      {"non_text_keys", "{1: 'a', None: 2, True: 3, 1.5: 4}", R"({"1": "a", "None": 2, "True": 3, "1.5": 4})"},
      {"duplicate_key_last_wins", "{'a': 1, 'b': 2, 'a': 3}", R"({"a": 3, "b": 2})"},
      {"escapes", R"('it\'s\n\t\x41\u4e2d\U0001F600\101\d\\')", "\"it's\\n\\tA中😀A\\\\d\\\\\""},
      {"surrogate_pair", R"('\ud83d\ude00')", "\"😀\""},
      {"lone_surrogate", R"('\ud800')", "\"\uFFFD\""},
      {"numbers", "[-1.5e3, +7, 0x1F, 0o17, 0b101, 1_000, .5, 1., -0]", "[-1500.0, 7, 31, 15, 5, 1000, 0.5, 1.0, 0]"},
      {"big_int_becomes_real", "123456789012345678901234567890", "1.2345678901234568e29"},
      {"scalar_top_level", "  'text'  ", R"("text")"},
      {"lowercase_true", "{'a': true}", "FAIL"},
      {"json_null", "null", "FAIL"},
      {"trailing_garbage", "{'a': 1} and more", "FAIL"},
      {"missing_colon", "{'a' 1}", "FAIL"},
      {"missing_comma", "[1 2]", "FAIL"},
      {"unterminated", "'abc", "FAIL"},
      {"raw_line_break", "'a\nb'", "FAIL"},
      {"leading_zero", "007", "FAIL"},
      {"number_then_letters", "1abc", "FAIL"},
      {"double_sign", "--1", "FAIL"},
      {"signed_constant", "-True", "FAIL"},
      {"unhashable_key", "{[1]: 2}", "FAIL"},
      {"set", "{1, 2}", "FAIL"},
      {"truncated_hex", R"('\x4')", "FAIL"},
      {"bare_tuple", "1, 2", "FAIL"},
      {"empty", "", "FAIL"},
      {"too_deep", repeat("[", 300) + repeat("]", 300), "FAIL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_relaxed_literal(row.input);
    if (std::string_view(row.expected) == "FAIL") {
      // The streamed message is evaluated only when the check fails, which is exactly when there
      // is a value to dump.
      EXPECT_FALSE(got.has_value()) << got->dump();
    } else {
      ASSERT_TRUE(got.has_value());
      // The comparison is by numeric value, so an integer 1 and a real 1.0 count as equal here.
      EXPECT_EQ(*got, Json::parse(row.expected)) << got->dump();
    }
  }
  // Depth 150 must pass and 300, in the table above, must not, so the nesting limit lies between
  // the two.
  auto nested = parse_relaxed_literal(repeat("[", 150) + repeat("]", 150));
  EXPECT_TRUE(nested.has_value());
}

TEST(JsonDecoding, PrefixIgnoresTheRestAndWholeDoesNot) {
  EXPECT_EQ(decode_json_prefix("{\"a\": 1} trailing prose"), Json::parse(R"({"a": 1})"));
  EXPECT_EQ(decode_json_prefix("  [1]x"), Json::parse("[1]"));
  // A prefix read stops where the number ends, so a rating such as "8/10" yields 8. Leading blanks
  // are skipped, but a leading letter is a refusal.
  EXPECT_EQ(decode_json_prefix("8/10"), Json(8));
  EXPECT_FALSE(decode_json_prefix("x{\"a\": 1}"));
  EXPECT_FALSE(decode_json("{\"a\": 1} trailing"));
  EXPECT_EQ(decode_json(" {\"a\": [1, 2]}\n"), Json::parse(R"({"a": [1, 2]})"));
  // Hostile nesting is refused instead of exhausting the stack later.
  EXPECT_FALSE(decode_json_prefix(repeat("[", 5000)));
  // Every bracket is closed here, so the depth alone is the reason for refusing.
  EXPECT_FALSE(decode_json(repeat("[", 2000) + repeat("]", 2000)));
}

// No expected keys are passed, so salvaging single members plays no part and each row must decode
// as a whole. The repair row mixes true with None and is neither strict JSON nor a Python literal.
// A map encoded as a string is unwrapped, even twice over. A value that is not a map, such as the
// array, gives null.
TEST(DecodeAiMapping, EveryDecodingPath) {
  const std::vector<DecodeRow> rows = {
      {"plain_json", R"({"mode": "学习", "score": 8})", R"({"mode": "学习", "score": 8})"},
      {"fenced_json_with_trailing_comma", "```json\n{\"mode\": \"学习\", \"score\": 8,}\n```",
       R"({"mode": "学习", "score": 8})"},
      {"fence_label_any_case", "```JSON\n{\"a\": 1}\n```", R"({"a": 1})"},
      {"fence_python_label", "```python\n{'a': None}\n```", R"({"a": null})"},
      {"bom_and_blanks", "\xEF\xBB\xBF\xEF\xBB\xBF  {\"a\": 1}  ", R"({"a": 1})"},
      {"prose_then_single_quoted", "好的，我的判断如下：{'mode': '学习', 'coin': True, 'favorite': False}",
       R"({"mode": "学习", "coin": true, "favorite": false})"},
      {"json_then_prose", "{\"score\": 6} 以上就是我的判断。", R"({"score": 6})"},
      {"map_as_json_string", R"("{\"mode\": \"学习\", \"score\": 7}")", R"({"mode": "学习", "score": 7})"},
      {"map_as_doubly_encoded_string", R"("\"{\\\"a\\\": 1}\"")", R"({"a": 1})"},
      {"outer_braces_missing", "\"mode\": \"学习\",\n\"score\": 7.5", R"({"mode": "学习", "score": 7.5})"},
      {"outer_braces_missing_trailing_comma", "\"mode\": \"学习\",\n\"score\": 7.5,\n",
       R"({"mode": "学习", "score": 7.5})"},
      {"repair_lowercase_and_python_constants", R"({"a": true, "b": None, "c": [1, 2, ], })",
       R"({"a": true, "b": null, "c": [1, 2]})"},
      {"array_is_not_a_map", "[1, 2]", "null"},
      {"prose_only", "这个视频很好看", "null"},
      {"empty", "   ", "null"},
      {"fence_only", "```", "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_ai_mapping(row.input), Json::parse(row.expected)) << decode_ai_mapping(row.input).dump();
  }
}

// With expected keys, each key is looked up on its own in a text that does not decode as a whole.
// The match may start inside a longer key, so "visual_score: 3" supplies "score". "8/10" stays a
// text at this level and is turned into a number later. Brackets inside quotes do not close a
// list, and a list that never closes gives no value, though a key after its start is still found.
TEST(DecodeAiMapping, SalvagesExpectedMembersOfBrokenReplies) {
  const std::vector<DecodeRow> rows = {
      {"cut_off_reply", "{\"score\": 8/10, \"thought\": \"讲得很清楚，但是",
       R"({"thought": "讲得很清楚，但是", "score": "8/10"})"},
      {"key_matched_inside_longer_key", "{visual_score: 3, broken", R"({"score": 3})"},
      {"keys_in_any_case_and_quotes", "{'MODE' : 'deep' , \"Score\":7, oops", R"({"mode": "deep", "score": 7})"},
      {"bare_words", "{coin: yes, favorite: No, remember_up: none, learning_topic: Rust 入门\n oops",
       R"({"remember_up": null, "coin": true, "favorite": false, "learning_topic": "Rust 入门"})"},
      {"single_quoted_with_escape", R"({thought: 'it\'s fine', x: [)", R"({"thought": "it's fine"})"},
      {"undecodable_quoted_keeps_inner_text", R"({"thought": "bad \q escape", [)", R"({"thought": "bad \\q escape"})"},
      {"list_and_map_values", R"({replies: ["a]b", 'c'], engagement_signal: {"reason": "x}y", 'n': {}}, score: ?)",
       // "reason" is an expected key too: its first occurrence is the nested one.
       R"({"reason": "x}y", "score": "?", "replies": ["a]b", "c"], "engagement_signal": {"reason": "x}y", "n": {}}})"},
      {"unclosed_bracket_has_no_value", "{replies: [1, 2, score: 5", R"({"score": 5})"},
      {"empty_piece_has_no_value", "{score: , mode: x", R"({"mode": "x"})"},
      {"nothing_to_salvage", "{完全不是结构化的内容", "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_ai_mapping(row.input, kDecisionKeys), Json::parse(row.expected))
        << decode_ai_mapping(row.input, kDecisionKeys).dump();
  }
  // Without expected keys a broken reply decodes to nothing.
  EXPECT_TRUE(decode_ai_mapping("{\"score\": 8/10", {}).is_null());
  // Callers name their own keys.
  EXPECT_EQ(decode_ai_mapping("{category: \"编程\", confidence: 0.9", {"category", "confidence"}),
            Json::parse(R"({"category": "编程", "confidence": 0.9})"));
}

// Each row checks one field of the decision. When the score is missing, has no digits or is out of
// range, it takes the local estimate, which is 4.7 for empty inputs. Of several aliases the first
// in the fixed order wins, even if its value is "no". Scores are rounded to one decimal by their
// exact binary value: 7.25 is a true tie and goes to the even 7.2, 7.35 is stored slightly below
// the tie and gives 7.3, 6.65 slightly above and gives 6.7.
TEST(ParseVideoDecision, NormalisesEveryField) {
  struct Row {
    const char* name;
    std::string raw;
    const char* field;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"score_above_range_takes_local", R"({"score": 12})", "score", "4.7"},
      {"score_below_range_takes_local", R"({"score": -3})", "score", "4.7"},
      {"score_salvaged_as_text", "{\"score\": 8/10, \"thought\": \"不错", "score", "8.0"},
      {"score_text_with_number", R"({"score": "大约7.5分"})", "score", "7.5"},
      {"score_fullwidth_digits", R"({"score": "８"})", "score", "8.0"},
      {"score_exact_tie_to_even", R"({"score": 7.25})", "score", "7.2"},
      {"score_below_tie", R"({"score": 7.35})", "score", "7.3"},
      {"score_above_tie", R"({"score": 6.65})", "score", "6.7"},
      {"score_exponent_belongs_to_the_number", R"({"score": 1e-05})", "score", "0.0"},
      {"score_exponent_in_text", R"({"score": "7.5e0分"})", "score", "7.5"},
      {"score_without_digits_takes_local", R"({"score": "很高"})", "score", "4.7"},
      {"score_missing_takes_local", R"({"mode": "x"})", "score", "4.7"},
      {"score_true_takes_local", R"({"score": true})", "score", "4.7"},
      {"favorite_alias", R"({"favorite": 1})", "fav_intention", "true"},
      {"first_alias_present_wins", R"({"fav_intention": "no", "favorite": true})", "fav_intention", "false"},
      {"coin_no_in_chinese", R"({"coin": "否"})", "coin_intention", "false"},
      {"coin_intent_yes", R"({"coin_intent": " YES "})", "coin_intention", "true"},
      {"coin_need", R"({"coin": "需要"})", "coin_intention", "true"},
      {"remember_alias_number", R"({"follow_up": 0.0})", "remember_up", "false"},
      {"remember_alias_null", R"({"remember": null})", "remember_up", "false"},
      {"mode_missing", R"({"score": 5})", "mode", R"("普通")"},
      {"mode_empty", R"({"mode": ""})", "mode", R"("普通")"},
      {"mode_number_text", R"({"mode": 8.0})", "mode", R"("8.0")"},
      {"mode_cut_to_20", R"({"mode": "一二三四五六七八九十一二三四五六七八九十超出"})", "mode",
       R"("一二三四五六七八九十一二三四五六七八九十")"},
      {"thought_from_reason", R"({"reason": "因为有趣"})", "thought", R"("因为有趣")"},
      {"thought_default", R"({"score": 5})", "thought", R"("AI已完成内容判断")"},
      {"thought_list_text", R"({"thought": ["a", 1]})", "thought", R"("['a', 1]")"},
      {"topic_trimmed_and_cut", R"({"learning_topic": "  一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十多  "})",
       "learning_topic", R"("一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十")"},
      {"topic_null", R"({"learning_topic": null})", "learning_topic", R"("")"},
      {"topic_false", R"({"learning_topic": false})", "learning_topic", R"("")"},
      {"replies_list_kept", R"({"replies": [{"text": "hi"}]})", "replies", R"([{"text": "hi"}])"},
      {"replies_not_list", R"({"replies": "hi"})", "replies", "[]"},
      {"engagement_normalised", R"({"engagement_signal": {"asks_for_support": "是", "suggested_action": " LIKE ", "extra": 1}})",
       "engagement_signal",
       R"({"asks_for_support": true, "keyword_campaign": false, "suggested_action": "like", "reason": ""})"},
      {"engagement_unknown_action", R"({"engagement_signal": {"suggested_action": "dance", "reason": 5}})",
       "engagement_signal",
       R"({"asks_for_support": false, "keyword_campaign": false, "suggested_action": "none", "reason": "5"})"},
      {"engagement_not_a_map", R"({"engagement_signal": [1]})", "engagement_signal",
       R"({"asks_for_support": false, "keyword_campaign": false, "suggested_action": "none", "reason": ""})"},
      {"extra_keys_kept", R"({"extra": {"k": 1}})", "extra", R"({"k": 1})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The flag stays false even where the score comes from the local estimate. It tells that the
    // whole reply was replaced, not a single field.
    auto [decision, local] = parse_video_decision(row.raw, {});
    EXPECT_FALSE(local);
    ASSERT_TRUE(decision.contains(row.field));
    // Compared as text, so that 8 and 8.0 differ; a comparison of values would take them as equal.
    EXPECT_EQ(decision[row.field].dump(), Json::parse(row.expected).dump());
  }
  // The raw piece stops inside the quoted reason, the 300 characters fill it, and the last piece
  // closes the quote and both maps. The reason must come back cut to 240.
  auto [long_reason, unused] =
      parse_video_decision(R"({"engagement_signal": {"reason": ")" + repeat("长", 300) + "\"}}", {});
  EXPECT_EQ(utils::cp_len(long_reason["engagement_signal"]["reason"].get<std::string>()), 240u);
}

TEST(ParseVideoDecision, UndecodableReplyFallsBackLocally) {
  const std::string subtitles = repeat("字", 600);
  const LocalEstimateInputs inputs{"Rust 教程", subtitles, "", "", 5.0};
  // None of these yields a map: nothing at all, blanks, prose, and valid JSON of the wrong kind.
  // Each must give exactly the decision the fallback makes from the same title and subtitles.
  for (const char* raw : {"", "   ", "我觉得这个视频不错", "[1, 2]"}) {
    SCOPED_TRACE(raw);
    auto [decision, local] = parse_video_decision(raw, inputs);
    EXPECT_TRUE(local);
    EXPECT_EQ(decision, local_fallback_decision("Rust 教程", subtitles));
  }
  // A decodable reply without a score takes the local estimate's score.
  auto [decision, local] = parse_video_decision(R"({"mode": "学习"})", inputs);
  EXPECT_FALSE(local);
  // The 600 characters of subtitles and the title lift the estimate from the 4.7 of empty inputs
  // to 6.7, which shows that the inputs reach it.
  EXPECT_EQ(decision["score"].dump(), "6.7");
}

// Turns the state into a word, so that a failed comparison is readable in the output.
const char* state_name(AnswerState s) {
  return s == AnswerState::kUsable ? "usable" : s == AnswerState::kRepaired ? "repaired" : "unusable";
}

// A score is usable when the value is a number or a text that holds nothing but one; blanks around
// it and full-width digits are accepted. It is repaired when the number had to be taken out of
// other text, so "8/10" gives 8. Values outside 0 to 10 are refused, not clamped: 10.01 does not
// become 10. The exponent belongs to the number, so "1e+308/10" is not read as 1. A boolean is not
// a score either.
TEST(ModelScore, OnlyAFiniteNumberWithinZeroToTenIsAScore) {
  struct Row {
    const char* value;  // as JSON
    AnswerState state;
    double score;
  };
  const Row rows[] = {
      {"8", AnswerState::kUsable, 8},
      {"0", AnswerState::kUsable, 0},
      {"10", AnswerState::kUsable, 10},
      {R"(" 7.5 ")", AnswerState::kUsable, 7.5},
      {R"("８")", AnswerState::kUsable, 8},
      {R"("8/10")", AnswerState::kRepaired, 8},
      {R"("大约7.5分")", AnswerState::kRepaired, 7.5},
      {"1e308", AnswerState::kUnusable, 0},
      {R"("1e308")", AnswerState::kUnusable, 0},
      {R"("1e+308/10")", AnswerState::kUnusable, 0},
      {"-5", AnswerState::kUnusable, 0},
      {R"("-5")", AnswerState::kUnusable, 0},
      {"11", AnswerState::kUnusable, 0},
      {"10.01", AnswerState::kUnusable, 0},
      {R"("NaN")", AnswerState::kUnusable, 0},
      {R"("inf")", AnswerState::kUnusable, 0},
      {R"("很高")", AnswerState::kUnusable, 0},
      {"true", AnswerState::kUnusable, 0},
      {"null", AnswerState::kUnusable, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const ModelAnswer<double> score = read_model_score(Json::parse(row.value));
    EXPECT_STREQ(state_name(score.state), state_name(row.state)) << score.note;
    if (score.readable()) EXPECT_DOUBLE_EQ(score.value, row.score);
    // A note is present exactly when something was repaired or refused.
    EXPECT_EQ(score.note.empty(), row.state == AnswerState::kUsable);
  }
  // The note shows a value as Python writes it, control characters escaped in hexadecimal.
  EXPECT_EQ(read_model_score(Json::array({"99\x01\x1f\x7f"})).note, R"(评分 ['99\x01\x1f\x7f'] 不在 0-10 之内)");
}

// Stricter than the plain parse: a decision without a score of its own is unusable, though its
// value still carries the estimate of 4.7. A member the reply broke off in is dropped. That holds
// for a closing "score": 8 as well, since more digits might have followed, so this row ends
// without a score.
TEST(ReadVideoDecision, SaysWhatWasRepairedAndNeverKeepsACutMember) {
  const std::string cut = "这个视频把关键的概念讲得非常";
  struct Row {
    const char* name;
    std::string raw;
    AnswerState state;
    const char* score;    // as the decision holds it
    const char* note;     // a piece of the note
  };
  const Row rows[] = {
      {"whole map", R"({"score": 8, "thought": "好", "coin": true})", AnswerState::kUsable, "8.0", ""},
      {"prose, fence and single quotes", "好的\n```python\n{'score': 7, 'coin': True,}\n```", AnswerState::kUsable,
       "7.0", ""},
      {"cut off in the thought", R"({"score": 9.5, "coin_intention": true, "fav_intention": true, "thought": ")" + cut,
       AnswerState::kRepaired, "9.5", "未写完的 thought"},
      {"members without a map", "score: 8\nthought: 讲得清楚", AnswerState::kRepaired, "8.0", "逐项读取"},
      {"score taken out of text", R"({"score": "8/10", "thought": "好"})", AnswerState::kRepaired, "8.0", "8/10"},
      {"cut off in the score", R"({"thought": "好", "score": 8)", AnswerState::kUnusable, "4.7", "没有评分"},
      {"score far too high", R"({"score": 1e308, "coin": true})", AnswerState::kUnusable, "4.7", "1e+308"},
      {"negative score", R"({"score": -5})", AnswerState::kUnusable, "4.7", "-5"},
      {"score NaN", R"({"score": NaN, "thought": "好"})", AnswerState::kUnusable, "4.7", "NaN"},
      {"score eleven", R"({"score": 11})", AnswerState::kUnusable, "4.7", "11"},
      {"prose", "我觉得这个视频不错", AnswerState::kUnusable, "4.7", kNoDecisionInAnswer.data()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ModelAnswer<VideoDecision> answer = read_video_decision(row.raw, {});
    EXPECT_STREQ(state_name(answer.state), state_name(row.state)) << answer.note;
    EXPECT_NE(answer.note.find(row.note), std::string::npos) << answer.note;
    EXPECT_EQ(answer.value["score"].dump(), row.score);
    // Checked for every row: the unfinished sentence may appear nowhere in the decision, under
    // whatever member.
    EXPECT_EQ(answer.value.dump().find(cut), std::string::npos) << answer.value.dump();
  }
  // The cut member gives way to its default; the whole ones stay.
  const ModelAnswer<VideoDecision> cut_off =
      read_video_decision(R"({"score": 9.5, "coin_intention": true, "thought": ")" + cut, {});
  EXPECT_EQ(cut_off.value["thought"], "AI已完成内容判断");
  EXPECT_EQ(cut_off.value["coin_intention"], true);
  // The Part's own reading keeps its salvage.
  EXPECT_EQ(parse_video_decision(R"({"score": 9.5, "thought": ")" + cut, {}).first["thought"], cut);
}

// The action is trimmed and lower-cased, then it must equal a known word as a whole: "follow and
// like" is refused. An object without an action counts as "none" and is usable. A cut-off object
// is refused even though its action could be read.
TEST(ReadFollowDecision, OnlyAWholeObjectWithAKnownActionDecides) {
  struct Row {
    const char* name;
    const char* answer;
    AnswerState state;
    const char* action;
  };
  const Row rows[] = {
      {"follow", R"({"action": "follow", "reason": "长期认真讨论技术问题"})", AnswerState::kUsable, "follow"},
      {"prose around, any case", R"(好的 {"action": " UnFollow ", "reason": "x"} 以上)", AnswerState::kUsable, "unfollow"},
      {"no action is none", R"({"reason": "普通问候"})", AnswerState::kUsable, "none"},
      {"cut off", R"({"action": "follow", "reason": "这个用户一直在认真)", AnswerState::kUnusable, ""},
      {"prose only", "可以关注一下", AnswerState::kUnusable, ""},
      {"no JSON between the braces", R"({"action": follow})", AnswerState::kUnusable, ""},
      {"unknown action", R"({"action": "follow and like"})", AnswerState::kUnusable, ""},
      {"action not a text", R"({"action": true})", AnswerState::kUnusable, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ModelAnswer<FollowDecision> d = read_follow_decision(row.answer);
    EXPECT_STREQ(state_name(d.state), state_name(row.state)) << d.note;
    // The action is compared only for a usable answer.
    if (d.usable()) EXPECT_EQ(d.value.action, row.action);
    EXPECT_EQ(d.note.empty(), d.usable());
  }
}

// A plain title with nothing else gives 4.7. The visual score moves that within limits: 6.0 gives
// 4.9, while 0.0 and minus infinity both stop at 4.2, and a missing value or NaN changes nothing.
// A topic needs both enough subtitles and a high enough score: 150 characters with a learning
// title give 6.2 and a topic, 149 after trimming give 5.3 and none. 100 characters get none even
// at 6.3, and 200 get none at 5.6. The richest row is held at 7.5.
TEST(LocalFallbackDecision, EstimatesConservativelyAndNeverInteracts) {
  struct Row {
    const char* name;
    std::string title;
    std::string subtitles;
    std::string comments;
    std::string danmaku;
    std::optional<double> visual;
    const char* score;
    const char* topic;
  };
  const std::vector<Row> rows = {
      {"rich_tutorial_clamped", "【Python】零基础入门教程 | 第一课", repeat("字", 1300), repeat("评", 600),
       repeat("弹", 100), 9.0, "7.5", "Python 零基础"},
      {"nothing_at_all", "日常", "", "", "", 5.0, "4.7", ""},
      {"learnable_at_threshold", "原理分析", repeat("字", 150), "", "", 5.0, "6.2", "原理分析"},
      {"subtitles_counted_trimmed", "原理分析", "  " + repeat("字", 149) + "  ", "", "", 5.0, "5.3", ""},
      {"score_high_but_few_subtitles", "教程", repeat("字", 100), repeat("评", 600), repeat("弹", 80), 9.0, "6.3", ""},
      {"entertainment_any_case", "搞笑集锦 REACTION", "", "", "", 5.0, "4.1", ""},
      {"both_term_kinds", "鬼畜 教程", repeat("字", 200), "", "", 5.0, "5.6", ""},
      {"term_beyond_800_chars_ignored", "日常", repeat("啊", 900) + "教程", "", "", 5.0, "6.1", "日常"},
      {"visual_low_limited", "日常", "", "", "", 0.0, "4.2", ""},
      {"visual_slightly_high", "日常", "", "", "", 6.0, "4.9", ""},
      {"visual_not_a_number", "日常", "", "", "", std::nullopt, "4.7", ""},
      {"visual_nan", "日常", "", "", "", std::nan(""), "4.7", ""},
      {"visual_infinite", "日常", "", "", "", -INFINITY, "4.2", ""},
      {"title_only_brackets", "【】《》||##[]<>", repeat("教程", 80), "", "", 5.0, "6.2", "视频知识"},
      {"title_trimmed_of_dashes", "- __教程：入门篇__ -", repeat("字", 200), "", "", 5.0, "6.2", "教程：入门篇"},
  };
  // The topic comes from the title, freed of brackets and outer dashes. If nothing is left of it,
  // a general name takes its place.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json d = local_fallback_decision(row.title, row.subtitles, row.comments, row.danmaku, row.visual);
    EXPECT_EQ(d["score"].dump(), row.score);
    EXPECT_EQ(d["learning_topic"], row.topic);
    EXPECT_EQ(d["mode"], "本地兜底");
    for (const char* intent : {"remember_up", "coin_intention", "fav_intention"}) EXPECT_EQ(d[intent], false);
    EXPECT_EQ(d["replies"], Json::array());
    EXPECT_EQ(d["engagement_signal"], Json::parse(R"({"asks_for_support": false, "keyword_campaign": false,
                                                      "suggested_action": "none", "reason": "local fallback"})"));
  }
  const Json d = local_fallback_decision("t", repeat("字", 1300));
  // The thought states the subtitle length in characters, here 1300, not in bytes.
  EXPECT_EQ(d["thought"], "AI结构化结果不可用；按字幕(1300字)和讨论信息保守评估");
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // The members must come in this order, so the JSON type has to keep insertion order; a sorted
  // map would put "coin_intention" first.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "thought", "score", "remember_up", "coin_intention",
                                            "fav_intention", "learning_topic", "replies", "engagement_signal"}));
}

// The fields are tried in turn, content first and the reasoning fields after it, and a blank or
// null one counts as missing. Content given as parts is joined from plain strings and from the
// "text" or "content" of maps; the number 5 and the map with only "x" are skipped. Later choices
// are not consulted, even when the first is empty. A reply of the wrong shape gives an empty text
// and does not throw.
TEST(ResponseText, FirstUsableMessageField) {
  struct Row {
    const char* name;
    const char* reply;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"content_trimmed", R"({"choices": [{"message": {"content": "  hi \n"}}]})", "hi"},
      {"blank_content_then_reasoning", R"({"choices": [{"message": {"content": " ", "reasoning_content": "r"}}]})", "r"},
      {"null_content_then_reasoning", R"({"choices": [{"message": {"content": null, "reasoning": "think"}}]})",
       "think"},
      {"content_parts", R"({"choices": [{"message": {"content": [{"type": "text", "text": "a"}, "b", {"content": "c"}, 5, {"x": 1}]}}]})",
       "abc"},
      {"empty_parts_then_reasoning", R"({"choices": [{"message": {"content": [{"text": " "}], "reasoning": "z"}}]})",
       "z"},
      {"only_the_first_choice", R"({"choices": [{"message": {}}, {"message": {"content": "second"}}]})", ""},
      {"no_choices", R"({"id": 1})", ""},
      {"empty_choices", R"({"choices": []})", ""},
      {"message_not_a_map", R"({"choices": [{"message": "text"}]})", ""},
      {"not_a_map", "[1]", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(response_text(Json::parse(row.reply)), row.expected);
  }
}

}  // namespace
}  // namespace mirawen::brain
