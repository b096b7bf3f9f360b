/*
 * Checks the model call layer against a local fake server that plays scripted replies in order and
 * records what it receives. Plain calls are tested for settings, retries over the sdk and http
 * channels, failures that end a call early, the cool-down after a 429 and redirects; calls with
 * tools are tested for rounds, text-form calls and malformed replies. Settings reach the layer
 * through the stored configuration, so a test changes them with store_api between calls. Waits are
 * scaled down, which lets the tests measure them.
 */
#include "services/_services_ai.hpp"

#include "core/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_model.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <chrono>

namespace mirawen::services {
namespace {

using test::FakeModel;
using test::ModelFailure;
using test::run_coroutine;
using Clock = std::chrono::steady_clock;

// Stores the model settings in config.json (the call layer reads the file at every call).
void store_api(const std::string& key, const std::string& base, const std::string& model) {
  Json cfg = core::load_config();
  cfg["api"]["unified_api_key"] = key;
  cfg["api"]["unified_base_url"] = base;
  cfg["api"]["model_brain"] = model;
  // A failed ASSERT leaves just this helper; the calling test goes on with the old settings.
  ASSERT_TRUE(core::save_config(cfg));
}

// Environment first, then the servers and engine threads; each case starts without a cool-down,
// also when an earlier case of the same process left one running.
class AiCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_cooldown_for_tests();
    // The fake is a member and already built at this point, so its address can be stored.
    store_api("sk-stored", fake.api_base(), "brain-model");
  }
  double elapsed_since(Clock::time_point t0) const { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  // Waits are multiplied by this factor: the 60-second cool-down lasts 1.2 seconds.
  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.02"};
  // Differs from the stored key, so the authorization header shows which source was used.
  test::ScopedEnv key{"BILI_AI_API_KEY", "sk-env"};
  test::ScopedEnv base{"BILI_AI_BASE_URL", std::nullopt}, brain{"BILI_AI_MODEL_BRAIN", std::nullopt};
  // With a proxy set, requests meant for the local fake could go elsewhere.
  test::ScopedEnv https{"HTTPS_PROXY", std::nullopt}, http{"HTTP_PROXY", std::nullopt};
  FakeModel fake;
  Json hello = Json::array({{{"role", "user"}, {"content", "你好"}}});
  AiCallOptions quiet = [] {
    AiCallOptions o;
    o.verbose = false;
    return o;
  }();
};

AiToolOptions tool_options(ToolHandler handler, bool verbose, int rounds = 3) {
  AiToolOptions o;
  o.tool_handler = std::move(handler);
  o.verbose = verbose;
  // Limits the requests that offer tools. When they are used up, one more request without tools
  // asks for the answer, so 3 full rounds make 4 requests.
  o.max_tool_rounds = rounds;
  return o;
}

TEST_F(AiCallTest, PlainCallSendsTheLiveSettingsAndTheOptions) {
  fake.reply_text("你好！");
  AiCallOptions options = quiet;
  options.temperature = 0.2;
  options.max_tokens = 77;
  EXPECT_EQ(run_coroutine(call_ai(hello, options)), "你好！");
  auto sent = fake.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].authorization, "Bearer sk-stored");  // the stored key wins over BILI_AI_API_KEY
  EXPECT_EQ(sent[0].model(), "brain-model");
  EXPECT_EQ(sent[0].messages(), hello);
  EXPECT_DOUBLE_EQ(sent[0].temperature(), 0.2);
  EXPECT_EQ(sent[0].max_tokens(), 77);
  EXPECT_TRUE(sent[0].tools().is_null());
  EXPECT_EQ(sent[0].content_type, "application/json; charset=utf-8");

  // A change saved elsewhere takes effect at the next call; the variable fills an empty store.
  store_api("", fake.api_base() + "/", "");
  {
    test::ScopedEnv b("BILI_AI_MODEL_BRAIN", "env-brain");
    // OK is the fake's answer when nothing is scripted. The stored address ends in a slash here,
    // and the request must still arrive.
    EXPECT_EQ(run_coroutine(call_ai(hello, quiet)), "OK");
  }
  EXPECT_EQ(fake.model_requests().back().authorization, "Bearer sk-env");
  EXPECT_EQ(fake.model_requests().back().model(), "env-brain");
}

