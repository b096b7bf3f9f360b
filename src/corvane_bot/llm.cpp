/*
 * Sends JSON requests to an HTTP model service and turns the replies into text, images or
 * embedding vectors. The public calls take their models from the settings by role, go through
 * post, check the status, parse the body and pick out the wanted part. chat runs chat_once for one
 * model after another until one succeeds, moving on when a ModelError is thrown; images,
 * embeddings and the connection test use the role's first model alone. A cost entry goes to state_
 * only once a reply has been parsed.
 */
#include "corvane_bot/llm.hpp"

#include "core/user_data.hpp"
#include "utils/net_failure.hpp"
#include "utils/random.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "vidkit/clients/http_engine.hpp"

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <cctype>
#include <optional>

namespace mirawen::corvane_bot {
namespace {

constexpr const char* kNotConfigured = "AI 接口未配置，请设置 BILI_AI_API_KEY 或用户数据目录中的 config.json。";

// Invalid UTF-8 is printed as replacement characters; with the default handler dump would throw,
// even while an error message is being put together.
std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The first 500 characters of the reply as JSON, for format errors.
std::string reply_excerpt(const Json& reply) { return utils::cp_cut(json_text(reply), 500); }

// "<prefix>HTTP <status> <first 300 characters of the body>" for a failed status.
std::string status_message(const char* prefix, const vidkit::HttpResponse& res) {
  // The body is raw bytes from the service, so it is repaired before cp_cut counts characters in
  // it.
  return std::string(prefix) + "HTTP " + std::to_string(res.status) + " " + utils::cp_cut(utils::fix_utf8(res.body), 300);
}

// One POST of `payload` to the service's `path`. Each call is its own request on the shared engine.
awaitable<vidkit::HttpResponse> post(const BotSettings& s, const char* path, const Json& payload, double timeout) {
  // The paths used here start with a slash, so slashes at the end of the base are dropped:
  // "host/v1//" with "/embeddings" becomes "host/v1/embeddings".
  std::string base = s.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  vidkit::HttpRequest req;
  req.method = "POST";
  req.url = base + path;
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Authorization", "Bearer " + s.api_key}};
  req.body = json_text(payload);
  req.timeout = timeout;
  // The key goes to the configured address only: never along a redirect.
  req.follow_redirects = false;
  // The parameters are references; they stay valid because callers await this call at once,
  // keeping their payload and settings_ alive until it ends.
  co_return co_await vidkit::http_request(std::move(req));
}

// The reply text of a chat completion's content: a list of parts gives each part's `text` (or its
// whole printed form) joined by line feeds.
std::string content_text(const Json& content) {
  // Null content becomes empty text, which chat_once reports as an empty reply, not as a format
  // error.
  if (content.is_null()) return {};
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return json_text(content);
  // For example [{"text": "a"}, "b", 3] gives "a", "b" and "3" on three lines.
  std::vector<std::string> parts;
  for (const auto& part : content) {
    if (part.is_object() && part.contains("text")) {
      parts.push_back(part["text"].is_string() ? part["text"].get<std::string>() : json_text(part["text"]));
    } else {
      parts.push_back(part.is_string() ? part.get<std::string>() : json_text(part));
    }
  }
  return utils::join(parts, "\n");
}

// Standard Base64 (white space ignored); nullopt when it is not valid.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  }
  // EVP_DecodeBlock works on groups of four characters, so other lengths and the empty text are
  // refused first.
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3, and pad = 2 leaves the one
  // real byte.
  std::size_t pad = clean.ends_with("==") ? 2 : clean.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Returns a reference into `reply`, which must outlive it, or a shared empty object when the shape
// is wrong. Callers can thus look up keys without a further check, and a missing item ends in
// their format error.
const Json& first_data_item(const Json& reply) {
  static const Json empty = Json::object();
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array() || reply["data"].empty()) return empty;
  return reply["data"][0].is_object() ? reply["data"][0] : empty;
}

std::string nonempty_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::filesystem::path generated_images_dir() { return core::DATA_DIR() / "generated_images"; }

ModelClient::ModelClient(BotSettings settings, BotState state) : settings_(std::move(settings)), state_(std::move(state)) {}

// configured() also asks for a chat model, so images and embeddings are refused without one too.
void ModelClient::require_configured() const {
  if (!settings_.configured()) throw ModelError(kNotConfigured);
}

awaitable<std::string> ModelClient::chat_once(const Json& messages, const std::string& model, const std::string& purpose) {
  Json payload = {{"model", model}, {"messages", messages}, {"temperature", 0.7}};
  vidkit::HttpResponse res = co_await post(settings_, "/chat/completions", payload, purpose == "html_gen" ? 300.0 : 90.0);
  if (res.status >= 400) throw ModelError(status_message("模型请求失败：", res));
  Json reply = Json::parse(res.body);
  // Points into `reply` and stays null unless choices[0].message.content exists. The contains
  // checks matter because [] on a const Json requires the key to be there.
  const Json* content = nullptr;
  if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array() && !reply["choices"].empty()) {
    const Json& choice = reply["choices"][0];
    if (choice.is_object() && choice.contains("message") && choice["message"].is_object() &&
        choice["message"].contains("content"))
      content = &choice["message"]["content"];
  }
  if (!content) throw ModelError("模型返回格式异常：" + reply_excerpt(reply));
  std::string text(utils::strip(content_text(*content)));
  // Being a ModelError, an empty reply makes chat go on to the next model.
  if (text.empty()) throw ModelError("模型返回空内容。model=" + model);
  state_.record_cost(model, model_price(model), purpose);
  co_return text;
}

