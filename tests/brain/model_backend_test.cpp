/*
 * Drives the agent's model calls against scripted fake model servers and checks what was sent, how
 * long the agent waited and what it logged. An attempt tries two backends, a raw one and a client
 * one, and waits separate the attempts; after that a call may move to a fallback model or a
 * fallback provider. Failure counts, the degraded window and the backend that answered last live
 * in the agent and carry over between calls, so the order of calls within a test matters. Time
 * passes only on the fixture's clock, and the log of the latest call is read from output.
 */
#include "brain/agent_brain.hpp"

#include "api/subtitles.hpp"

#include "utils/net_failure.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/brain_fixture.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace mirawen::brain {
namespace {

using test::BrainTest;
using test::FakeModel;
using test::ModelFailure;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moves on by one byte after each match, so overlapping matches count as well: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Needs a completion with at least one choice: operator[] on a const Json does not check for a
// missing key.
std::string content_of(const Json& completion) { return completion["choices"][0]["message"]["content"].get<std::string>(); }

// Without a model name the key is left out, and the agent uses its configured model.
Json ask(const std::string& text, const std::string& model = "") {
  Json kwargs{{"messages", Json::array({{{"role", "user"}, {"content", text}}})}};
  if (!model.empty()) kwargs["model"] = model;
  return kwargs;
}

class ModelBackendTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    agent = make_agent();
  }
  // The call's error text ("" when it answered).
  std::string fails(Json kwargs) {
    // An exception with an empty message would look like an answer here. The log in output can be
    // read after a failed call too.
    try {
      run(agent->_call_ai_with_retry(std::move(kwargs)));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // One entry per request in the order of arrival, so an attempt that fails on both backends shows
  // its model twice.
  std::vector<std::string> models_sent(const FakeModel& fake) const {
    std::vector<std::string> out;
    for (const auto& r : fake.model_requests()) out.push_back(r.model());
    return out;
  }
  std::unique_ptr<AgentBrain> agent;
};

TEST_F(ModelBackendTest, ScriptedFailuresSendTheRightRequestsAndWaits) {
  struct Row {
    const char* name;
    ModelFailure failure;
    int failing_requests;
    std::size_t requests;
    std::vector<double> waits;
    const char* log_part;
  };
  // Default settings: three attempts of two backends on the primary model; waits of 3 s and 6 s.
  const Row rows[] = {
      {"server error, every attempt", ModelFailure::kServerError500, 6, 6, {3, 6}, "⏳ AI调用异常HTTP 500: "},
      {"rate limit", ModelFailure::kRateLimit429, 6, 6, {3, 6}, "⏳ AI服务器繁忙HTTP 429: "},
      {"answer that is not JSON, then success", ModelFailure::kNotJson, 2, 3, {3}, "⏳ AI调用异常AI返回了无法解析的内容"},
      {"model gone: no more attempts", ModelFailure::kModelNotFound, 2, 2, {}, "[SKIP] 模型不可用("},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The count of consecutive errors belongs to the agent. A new one keeps the failures of one
    // row from degrading the next.
    agent = make_agent();
    model.clear_requests();
    auto waits_before = clock->sleeps().size();
    model.fail(row.failure, FakeModel::kChat, row.failing_requests);
    std::string error = fails(ask("你好"));
    // More requests than scripted failures means that the last one was answered, so the error must
    // be empty: true for 3 against 2, false for 6 against 6.
    EXPECT_EQ(error.empty(), row.requests > static_cast<std::size_t>(row.failing_requests));
    EXPECT_EQ(model.model_requests().size(), row.requests);
    auto sleeps = clock->sleeps();
    // The clock keeps every sleep since the test began; only those added by this row are compared.
    EXPECT_EQ(std::vector<double>(sleeps.begin() + static_cast<std::ptrdiff_t>(waits_before), sleeps.end()), row.waits);
    EXPECT_NE(output.find(row.log_part), std::string::npos) << output;
  }
}

TEST_F(ModelBackendTest, ARefusedConnectionEndsTheAttemptsAtOnce) {
  edit_config([](Json& cfg) { cfg["api"]["unified_base_url"] = FakeModel::closed_port_url(); });
  EXPECT_NE(fails(ask("你好")), "");
  EXPECT_EQ(count_of(output, "[SKIP] AI网关当前不可用，立即使用本地内容评分"), 1u);
  // Waiting would not help against a closed port, so no pause is made, but the call still counts
  // as one consecutive error.
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_EQ(agent->_ai_errors_consecutive, 1);
}

TEST_F(ModelBackendTest, FiveFailedCallsOpenTheDegradedWindow) {
  // One attempt per call makes the sums simple: five calls over two backends give the 10 requests
  // below.
  edit_config([](Json& cfg) { cfg["api"]["max_retries"] = 1; });
  model.fail_model(kBrainModel, ModelFailure::kServerError500);
  for (int i = 0; i < 5; ++i) EXPECT_NE(fails(ask("你好")), "");
  EXPECT_EQ(model.model_requests().size(), 10u);

  // The refusal names the failure that led to it, so that the user reads its cause.
  const std::string last = "（最近一次失败：HTTP 500: ";
  // The sixth call is the one that opens the window, and it is itself refused without a request.
  // The seventh finds the window open and gets different words, which is why the two messages are
  // checked apart.
  EXPECT_TRUE(fails(ask("你好")).starts_with("AI连续失败，已进入非阻塞降级期" + last)) << output;
  EXPECT_NE(output.find("[WARN] AI服务器连续失败，进入60秒非阻塞降级期"), std::string::npos);
  const std::string refused = fails(ask("你好"));
  EXPECT_TRUE(refused.starts_with("AI处于降级模式，跳过调用" + last)) << refused;
  // The wrapped refusal must still yield the status of the original failure, so that the user is
  // told about the service and not about the key.
  EXPECT_EQ(utils::model_failure_words(refused),
            "AI 服务暂时不可用（HTTP 500，服务方出了故障），与 API Key 无关，请稍后再试");
  EXPECT_TRUE(agent->_is_ai_degraded());
  EXPECT_EQ(model.model_requests().size(), 10u);

  model.clear_model_failures();
  // One second past the 60 s window. The next call is sent again, and its success sets the error
  // count back to zero.
  clock->advance(61);
  EXPECT_EQ(content_of(run(agent->_call_ai_with_retry(ask("你好")))), "OK");
  EXPECT_NE(output.find("🔺 AI降级模式已解除，恢复AI调用"), std::string::npos);
  EXPECT_EQ(agent->_ai_errors_consecutive, 0);
}

TEST_F(ModelBackendTest, ExhaustedBalancePrintsTheFatalLineOnceAndTriesNothingMore) {
  // Both a fallback model and a fallback provider are set up, so the two requests to the primary
  // model below show that an empty balance tries neither.
  edit_config([](Json& cfg) {
    cfg["fallback_models"]["chat"] = "backup-model";
    cfg["fallback_provider"] = {{"enabled", true}, {"api_key", "sk-fb"}, {"base_url", "http://127.0.0.1:9/v1"}, {"name", "备用"}};
  });
  model.fail(ModelFailure::kQuota402, FakeModel::kChat, 2);
  EXPECT_EQ(fails(ask("你好")), "AI账户余额或配额不足（HTTP 402）");
  // Kept as a copy, because the next call replaces output.
  std::string first = output;
  EXPECT_EQ(models_sent(model), (std::vector<std::string>{kBrainModel, kBrainModel}));
  EXPECT_EQ(count_of(first, "[FATAL_AI_FAILURE]"), 1u);
  EXPECT_NE(first.find("[WARN] " + std::string(kFatalAIFailureLine)), std::string::npos) << first;
  // The window is 300 s here, against 60 s after repeated server errors.
  EXPECT_DOUBLE_EQ(agent->_ai_degraded_until, clock->epoch_seconds() + 300);

  // One second before the window ends the call must still be refused, without a second fatal line.
  clock->advance(299);
  EXPECT_EQ(fails(ask("你好")), "AI处于降级模式，跳过调用（最近一次失败：AI账户余额或配额不足（HTTP 402））");
  EXPECT_EQ(count_of(output, "FATAL_AI_FAILURE"), 0u);
  EXPECT_EQ(count_of(output, "🔻 AI处于降级模式"), 0u);  // the fatal line already said so
  EXPECT_EQ(model.model_requests().size(), 2u);
}

TEST_F(ModelBackendTest, AGoneModelMovesToTheFallbackModelThenOneLastPrimaryTry) {
  edit_config([](Json& cfg) { cfg["fallback_models"]["chat"] = "backup-model"; });
  // The two scripts are used up in turn: two answers for the missing model, then four server
  // errors. The primary takes the first two and the fallback model the other four, in two attempts
  // over two backends, so the seventh request, back on the primary, is answered.
  model.fail(ModelFailure::kModelNotFound, FakeModel::kChat, 2);
  model.fail(ModelFailure::kServerError500, FakeModel::kChat, 4);
  Json answer = run(agent->_call_ai_with_retry(ask("你好")));
  EXPECT_EQ(content_of(answer), "OK");
  EXPECT_EQ(models_sent(model), (std::vector<std::string>{kBrainModel, kBrainModel, "backup-model", "backup-model",
                                                          "backup-model", "backup-model", kBrainModel}));
  EXPECT_EQ(clock->sleeps(), std::vector<double>{3});  // the fallback model has two attempts
  EXPECT_NE(output.find("[REFRESH] 模型降级: brain-model → backup-model"), std::string::npos);
  EXPECT_NE(output.find("[REFRESH] 备用模型backup-model重试耗尽，回退到默认模型: brain-model"), std::string::npos);
  EXPECT_NE(output.find("[OK] 回退到默认模型brain-model成功"), std::string::npos);
}

TEST_F(ModelBackendTest, FallbackProviderTakesOverUntilTheRecheck) {
  // A second server plays the provider, so its requests are counted apart from those of the
  // primary.
  FakeModel backup;
  edit_config([&](Json& cfg) {
    cfg["api"]["max_retries"] = 1;
    cfg["fallback_provider"] = {{"enabled", true},
                                {"api_key", "sk-fb"},
                                {"base_url", backup.api_base()},
                                {"name", "备用API"},
                                {"models", {{"chat", "fb-chat"}}}};
  });
  // Fails for as long as it is set, unlike a scripted number of failures, until
  // clear_model_failures is called.
  model.fail_model(kBrainModel, ModelFailure::kServerError500);
  backup.set_default_reply("备用回答");

  // The primary fails its attempt; the same call moves on to the fallback provider.
  Json first = ask("你好");
  first["temperature"] = 0.2;
  EXPECT_EQ(content_of(run(agent->_call_ai_with_retry(first))), "备用回答");
  EXPECT_NE(output.find("[REFRESH] 主API不可用，切换到备用提供商: 备用API"), std::string::npos);
  ASSERT_EQ(backup.model_requests().size(), 1u);
  EXPECT_EQ(backup.model_requests()[0].authorization, "Bearer sk-fb");
  EXPECT_EQ(backup.model_requests()[0].model(), "fb-chat");
  EXPECT_TRUE(std::isnan(backup.model_requests()[0].temperature()));  // the raw backend only
  // One attempt over two backends on the primary before the switch.
  EXPECT_EQ(model.model_requests().size(), 2u);

  // Until the recheck 300 s later only the fallback provider is asked.
  clock->advance(299);
  run(agent->_call_ai_with_retry(ask("再来")));
  EXPECT_EQ(model.model_requests().size(), 2u);
  EXPECT_EQ(backup.model_requests().size(), 2u);

  // Brings the time to 600 s after the switch, past the recheck whether it is counted from the
  // first or from the second call.
  clock->advance(301);
  model.clear_model_failures();
  EXPECT_EQ(content_of(run(agent->_call_ai_with_retry(ask("恢复了吗")))), "OK");
  EXPECT_NE(output.find("🔍 尝试恢复主API提供商..."), std::string::npos);
  // The primary answers the first request of this call, so its count rises by one and the provider
  // is not asked.
  EXPECT_EQ(model.model_requests().size(), 3u);
  EXPECT_EQ(backup.model_requests().size(), 2u);
}

TEST_F(ModelBackendTest, ThreeFailedCallsArmTheFallbackProviderEvenWithoutItsAddress) {
  edit_config([](Json& cfg) {
    cfg["api"]["max_retries"] = 1;
    cfg["fallback_provider"] = {{"enabled", true}, {"api_key", "sk-fb"}, {"base_url", ""}};
  });
  model.fail_model(kBrainModel, ModelFailure::kServerError500);
  // Three calls of one attempt over two backends make the 6 requests checked at the end. The
  // fourth call adds none: the switch is armed, so the primary is no longer tried, and the call
  // fails with an error of its own.
  for (int i = 0; i < 3; ++i) EXPECT_NE(fails(ask("你好")), "");
  EXPECT_NE(output.find("🔻 主API连续失败3次，将在下次调用切换到备用提供商"), std::string::npos);
  EXPECT_EQ(fails(ask("你好")), "主API不可用且无可用备用提供商");
  EXPECT_EQ(model.model_requests().size(), 6u);
}

TEST_F(ModelBackendTest, VisionUsesTheRawBackendOnlyAndEachBackendSendsItsOwnArguments) {
  // A vision call goes to the vision address with its key, over the raw backend alone.
  FakeModel vision;
  edit_config([&](Json& cfg) {
    cfg["api"]["vision_base_url"] = vision.api_base();
    cfg["api"]["vision_api_key"] = "sk-vision";
  });
  vision.fail(ModelFailure::kServerError500);
  // The model name is what marks the call as a vision call; the temperature is given only to show
  // that the raw backend drops it.
  Json look = ask("评价", kVisionModel);
  look["temperature"] = 0.3;
  EXPECT_EQ(content_of(run(agent->_call_ai_with_retry(look))), "OK");
  ASSERT_EQ(vision.model_requests().size(), 2u);  // one request per attempt
  for (const auto& r : vision.model_requests()) {
    EXPECT_EQ(r.authorization, "Bearer sk-vision");
    EXPECT_TRUE(std::isnan(r.temperature()));
  }
  EXPECT_EQ(clock->sleeps(), std::vector<double>{3});
  EXPECT_TRUE(model.model_requests().empty());

  // The raw backend answered last, so the next call tries it first: it sends only three keys; the
  // client backend after it sends everything the caller gave.
  model.fail(ModelFailure::kServerError500);
  Json kwargs = ask("你好");
  kwargs["temperature"] = 0.2;
  kwargs["max_tokens"] = 77;
  kwargs["top_p"] = 0.5;
  kwargs["request_timeout"] = 30;
  run(agent->_call_ai_with_retry(kwargs));
  auto sent = model.model_requests();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> raw_keys;
  for (const auto& [k, v] : sent[0].body.items()) raw_keys.push_back(k);
  // The order of the keys is compared too. Of the caller's extra arguments only max_tokens gets
  // through here.
  EXPECT_EQ(raw_keys, (std::vector<std::string>{"model", "messages", "max_tokens"}));
  EXPECT_EQ(sent[0].authorization, "Bearer sk-brain");
  EXPECT_EQ(sent[0].content_type, "application/json; charset=utf-8");
  const Json& client_body = sent[1].body;
  EXPECT_EQ(client_body["temperature"], 0.2);
  EXPECT_EQ(client_body["top_p"], 0.5);
  EXPECT_EQ(client_body["max_tokens"], 77);
  // An argument of the call and not of the request, so it must stay out of the body.
  EXPECT_FALSE(client_body.contains("request_timeout"));
  EXPECT_EQ(sent[1].authorization, "Bearer sk-brain");
}

TEST_F(ModelBackendTest, OverLongTextMessagesAreCutAtSixtyThousandCharacters) {
  auto message_with = [](std::size_t chars) {
    std::string text;
    // The character takes three bytes in UTF-8, so 60000 of them are 180000 bytes. A limit counted
    // in bytes would already cut the text that must pass unchanged.
    for (std::size_t i = 0; i < chars; ++i) text += "字";
    return text;
  };
  const std::string exact = message_with(60000), over = message_with(60001);
  // Content given as a list of parts is left alone, although its text is one character over the
  // limit.
  Json parts = Json::array({{{"type", "text"}, {"text", over}}});
  Json kwargs{{"messages", Json::array({{{"role", "system"}, {"content", exact}},
                                        {{"role", "user"}, {"content", over}},
                                        {{"role", "user"}, {"content", parts}}})}};
  run(agent->_call_ai_with_retry(kwargs));
  Json sent = model.model_requests().at(0).messages();
  EXPECT_EQ(sent[0]["content"], exact);
  // The notice is added after the 60000 characters that are kept, so the message sent is somewhat
  // longer than the limit.
  EXPECT_EQ(sent[1]["content"], exact + "\n\n[内容已截断，原60001字符，截留60000字符]");
  EXPECT_EQ(sent[2]["content"], parts);
  EXPECT_EQ(count_of(output, "[TRUNC] 消息过大(60001字符→60000)，已截断 #context_guard"), 1u);
}

TEST_F(ModelBackendTest, EveryRoleOfOneRunGetsItsOwnStockReply) {
  auto with_system = [](std::string system, std::string user, std::string model = "") {
    Json kwargs{{"messages", Json::array({{{"role", "system"}, {"content", std::move(system)}},
                                          {{"role", "user"}, {"content", std::move(user)}}})}};
    if (!model.empty()) kwargs["model"] = model;
    return kwargs;
  };
  struct Call {
    const char* role;
    Json kwargs;
  };
  // The wording of the messages is what leads the fake model to a role. Some prompts are the
  // program's own, so a change that stops one from matching its rule shows up here.
  const Call calls[] = {
      {"decision", with_system(agent->build_dynamic_brain_prompt("甲"), "字幕：...")},
      {"cover", with_system(std::string(api::SYSTEM_PROMPT_VISION), "评价", kVisionModel)},
      {"candidate", with_system("从候选视频中选择最符合兴趣的一条。仅输出 BV 号。", "兴趣：数学")},
      {"summary", with_system(std::string(api::SYSTEM_PROMPT_SUMMARY), "【视频信息】")},
      {"subtitle_sufficiency", ask("判断字幕是否足够。字幕内容(前2000字)：……")},
      {"interest", with_system("你是B站视频兴趣筛选器，只输出合法JSON。", "用户兴趣：数学")},
  };
  std::vector<std::string> roles;
  for (const auto& call : calls) {
    SCOPED_TRACE(call.role);
    std::string reply = content_of(run(agent->_call_ai_with_retry(call.kwargs)));
    // A role missing from the stock list would pass this loop unchecked; the comparison of
    // answered_rules with roles after the loop catches it.
    for (const auto& role : test::stock_model_roles()) {
      if (role.name == call.role) EXPECT_EQ(reply, role.reply);
    }
    roles.push_back(call.role);
  }
  // Has to come before the extra call below, which adds an entry of its own.
  EXPECT_EQ(model.answered_rules(), roles);
  // A prompt that matches no rule still gets some answer, and it is recorded under an empty rule
  // name.
  EXPECT_NE(content_of(run(agent->_call_ai_with_retry(ask("没有规则")))), "");
  EXPECT_EQ(model.answered_rules().back(), "");
}

}  // namespace
}  // namespace mirawen::brain