TEST_F(AiCallTest, LiveSettingsLendTheKeyOnlyToItsOwnAddress) {
  Json cfg = core::load_config();
  cfg["api"]["vision_base_url"] = "http://vision.example/v1";
  ASSERT_TRUE(core::save_config(cfg));
  Json live = _live_config();
  EXPECT_EQ(live["api_key"], "sk-stored");
  EXPECT_EQ(live["model_brain"], "brain-model");
  EXPECT_EQ(live["vision_base_url"], "http://vision.example/v1");
  EXPECT_EQ(live["vision_api_key"], "");  // the unified key is not sent to another address

  cfg["api"]["vision_base_url"] = "";
  // A masked key counts as no key. The blank vision address falls back to the unified one, and
  // with the address shared, the unified key may be lent.
  cfg["api"]["vision_api_key"] = "[已隐藏]";
  ASSERT_TRUE(core::save_config(cfg));
  live = _live_config();
  EXPECT_EQ(live["vision_api_key"], "sk-stored");
  EXPECT_EQ(live["vision_base_url"], fake.api_base());
}

TEST_F(AiCallTest, EmptyRepliesAreRetriedWithWaitsBetweenAttempts) {
  // Three attempts over two channels make six requests, so each of them needs an empty reply.
  fake.reply_empty(6);
  testing::internal::CaptureStdout();
  auto t0 = Clock::now();
  std::string text = run_coroutine(call_ai(hello));
  double took = elapsed_since(t0);
  std::string out = testing::internal::GetCapturedStdout();
  // call_ai turns a failed call into an empty string, where call_ai_raw throws; the log is what
  // names the cause.
  EXPECT_EQ(text, "");
  EXPECT_EQ(fake.model_requests().size(), 6u);
  // The waits follow the first and second attempts, 2 and 4 seconds scaled to 0.12 in total. The
  // third attempt ends the call without one.
  EXPECT_GE(took, (2 + 4) * 0.02);
  for (const char* line : {"[AI] 调用异常(AI 返回了空内容)，等待2秒后重试...", "[AI] 调用异常(AI 返回了空内容)，等待4秒后重试...",
                           "[AI] 重试 (第2次) via sdk...", "[AI] 重试 (第3次) via http...",
                           "[AI] 3 次重试均失败，放弃本次调用: AI 返回了空内容"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(AiCallTest, AFailingFirstChannelFallsToTheSecondWithinTheAttempt) {
  struct Row {
    const char* name;
    ModelFailure failure;
  };
  const Row rows[] = {{"server error", ModelFailure::kServerError500}, {"not JSON", ModelFailure::kNotJson},
                      {"slower than the time-out", ModelFailure::kSlow}};
  // The time-out leaves a loaded machine room to answer the second channel in time. The slow reply
  // is a usable one: only a call that cut it at the time-out goes on to the second channel.
  fake.set_slow_delay(std::chrono::milliseconds(3000));
  for (const auto& row : rows) {
    fake.clear_requests();
    // Scripted replies are used up in order: the failure meets the first channel and the text the
    // second, so the answer itself proves the switch.
    fake.fail(row.failure);
    fake.reply_text("second channel");
    AiCallOptions options;
    options.timeout = 1.0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_coroutine(call_ai(hello, options)), "second channel") << row.name;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake.model_requests().size(), 2u) << row.name;
    EXPECT_EQ(out.find("等待"), std::string::npos) << row.name << ": no wait between the channels\n" << out;
  }
}

TEST_F(AiCallTest, FastFailuresStopAtOnce) {
  struct Row {
    const char* name;
    std::function<void()> setup;
    const char* expected_text;
    std::size_t requests;
  };
  // These failures end the call without a second channel or a retry. A refused connection does not
  // reach the fake, hence 0 requests; its row stands last because it changes the stored address,
  // which later rows would inherit.
  const Row rows[] = {
      {"quota", [&] { fake.fail(ModelFailure::kQuota402); }, "HTTP 402 Payment Required: ", 1},
      {"rate limit", [&] { fake.fail(ModelFailure::kRateLimit429); }, "HTTP 429 Too Many Requests: ", 1},
      {"refused connection", [&] { store_api("sk-stored", FakeModel::closed_port_url(), "brain-model"); },
       "Couldn't connect to server", 0},
  };
  for (const auto& row : rows) {
    fake.clear_requests();
    row.setup();
    testing::internal::CaptureStdout();
    try {
      run_coroutine(call_ai_raw(hello));
      ADD_FAILURE() << row.name << ": no error";
    } catch (const AiCallError& e) {
      EXPECT_NE(std::string(e.what()).find(row.expected_text), std::string::npos) << row.name << ": " << e.what();
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake.model_requests().size(), row.requests) << row.name;
    EXPECT_EQ(out.find("等待"), std::string::npos) << row.name << ": no retry\n" << out;
  }
}

TEST_F(AiCallTest, ModelNotFoundEndsEachAttemptWithoutTheOtherChannel) {
  // The failure is tied to the model name and not used up by one request, so it meets each
  // attempt. A missing model skips the second channel but not the retries: 3 requests instead of
  // 6.
  fake.fail_model("brain-model", ModelFailure::kModelNotFound);
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_coroutine(call_ai(hello)), "");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fake.model_requests().size(), 3u);  // one per attempt, the sdk channel only
  EXPECT_NE(out.find("[AI] 模型不可用 via sdk，切换后端..."), std::string::npos) << out;
  EXPECT_EQ(out.find("via http，"), std::string::npos) << out;
}

