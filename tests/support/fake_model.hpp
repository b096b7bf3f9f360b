#pragma once
// Loopback fake of an OpenAI-compatible model service: chat completions (plain text, tool calls,
// content as a list of parts, empty content), embeddings (deterministic hashed-bigram vectors, so
// similar texts score high), image generation (url or b64_json) and the model list. Failures are
// scripted per request or per model; every request is recorded so tests assert what was sent.

#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::test {

// What the fake saw in one JSON request to the service.
struct ModelRequest {
  std::string path;
  std::string authorization;  // the Authorization header as sent
  std::string content_type;
  nlohmann::ordered_json body;  // the decoded body (null when it did not parse)

  std::string model() const;
  nlohmann::ordered_json messages() const;
  double temperature() const;   // NaN when absent
  int max_tokens() const;       // -1 when absent
  nlohmann::ordered_json tools() const;  // null when absent
  // Text of the last message whose role is "user" (empty when none).
  std::string last_user_text() const;
};

enum class ModelFailure {
  kQuota402,       // 402 {"error":{"message":"insufficient quota", ...}}
  kRateLimit429,   // 429 too many requests
  kServerError500,
  kUnavailable503,   // 503 service unavailable: an outage of the service
  kUnauthorized401,  // 401 {"error":{"message":"invalid api key", ...}}
  kModelNotFound,  // 404 {"error":{"code":"model_not_found", ...}}
  kNotJson,        // 200 with an HTML body
  kSlow,           // a normal reply after slow_delay()
};

class FakeModel : public FakeServer {
 public:
  static constexpr const char* kChat = "/v1/chat/completions";
  static constexpr const char* kEmbeddings = "/v1/embeddings";
  static constexpr const char* kImages = "/v1/images/generations";
  static constexpr const char* kModels = "/v1/models";
  static constexpr int kEmbeddingDims = 256;

  FakeModel();
  ~FakeModel() override { stop(); }  // its handlers use its members

  // The base URL a client is configured with ("http://127.0.0.1:<port>/v1").
  std::string api_base() const { return base_url() + "/v1"; }

  // ---- chat replies: queued answers for the next chat requests; the default answer is the text
  // set by set_default_reply ("OK" at start).
  void set_default_reply(std::string text);
  void reply_text(const std::string& content, int times = 1);
  void reply_parts(const std::vector<std::string>& texts);  // content as a list of text parts
  void reply_empty(int times = 1);                          // content "" and no tool calls
  // One assistant message with tool calls; `arguments` is sent as JSON text.
  void reply_tool_calls(const std::vector<std::pair<std::string, nlohmann::ordered_json>>& calls);
  void reply_body(const nlohmann::ordered_json& whole_reply);

  // ---- routed replies: the first rule whose marker occurs in the system message (in the first
  // user message when there is none) answers with its text; a request no rule matches gets the
  // queued or default reply. Scripted failures and queued replies still come first.
  void add_rule(std::string name, std::string marker, std::string reply);
  void clear_rules();
  // A rule that answers with `replies` in turn, the last one from then on.
  void add_rule_replies(std::string name, std::string marker, std::vector<std::string> replies);
  // For each chat request that reached the routing, the name of the rule that answered ("" for none).
  std::vector<std::string> answered_rules() const;

  // ---- failures
  void fail(ModelFailure kind, const std::string& path = kChat, int times = 1);
  // Every chat request naming `model` (any model: kEveryModel) fails this way.
  static constexpr const char* kEveryModel = "*";
  void fail_model(const std::string& model, ModelFailure kind);
  void clear_model_failures();
  void set_slow_delay(std::chrono::milliseconds delay) { slow_delay_ = delay; }
  std::chrono::milliseconds slow_delay() const { return slow_delay_; }

  // ---- images: the next generations answer with a URL (default) or a base64 PNG.
  void set_image_b64(bool b64) { image_b64_ = b64; }
  static const std::string& tiny_png();  // the PNG bytes the b64 answer carries

  // ---- recorded requests
  std::vector<ModelRequest> model_requests(const std::string& path = kChat) const;

  // The vector the fake answers for `text` (unit length).
  static std::vector<double> embed(const std::string& text);
  // A base URL on 127.0.0.1 where nothing listens.
  static std::string closed_port_url();

 private:
  ScriptedAnswer failure_answer(ModelFailure kind) const;
  void answer_chat(const httplib::Request& req, httplib::Response& res);

  struct Rule {
    std::string name, marker, reply;
  };

  mutable std::mutex fake_mutex_;
  std::string default_reply_ = "OK";
  std::vector<Rule> rules_;
  std::vector<std::string> answered_rules_;
  std::map<std::string, ModelFailure> model_failures_;
  std::map<std::string, std::vector<std::string>> rule_sequences_;  // by rule name: replies still to come
  std::chrono::milliseconds slow_delay_{1500};
  bool image_b64_ = false;
};

// A chat completion reply carrying `message`.
nlohmann::ordered_json chat_reply(const nlohmann::ordered_json& message, const std::string& model = "fake-model");

}  // namespace mirawen::test