awaitable<std::string> ModelClient::chat(Json messages, std::string role, std::string purpose) {
  require_configured();
  std::vector<std::string> failures;
  for (const auto& model : settings_.models_for(role)) {
    std::string error;
    try {
      co_return co_await chat_once(messages, model, purpose);
    } catch (const ModelError& e) {
      error = utils::failure_words(e);
    }
    failures.push_back(model + ": " + error);
  }
  // The message names each model tried with its own failure, as in "a: ...；b: ...".
  throw ModelError(failures.empty() ? std::string("没有可用模型") : utils::join(failures, "；"));
}

awaitable<Json> ModelClient::test(std::string role) {
  std::vector<std::string> models = settings_.models_for(role);
  if (models.empty()) throw ModelError(role + " 没有配置模型");
  Json messages = Json::array({{{"role", "user"}, {"content", "请只回复 OK，用于测试模型连接。"}}});
  // Calling chat_once directly keeps a fallback model from answering in place of the tested one.
  std::string reply = co_await chat_once(messages, models.front(), "model-test:" + role);
  co_return Json{{"role", role}, {"model", models.front()}, {"reply", reply}};
}

awaitable<GeneratedImage> ModelClient::generate_image(std::string prompt, std::string size) {
  require_configured();
  std::vector<std::string> models = settings_.models_for("image");
  if (models.empty()) throw ModelError("没有可用模型");
  const std::string& model = models.front();
  Json payload = {{"model", model}, {"prompt", prompt}, {"size", size}, {"n", 1}};
  vidkit::HttpResponse res = co_await post(settings_, "/images/generations", payload, 300.0);
  if (res.status >= 400) throw ModelError(status_message("图片生成失败：", res));
  Json reply = Json::parse(res.body);
  // Recorded before an image is looked for, so a reply without a usable one still leaves an entry;
  // chat_once and embedding record after their checks.
  state_.record_cost(model, model_price(model), "image-generation");
  const Json& item = first_data_item(reply);
  // An address wins over image data when both are present, and is passed on without a download.
  if (std::string url = nonempty_text(item, "url"); !url.empty()) co_return GeneratedImage{model, url, {}};
  if (std::string b64 = nonempty_text(item, "b64_json"); !b64.empty()) {
    std::optional<std::string> png = base64_decode(b64);
    if (!png) throw ModelError("图片返回格式异常：" + reply_excerpt(reply));
    std::filesystem::create_directories(generated_images_dir());
    std::filesystem::path file = generated_images_dir() / (utils::random_hex(16) + ".png");
    utils::atomic_write_file(file, *png);
    co_return GeneratedImage{model, {}, file};
  }
  throw ModelError("图片返回格式异常：" + reply_excerpt(reply));
}

awaitable<std::vector<double>> ModelClient::embedding(std::string text) {
  require_configured();
  std::vector<std::string> models = settings_.models_for("embedding");
  if (models.empty()) throw ModelError("没有可用模型");
  // Only the first model is asked: vectors of different models are not comparable, so a fallback
  // could not stand in for it.
  const std::string& model = models.front();
  Json payload = {{"model", model}, {"input", utils::cp_cut(text, 8000)}};
  vidkit::HttpResponse res = co_await post(settings_, "/embeddings", payload, 60.0);
  if (res.status >= 400) throw ModelError(status_message("Embedding 请求失败：", res));
  Json reply = Json::parse(res.body);
  const Json& item = first_data_item(reply);
  if (!item.contains("embedding") || !item["embedding"].is_array())
    throw ModelError("Embedding 返回格式异常：" + reply_excerpt(reply));
  std::vector<double> vector;
  vector.reserve(item["embedding"].size());
  for (const auto& x : item["embedding"]) {
    // One element that is not a number rejects the whole vector; skipping it would shift the
    // components after it.
    if (!x.is_number()) throw ModelError("Embedding 返回格式异常：" + reply_excerpt(reply));
    vector.push_back(x.get<double>());
  }
  state_.record_cost(model, model_price(model), "embedding");
  co_return vector;
}

}  // namespace mirawen::corvane_bot