TEST_F(AiCallTest, RateLimitStartsAProcessWideCoolDown) {
  // A single 429 is enough: the cool-down it starts makes the second call and the tool call return
  // an empty string without sending.
  fake.fail(ModelFailure::kRateLimit429);
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_coroutine(call_ai(hello)), "");
  EXPECT_EQ(run_coroutine(call_ai(hello)), "");
  AiToolOptions no_handler;
  Json msgs = hello;
  EXPECT_EQ(run_coroutine(call_ai_with_tools(msgs, Json::array(), no_handler)), "");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fake.model_requests().size(), 1u);  // nothing sent during the cool-down
  EXPECT_NE(out.find("[AI] 网关限流 429，启动 60 秒冷却..."), std::string::npos) << out;
  EXPECT_NE(out.find("[AI] 429 冷却中，剩余 "), std::string::npos) << out;

  // call_ai_raw itself still sends; after the (scaled) 60 s the plain call sends again.
  EXPECT_EQ(run_coroutine(call_ai_raw(hello, quiet))["choices"][0]["message"]["content"], "OK");
  // The cool-down lasts 60 × 0.02 = 1.2 seconds, which leaves a margin of 100 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(run_coroutine(call_ai(hello, quiet)), "OK");
  // The three are the 429 itself, the raw call made during the cool-down and the call after it.
  EXPECT_EQ(fake.model_requests().size(), 3u);
}

TEST_F(AiCallTest, MissingSettingsAndBadAddress) {
  store_api("", fake.api_base(), "brain-model");
  {
    // The fixture sets this variable, which would otherwise fill in for the empty stored key.
    test::ScopedEnv no_key("BILI_AI_API_KEY", std::nullopt);
    EXPECT_EQ(run_coroutine(call_ai(hello, quiet)), "");
    try {
      run_coroutine(call_ai_raw(hello, quiet));
      ADD_FAILURE();
    } catch (const AiCallError& e) {
      EXPECT_STREQ(e.what(), "API Key 未配置，请在用户数据目录的 config.json 中设置 unified_api_key");
    }
  }
  // The fixture unsets the variable for the model name, so the empty stored name has no fallback.
  store_api("sk", fake.api_base(), "");
  try {
    run_coroutine(call_ai_raw(hello, quiet));
    ADD_FAILURE();
  } catch (const AiCallError& e) {
    EXPECT_STREQ(e.what(), "未配置 model_brain，请在配置菜单中设置 AI 模型");
  }
  // An address without a scheme is no fast failure: every attempt and wait happens.
  store_api("sk", "127.0.0.1:9", "m");
  auto t0 = Clock::now();
  try {
    run_coroutine(call_ai_raw(hello, quiet));
    ADD_FAILURE();
  } catch (const AiCallError& e) {
    EXPECT_STREQ(e.what(), "API地址无效: '127.0.0.1:9'");
  }
  // The lower bound is again 2 + 4 seconds, scaled; a fast failure would return well before it.
  EXPECT_GE(elapsed_since(t0), 6 * 0.02);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AiCallTest, TheKeyIsNotSentAlongARedirect) {
  FakeModel elsewhere;
  // Status 307 asks the client to repeat the same request at the new address. Six copies cover
  // three attempts on two channels. The second server must see no request at all, so neither the
  // key nor the messages go beyond the configured address.
  fake.script(FakeModel::kChat, {307, "", "text/plain", {}, {{"Location", elsewhere.api_base() + "/chat/completions"}}}, 6);
  EXPECT_EQ(run_coroutine(call_ai(hello, quiet)), "");
  EXPECT_TRUE(elsewhere.requests().empty());
}

