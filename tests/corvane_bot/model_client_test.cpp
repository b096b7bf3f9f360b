#include "corvane_bot/llm.hpp"

#include "core/user_data.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_model.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <cmath>
#include <regex>

namespace mirawen::corvane_bot {
namespace {

using test::FakeModel;
using test::ModelFailure;
using test::run_coroutine;

class ModelClientTest : public ::testing::Test {
 protected:
  // Builds a new client per call with two chat models, so a failed "primary" has "backup" to go
  // to. Roles not set here, such as "vision", are left as BotSettings has them.
  ModelClient client(const std::string& base_url) {
    BotSettings s;
    s.api_key = "sk-test";
    s.base_url = base_url + "/";  // trailing slashes are dropped
    s.models.set("chat", "primary");
    s.fallback_models.set("chat", "backup");
    s.models.set("embedding", "fake-embedding");
    s.models.set("image", "fake-image");
    return ModelClient(s, state);
  }
  // Reads the file again on each call, so a test sees what has reached the disk so far.
  Json costs() const { return Json::parse(test::read_file(data / "web_costs.json")); }

  // Declaration order matters: data is built from dir and state from data, and members are
  // initialised from top to bottom.
  test::TempDir dir;
  std::filesystem::path data = dir / "Data";
  BotState state{data};
  FakeModel fake;
  Json hello = Json::array({{{"role", "user"}, {"content", "你好"}}});
};

TEST_F(ModelClientTest, ChatSendsTheRequestAndRecordsItsCost) {
  // The padding spaces must be gone from the result.
  fake.reply_text("  你好呀  ");
  EXPECT_EQ(run_coroutine(client(fake.api_base()).chat(hello, "chat", "reply")), "你好呀");
  auto sent = fake.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].model(), "primary");
  EXPECT_EQ(sent[0].messages(), hello);
  EXPECT_DOUBLE_EQ(sent[0].temperature(), 0.7);
  EXPECT_EQ(sent[0].authorization, "Bearer sk-test");
  EXPECT_EQ(sent[0].content_type, "application/json; charset=utf-8");
  Json c = costs();
  ASSERT_EQ(c["calls"].size(), 1u);
  EXPECT_EQ(c["calls"][0]["model"], "primary");
  EXPECT_EQ(c["calls"][0]["purpose"], "reply");
  EXPECT_EQ(c["calls"][0]["price"], 0.0);
}

TEST_F(ModelClientTest, ContentPartsAreJoinedByLineFeeds) {
  fake.reply_parts({"第一段", "第二段"});
  EXPECT_EQ(run_coroutine(client(fake.api_base()).chat(hello)), "第一段\n第二段");
}

TEST_F(ModelClientTest, ModelErrorsMoveToTheFallbackModel) {
  struct Row {
    const char* name;
    // A callable, so that the failure is set up when its row runs and not while the table is
    // built.
    std::function<void()> primary_fails;
    const char* primary_message;
  };
  const Row rows[] = {
      {"status 500", [&] { fake.fail(ModelFailure::kServerError500); }, "primary: 模型请求失败：HTTP 500 {"},
      {"empty content", [&] { fake.reply_empty(); }, "primary: 模型返回空内容。model=primary"},
      {"no choices", [&] { fake.reply_body({{"object", "chat.completion"}}); },
       "primary: 模型返回格式异常：{\"object\":\"chat.completion\"}"},
  };
  for (const auto& row : rows) {
    // Requests are cleared for each row, so every row expects exactly two: primary, then backup.
    // The cost log is not cleared, which is why three rows leave three entries.
    fake.clear_requests();
    row.primary_fails();
    EXPECT_EQ(run_coroutine(client(fake.api_base()).chat(hello)), "OK") << row.name;
    auto sent = fake.model_requests();
    ASSERT_EQ(sent.size(), 2u) << row.name;
    EXPECT_EQ(sent[1].model(), "backup") << row.name;
  }
  EXPECT_EQ(costs()["calls"].back()["model"], "backup");
  EXPECT_EQ(costs()["calls"].size(), 3u);  // only the successful calls

  // These failures are tied to model names, so both attempts fail. The final error must carry both
  // messages, primary first, joined by "；".
  fake.fail_model("primary", ModelFailure::kServerError500);
  fake.fail_model("backup", ModelFailure::kModelNotFound);
  try {
    run_coroutine(client(fake.api_base()).chat(hello));
    ADD_FAILURE() << "no error";
  } catch (const ModelError& e) {
    std::string m = e.what();
    EXPECT_TRUE(m.starts_with("primary: 模型请求失败：HTTP 500 ")) << m;
    EXPECT_NE(m.find("；backup: 模型请求失败：HTTP 404 "), std::string::npos) << m;
    EXPECT_NE(m.find("model_not_found"), std::string::npos) << m;
  }
}

TEST_F(ModelClientTest, TransportFailuresAndBadBodiesEndTheCall) {
  // A body that does not parse surfaces as the JSON library's own exception rather than as a
  // ModelError.
  fake.fail(ModelFailure::kNotJson);
  EXPECT_THROW(run_coroutine(client(fake.api_base()).chat(hello)), nlohmann::json::parse_error);
  EXPECT_EQ(fake.model_requests().size(), 1u);  // the fallback is not tried

  // The outer check names just std::exception, so the inner catch is what rules out ModelError. If
  // it catches one, it reports it and swallows it, and the outer check then fails too.
  EXPECT_THROW(
      {
        try {
          run_coroutine(client(FakeModel::closed_port_url()).chat(hello));
        } catch (const ModelError&) {
          ADD_FAILURE() << "a transport failure is not a ModelError";
        }
      },
      std::exception);
  EXPECT_FALSE(std::filesystem::exists(data / "web_costs.json"));
}

TEST_F(ModelClientTest, NotConfiguredFailsWithoutRequest) {
  BotSettings s;
  // The address is valid and no key is set, so a request sent by mistake would reach the fake and
  // be seen below.
  s.base_url = fake.api_base();
  ModelClient c(s, state);
  const char* message = "AI 接口未配置，请设置 BILI_AI_API_KEY 或用户数据目录中的 config.json。";
  for (int i = 0; i < 3; ++i) {
    try {
      if (i == 0) run_coroutine(c.chat(hello));
      if (i == 1) run_coroutine(c.embedding("x"));
      if (i == 2) run_coroutine(c.generate_image("cat"));
      ADD_FAILURE() << "call " << i << " did not fail";
    } catch (const ModelError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ModelClientTest, TestAsksTheFirstModelOnly) {
  fake.fail_model("primary", ModelFailure::kServerError500);
  EXPECT_THROW(run_coroutine(client(fake.api_base()).test()), ModelError);
  EXPECT_EQ(fake.model_requests().size(), 1u);
  fake.clear_model_failures();
  Json r = run_coroutine(client(fake.api_base()).test("vision"));
  EXPECT_EQ(r, (Json{{"role", "vision"}, {"model", "gpt-4.1-mini"}, {"reply", "OK"}}));
  EXPECT_EQ(fake.model_requests().back().last_user_text(), "请只回复 OK，用于测试模型连接。");
  // The purpose is the prefix "model-test:" followed by the role under test.
  EXPECT_EQ(costs()["calls"].back()["purpose"], "model-test:vision");
}

TEST_F(ModelClientTest, ImagesAsAddressOrAsFile) {
  GeneratedImage url = run_coroutine(client(fake.api_base()).generate_image("一只猫", "512x512"));
  EXPECT_EQ(url.url, "https://images.example/fake.png");
  EXPECT_TRUE(url.path.empty());
  auto sent = fake.model_requests(FakeModel::kImages);
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared, so an extra or missing field fails the test.
  EXPECT_EQ(sent[0].body, (Json{{"model", "fake-image"}, {"prompt", "一只猫"}, {"size", "512x512"}, {"n", 1}}));

  fake.set_image_b64(true);
  GeneratedImage file = run_coroutine(client(fake.api_base()).generate_image("一只狗"));
  EXPECT_TRUE(file.url.empty());
  EXPECT_EQ(file.path.parent_path(), core::DATA_DIR() / "generated_images");
  // regex_match must cover the full name: 32 lowercase hex digits, then ".png".
  EXPECT_TRUE(std::regex_match(file.path.filename().string(), std::regex("[0-9a-f]{32}\\.png")));
  EXPECT_EQ(test::read_file(file.path), FakeModel::tiny_png());

  fake.script(FakeModel::kImages, {200, R"({"data": []})", "application/json", {}, {}});
  EXPECT_THROW(run_coroutine(client(fake.api_base()).generate_image("x")), ModelError);
  fake.fail(ModelFailure::kServerError500, FakeModel::kImages);
  try {
    run_coroutine(client(fake.api_base()).generate_image("x"));
    ADD_FAILURE() << "no error";
  } catch (const ModelError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("图片生成失败：HTTP 500 ")) << e.what();
  }
  Json c = costs();
  // The address reply, the file reply and the empty data list make three; the HTTP 500 adds none.
  // Index 2 is therefore the empty list.
  ASSERT_EQ(c["calls"].size(), 3u);  // the unusable reply had a success status: recorded
  EXPECT_EQ(c["calls"][2]["purpose"], "image-generation");
}

// Cosine similarity: {1,0} and {3,4} give 3 / sqrt(1 * 25) = 0.6. b must be at least as long as a.
// Empty or all-zero vectors give 0/0, a NaN, which fails both comparisons below.
double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return dot / std::sqrt(na * nb);
}