// ---- tool rounds --------------------------------------------------------------------------

Json tool_defs(std::initializer_list<const char*> names) {
  // The names matter: a call written as text is accepted only for a tool in this list.
  Json tools = Json::array();
  for (const char* n : names)
    tools.push_back({{"type", "function"}, {"function", {{"name", n}, {"parameters", {{"type", "object"}}}}}});
  return tools;
}

struct ToolLog {
  std::vector<std::pair<std::string, Json>> calls;
  ToolHandler handler() {
    // The lambda captures `this`, so the log must outlive the call. Captures of a coroutine lambda
    // live in the function object and not in the coroutine frame, so the options holding the
    // handler must also exist until run_coroutine returns.
    return [this](const std::string& name, const Json& args) -> awaitable<Json> {
      calls.emplace_back(name, args);
      // The three outcomes enter the tool message differently: an exception as an error text, a
      // map as JSON text and a string as it is.
      if (name == "explode") throw std::runtime_error("boom");
      if (name == "lookup") co_return Json{{"found", "结果"}};
      co_return Json("result of " + name);
    };
  }
};

TEST_F(AiCallTest, ToolRoundsThenAFinalAnswerWithoutTools) {
  ToolLog log;
  fake.reply_tool_calls({{"search", {{"q", "猫"}}}, {"explode", "not json"}});
  fake.reply_tool_calls({{"lookup", {{"id", 1}}}});
  fake.reply_tool_calls({{"search", {{"q", "狗"}}}});
  fake.reply_text("最终答案");
  Json msgs = hello;
  AiToolOptions options = tool_options(log.handler(), false);
  EXPECT_EQ(run_coroutine(call_ai_with_tools(msgs, tool_defs({"search", "explode", "lookup"}), options)), "最终答案");

  ASSERT_EQ(log.calls.size(), 4u);
  EXPECT_EQ(log.calls[0], (std::pair<std::string, Json>{"search", {{"q", "猫"}}}));
  EXPECT_EQ(log.calls[1].second, Json::object());  // undecodable arguments
  auto sent = fake.model_requests();
  ASSERT_EQ(sent.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].tools().size(), 3u) << i;
    EXPECT_EQ(sent[i].body["tool_choice"], "auto");
    EXPECT_DOUBLE_EQ(sent[i].temperature(), 0.3);
  }
  EXPECT_TRUE(sent[3].tools().is_null());  // the final request carries no tools
  EXPECT_FALSE(sent[3].body.contains("tool_choice"));

  // hello + (assistant, tool, tool) + (assistant, tool) + (assistant, tool); not the final answer.
  ASSERT_EQ(msgs.size(), 8u);
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_EQ(msgs[1]["tool_calls"][0]["function"]["name"], "search");
  EXPECT_EQ(msgs[2], (Json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "result of search"}}));
  EXPECT_EQ(msgs[3]["content"], "工具执行错误: boom");
  EXPECT_EQ(msgs[5]["content"], R"({"found":"结果"})");
  // The caller's array is extended in place, and the last request carries that same history.
  EXPECT_EQ(sent[3].messages(), msgs);
}