TEST_F(ModelClientTest, EmbeddingsCutTheInputAndRecordTheirCost) {
  ModelClient c = client(fake.api_base());
  std::string long_text;
  // Alternates one-byte and three-byte UTF-8 characters: 10000 characters, 20000 bytes. This tells
  // a cut by characters from a cut by bytes, since 8000 characters are 16000 bytes here.
  for (int i = 0; i < 10000; ++i) long_text += i % 2 ? "学" : "a";
  std::vector<double> v = run_coroutine(c.embedding(long_text));
  EXPECT_EQ(v.size(), static_cast<std::size_t>(FakeModel::kEmbeddingDims));
  auto sent = fake.model_requests(FakeModel::kEmbeddings);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].model(), "fake-embedding");
  EXPECT_EQ(sent[0].body["input"].get<std::string>().size(), 4000u + 4000u * 3u);  // 8000 characters
  EXPECT_EQ(costs()["calls"][0]["purpose"], "embedding");

  auto cat = run_coroutine(c.embedding("我家的猫喜欢睡觉"));
  auto cat2 = run_coroutine(c.embedding("我家的猫喜欢睡午觉"));
  auto code = run_coroutine(c.embedding("compile the kernel module"));
  EXPECT_GT(cosine(cat, cat2), 0.7);
  EXPECT_LT(cosine(cat, code), 0.3);

  fake.fail(ModelFailure::kQuota402, FakeModel::kEmbeddings);
  try {
    run_coroutine(c.embedding("x"));
    ADD_FAILURE() << "no error";
  } catch (const ModelError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Embedding 请求失败：HTTP 402 ")) << e.what();
  }
  // Success status, but the item holds no embedding, so the call must still end in ModelError.
  fake.script(FakeModel::kEmbeddings, {200, R"({"data": [{"index": 0}]})", "application/json", {}, {}});
  EXPECT_THROW(run_coroutine(c.embedding("x")), ModelError);
}

TEST_F(ModelClientTest, TheKeyIsNotSentAlongARedirect) {
  FakeModel elsewhere;
  // A 307 asks the client to repeat the same POST at the new address. The second fake has its own
  // address, so any followed redirect would show up in its requests.
  fake.script(FakeModel::kChat, {307, "", "text/plain", {}, {{"Location", elsewhere.api_base() + "/chat/completions"}}});
  EXPECT_THROW(run_coroutine(client(fake.api_base()).chat(hello)), std::exception);
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace mirawen::corvane_bot