TEST_F(AiCallTest, ToolCallsWrittenAsText) {
  struct Row {
    const char* name;
    std::string reply;
    const char* tool;  // nullptr: the reply is the final answer
    Json args;
  };
  // A call may be keyed name or tool_name and arguments or args, with the arguments as a map or as
  // text. Prose around it, missing outer braces, a trailing comma and single quotes with True and
  // None are accepted. A name that is not among the tools makes the reply the final answer,
  // returned unchanged.
  const Row rows[] = {
      {"JSON map with arguments as text", R"({"name": "search", "arguments": "{\"q\": \"猫\"}"})", "search", {{"q", "猫"}}},
      {"prose before the map", "好的，我来查。\n{\"tool_name\": \"search\", \"args\": {\"q\": 1}} 之后", "search", {{"q", 1}}},
      {"members without braces, trailing comma", "\"name\": \"search\", \"arguments\": {\"q\": \"y\"},", "search", {{"q", "y"}}},
      {"relaxed literal", "{'name': 'search', 'arguments': {'deep': True, 'n': None}}", "search", {{"deep", true}, {"n", nullptr}}},
      {"arguments in relaxed literal text", R"({"name": "search", "arguments": "{'q': 'z'}"})", "search", {{"q", "z"}}},
      {"name not among the tools", R"({"name": "rm_rf", "arguments": {}})", nullptr, nullptr},
      {"plain prose", "猫是一种哺乳动物。", nullptr, nullptr},
  };
  for (const auto& row : rows) {
    fake.clear_requests();
    ToolLog log;
    fake.reply_text(row.reply);
    // Queued only where a tool runs and a second request follows. In the other rows the first
    // reply ends the call, and an extra one would go unused.
    if (row.tool) fake.reply_text("done");
    Json msgs = hello;
    AiToolOptions options = tool_options(log.handler(), false, 2);
    std::string answer = run_coroutine(call_ai_with_tools(msgs, tool_defs({"search", "finalize"}), options));
    if (!row.tool) {
      EXPECT_EQ(answer, row.reply) << row.name;
      EXPECT_TRUE(log.calls.empty()) << row.name;
      EXPECT_EQ(msgs.size(), 1u) << row.name;
      continue;
    }
    EXPECT_EQ(answer, "done") << row.name;
    ASSERT_EQ(log.calls.size(), 1u) << row.name;
    EXPECT_EQ(log.calls[0].first, row.tool) << row.name;
    EXPECT_EQ(log.calls[0].second, row.args) << row.name;
    ASSERT_EQ(msgs.size(), 3u) << row.name;
    // A call written as text has no call id to answer, so the reply is kept as assistant text and
    // the result follows in a worded message.
    EXPECT_EQ(msgs[1], (Json{{"role", "assistant"}, {"content", row.reply}})) << row.name;
    EXPECT_EQ(msgs[2]["content"], "工具 search 已执行，结果如下：\nresult of search\n\n请继续完成任务；完成时调用 finalize 工具。")
        << row.name;
  }
}

TEST_F(AiCallTest, MalformedToolCallRepliesDoNotEscapeTheLoop) {
  // A role that is no text and a call whose `function` is no map: the call still gets its tool
  // message (the service requires one per call id), with an empty name and argument map.
  Json calls = Json::array({{{"id", "c1"}, {"type", "function"}, {"function", "search"}},
                            {{"id", "c2"}, {"function", {{"name", "search"}, {"arguments", 5}}}}});
  // The null role must still be stored as assistant. The second call's numeric `arguments` become
  // an empty map, and the handler runs for both calls.
  fake.reply_body(test::chat_reply({{"role", nullptr}, {"content", nullptr}, {"tool_calls", calls}}));
  fake.reply_text("答完了");
  ToolLog log;
  Json msgs = hello;
  AiToolOptions options = tool_options(log.handler(), false);
  EXPECT_EQ(run_coroutine(call_ai_with_tools(msgs, tool_defs({"search"}), options)), "答完了");
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0], (std::pair<std::string, Json>{"", Json::object()}));
  EXPECT_EQ(log.calls[1], (std::pair<std::string, Json>{"search", Json::object()}));
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_EQ(msgs[2]["tool_call_id"], "c1");
  EXPECT_EQ(msgs[3]["tool_call_id"], "c2");
}

TEST_F(AiCallTest, AFailedRoundLeavesTheLoopForTheFinalRequest) {
  ToolLog log;
  // Two failures are enough: the tool round sends one request, with no second channel or retry,
  // and the final request that follows meets the other failure.
  fake.fail(ModelFailure::kServerError500);
  fake.fail(ModelFailure::kServerError500);
  Json msgs = hello;
  testing::internal::CaptureStdout();
  AiToolOptions options = tool_options(log.handler(), true);
  EXPECT_EQ(run_coroutine(call_ai_with_tools(msgs, tool_defs({"search"}), options)), "");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fake.model_requests().size(), 2u);
  EXPECT_NE(out.find("[AI-tools] 第1轮调用失败: HTTP 500"), std::string::npos) << out;
  EXPECT_NE(out.find("[AI-tools] 最终回答生成失败: HTTP 500"), std::string::npos) << out;

  store_api("", fake.api_base(), "m");
  // A missing key is treated differently from a failed request: the error leaves
  // call_ai_with_tools as an exception instead of ending in an empty string, so callers must be
  // ready to catch it.
  test::ScopedEnv no_key("BILI_AI_API_KEY", std::nullopt);
  EXPECT_THROW(run_coroutine(call_ai_with_tools(msgs, tool_defs({"search"}), options)), AiCallError);
}

}  // namespace
}  // namespace mirawen::services
