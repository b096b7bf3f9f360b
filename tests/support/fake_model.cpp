/*
 * Answers chat, embedding, image and model-list requests on a loopback server with canned or
 * computed JSON, and hands recorded requests back to tests in decoded form. The routes are added
 * through the base server, whose wrapper records a request and serves a queued answer before the
 * handler here runs. The reply and fail methods fill that queue; rules, per-model failures and the
 * default reply are state that the chat handler reads under fake_mutex_. A chat request that gets
 * past the queue is tried against the model failures, then the rules, then the default reply.
 */
#include "support/fake_model.hpp"

#include "utils/text.hpp"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace mirawen::test {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kTinyPngB64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// Dumps on one line. The replace handler turns invalid UTF-8 into U+FFFD, where the default
// handler would throw, so a test can pass broken text through the fake.
std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

ScriptedAnswer ok_json(const Json& body) { return ScriptedAnswer{200, json_text(body), "application/json", {}, {}}; }

Json error_body(const std::string& message, const std::string& type, const std::string& code) {
  return Json{{"error", {{"message", message}, {"type", type}, {"code", code}}}};
}

// With exceptions off, the parser returns a discarded value on bad input. It is turned into null
// here so that callers need only their is_object checks.
Json parse_or_null(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// Text parts are joined without a separator: parts "ab" and "cd" give "abcd". Parts without a
// string "text", such as images, are skipped, and other content types give an empty string.
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object() && part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
    }
  }
  return out;
}

// What the rules look at: the system message, else the first user message.
std::string routing_text(const Json& body) {
  // The role loop is the outer one, so a system message wins even when it stands after a user
  // message. Its text is returned even if empty; the user message counts only when there is no
  // system message at all.
  Json msgs = body.is_object() ? body.value("messages", Json()) : Json();
  if (!msgs.is_array()) return {};
  for (const char* role : {"system", "user"}) {
    for (const auto& m : msgs) {
      if (m.is_object() && m.value("role", "") == role) return content_text(m.value("content", Json()));
    }
  }
  return {};
}

}  // namespace

// The finish_reason is "stop" whatever the message holds, and the usage numbers are constants. A
// test that needs other values passes a whole reply to reply_body.
Json chat_reply(const Json& message, const std::string& model) {
  return Json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"model", model},
              {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
}

// ---- ModelRequest ------------------------------------------------------------------------------

std::string ModelRequest::model() const {
  // The type is checked before the read, so a missing or non-string model gives an empty string
  // and not an exception.
  return body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>()
                                                                                 : std::string();
}

Json ModelRequest::messages() const { return body.is_object() ? body.value("messages", Json()) : Json(); }

// NaN compares unequal to everything, itself included, so a test for an absent temperature needs
// std::isnan and not ==.
double ModelRequest::temperature() const {
  if (body.is_object() && body.contains("temperature") && body["temperature"].is_number())
    return body["temperature"].get<double>();
  return std::numeric_limits<double>::quiet_NaN();
}

// Only JSON integers count: 100 is returned as 100, while 100.0 or "100" gives -1 just as an
// absent field does.
int ModelRequest::max_tokens() const {
  if (body.is_object() && body.contains("max_tokens") && body["max_tokens"].is_number_integer())
    return body["max_tokens"].get<int>();
  return -1;
}

Json ModelRequest::tools() const { return body.is_object() ? body.value("tools", Json()) : Json(); }

std::string ModelRequest::last_user_text() const {
  Json msgs = messages();
  if (!msgs.is_array()) return {};
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    // A list of parts comes back as its JSON text, not joined as in content_text, so tests can
    // also see the non-text parts. msgs is a copy, so operator[] adding a null for a missing
    // content leaves the recorded body unchanged.
    const Json& c = (*it)["content"];
    return c.is_string() ? c.get<std::string>() : json_text(c);
  }
  return {};
}

// ---- FakeModel ---------------------------------------------------------------------------------

FakeModel::FakeModel() {
  // The base constructor is already listening at this point, so a request that comes before its
  // route is added gets the 404 of an unrouted path.
  post(kChat, [this](const httplib::Request& req, httplib::Response& res) { answer_chat(req, res); });
  post(kEmbeddings, [](const httplib::Request& req, httplib::Response& res) {
    Json body = parse_or_null(req.body);
    // A single input is wrapped into a list so that both request forms share the loop, and a
    // missing one counts as one empty text. Items that are not strings are embedded by their JSON
    // text, which keeps one vector per item with a matching index.
    Json input = body.is_object() ? body.value("input", Json("")) : Json("");
    Json inputs = input.is_array() ? input : Json::array({input});
    Json data = Json::array();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      std::string text = inputs[i].is_string() ? inputs[i].get<std::string>() : json_text(inputs[i]);
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", embed(text)}});
    }
    Json reply{{"object", "list"}, {"data", data}, {"model", body.is_object() ? body.value("model", "") : ""}};
    res.set_content(json_text(reply), "application/json");
  });
  post(kImages, [this](const httplib::Request&, httplib::Response& res) {
    Json item = image_b64_ ? Json{{"b64_json", kTinyPngB64}} : Json{{"url", "https://images.example/fake.png"}};
    res.set_content(json_text(Json{{"created", 1}, {"data", Json::array({item})}}), "application/json");
  });
  get(kModels, [](const httplib::Request&, httplib::Response& res) {
    Json list{{"object", "list"},
              {"data", Json::array({{{"id", "fake-model"}, {"object", "model"}},
                                    {{"id", "fake-embedding"}, {"object", "model"}}})}};
    res.set_content(json_text(list), "application/json");
  });
}

void FakeModel::answer_chat(const httplib::Request& req, httplib::Response& res) {
  Json body = parse_or_null(req.body);
  std::string model = body.is_object() ? body.value("model", "") : "";
  std::optional<ModelFailure> failure;
  std::string reply;
  {
    std::lock_guard lock(fake_mutex_);
    // An entry for the exact model name takes precedence over the kEveryModel entry. With "*" set
    // to kServerError500 and "a" to kNotJson, model "a" gets the HTML body and the others get a
    // 500.
    if (auto it = model_failures_.find(model); it != model_failures_.end()) {
      failure = it->second;
    } else if (auto every = model_failures_.find(kEveryModel); every != model_failures_.end()) {
      failure = every->second;
    }
    reply = default_reply_;
    // A request that fails by model skips the routing: it uses up no sequence reply and leaves no
    // entry in answered_rules_.
    if (!failure) {
      const std::string text = routing_text(body);
      std::string answered;
      for (const auto& rule : rules_) {
        // Rules are tried in the order they were added and the first match ends the search. An
        // empty marker is found in every text, so such a rule works as a catch-all and belongs
        // last.
        if (text.find(rule.marker) == std::string::npos) continue;
        answered = rule.name;
        reply = rule.reply;
        // While the rule's sequence still has replies, the front one is used up in place of the
        // fixed reply. This happens under the lock, so two parallel requests cannot take the same
        // one.
        if (auto seq = rule_sequences_.find(rule.name); seq != rule_sequences_.end() && !seq->second.empty()) {
          reply = seq->second.front();
          seq->second.erase(seq->second.begin());
        }
        break;
      }
      answered_rules_.push_back(answered);
    }
  }
  if (failure) {
    // The failure is built and its delay waited out after fake_mutex_ is released; otherwise one
    // slow model would hold up the other chat requests and the setters.
    ScriptedAnswer a = failure_answer(*failure);
    if (a.delay.count() > 0) delay_reply(a.delay);
    res.status = a.status;
    res.set_content(a.body, a.content_type);
    return;
  }
  res.set_content(json_text(chat_reply({{"role", "assistant"}, {"content", reply}}, model)), "application/json");
}

void FakeModel::set_default_reply(std::string text) {
  std::lock_guard lock(fake_mutex_);
  default_reply_ = std::move(text);
}

void FakeModel::add_rule(std::string name, std::string marker, std::string reply) {
  std::lock_guard lock(fake_mutex_);
  rules_.push_back(Rule{std::move(name), std::move(marker), std::move(reply)});
}

// The sequences go together with the rules, or a later rule of the same name would first give out
// leftover replies. answered_rules_ and the default reply are kept.
void FakeModel::clear_rules() {
  std::lock_guard lock(fake_mutex_);
  rules_.clear();
  rule_sequences_.clear();
}

void FakeModel::add_rule_replies(std::string name, std::string marker, std::vector<std::string> replies) {
  // An empty list becomes one empty reply, because back() and pop_back() need at least one
  // element.
  if (replies.empty()) replies.push_back("");
  std::string last = replies.back();
  replies.pop_back();
  std::lock_guard lock(fake_mutex_);
  // The last reply goes into the rule itself and the others are queued: "a", "b", "c" leaves a and
  // b in the sequence, and requests get a, b, c, c. The map entry must be made before name is
  // moved into the rule. Sequences are keyed by name, so reusing a name replaces what was left of
  // the earlier one.
  rule_sequences_[name] = std::move(replies);
  rules_.push_back(Rule{std::move(name), std::move(marker), std::move(last)});
}

std::vector<std::string> FakeModel::answered_rules() const {
  std::lock_guard lock(fake_mutex_);
  return answered_rules_;
}

// The reply is built when it is queued, before the request is known, so it carries the default
// model name, while the routed replies of answer_chat echo the model asked for.
void FakeModel::reply_text(const std::string& content, int times) {
  script(kChat, ok_json(chat_reply({{"role", "assistant"}, {"content", content}})), times);
}

void FakeModel::reply_parts(const std::vector<std::string>& texts) {
  Json parts = Json::array();
  for (const auto& t : texts) parts.push_back({{"type", "text"}, {"text", t}});
  script(kChat, ok_json(chat_reply({{"role", "assistant"}, {"content", parts}})));
}

void FakeModel::reply_empty(int times) {
  script(kChat, ok_json(chat_reply({{"role", "assistant"}, {"content", ""}})), times);
}

// Ids restart at call_1 in each reply. Arguments given as a JSON string are sent unchanged, which
// lets a test send malformed argument text; other values are serialized first.
void FakeModel::reply_tool_calls(const std::vector<std::pair<std::string, Json>>& calls) {
  Json list = Json::array();
  int n = 0;
  for (const auto& [name, args] : calls) {
    list.push_back({{"id", "call_" + std::to_string(++n)},
                    {"type", "function"},
                    {"function", {{"name", name}, {"arguments", args.is_string() ? args.get<std::string>() : json_text(args)}}}});
  }
  script(kChat, ok_json(chat_reply({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", list}})));
}

void FakeModel::reply_body(const Json& whole_reply) { script(kChat, ok_json(whole_reply)); }

ScriptedAnswer FakeModel::failure_answer(ModelFailure kind) const {
  switch (kind) {
    case ModelFailure::kQuota402:
      return {402, json_text(error_body("insufficient quota: please top up", "insufficient_quota", "insufficient_quota")),
              "application/json", {}, {}};
    case ModelFailure::kRateLimit429:
      return {429, json_text(error_body("Rate limit reached for requests", "rate_limit", "rate_limit_exceeded")),
              "application/json", {}, {}};
    case ModelFailure::kServerError500:
      return {500, json_text(error_body("upstream exploded", "server_error", "internal_error")), "application/json", {}, {}};
    case ModelFailure::kUnavailable503:
      return {503, json_text(error_body("Service Unavailable: no healthy upstream", "server_error", "service_unavailable")),
              "application/json", {}, {}};
    case ModelFailure::kUnauthorized401:
      return {401, json_text(error_body("Incorrect API key provided", "invalid_request_error", "invalid_api_key")),
              "application/json", {}, {}};
    case ModelFailure::kModelNotFound:
      return {404, json_text(error_body("The model does not exist", "invalid_request_error", "model_not_found")),
              "application/json", {}, {}};
    case ModelFailure::kNotJson:
      return {200, "<html><body>gateway maintenance</body></html>", "text/html", {}, {}};
    case ModelFailure::kSlow:
      return {200, json_text(chat_reply({{"role", "assistant"}, {"content", "slow reply"}})), "application/json",
              slow_delay_, {}};
  }
  // Reached only for a value outside the enum, since each enumerator returns above.
  return {};
}

// The answer is built now, so kSlow keeps the delay set at the time of this call. fail_model
// stores just the kind, and its answer is built per request with the delay then in force.
void FakeModel::fail(ModelFailure kind, const std::string& path, int times) { script(path, failure_answer(kind), times); }

// The failure holds for every later request to that model until clear_model_failures; a second
// call for the same model replaces the kind.
void FakeModel::fail_model(const std::string& model, ModelFailure kind) {
  std::lock_guard lock(fake_mutex_);
  model_failures_[model] = kind;
}

void FakeModel::clear_model_failures() {
  std::lock_guard lock(fake_mutex_);
  model_failures_.clear();
}

const std::string& FakeModel::tiny_png() {
  static const std::string bytes = [] {
    std::string b64 = kTinyPngB64;
    std::string out(b64.size(), '\0');
    // EVP_DecodeBlock writes three bytes for each four characters and counts padding as zero
    // bytes, so n is too large by the number of '=' signs. The buffer, as long as the base64 text,
    // has room for that.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) throw std::runtime_error("fake model: bad PNG constant");
    // Counts the trailing '=' signs: a text ending in "==" gives 2, and the last two decoded bytes
    // are cut off.
    std::size_t pad = b64.size() - b64.find_last_not_of('=') - 1;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
  }();
  return bytes;
}

// Covers requests answered by a script or a failure too, since recording comes before any answer.
// A header that was not sent gives an empty string.
std::vector<ModelRequest> FakeModel::model_requests(const std::string& path) const {
  std::vector<ModelRequest> out;
  for (const auto& r : requests_to(path)) {
    out.push_back(ModelRequest{r.path, r.header("Authorization"), r.header("Content-Type"), parse_or_null(r.body)});
  }
  return out;
}

// Equal texts give equal vectors and shared bigrams raise the dot product. The buckets come from
// std::hash, whose values may differ between library implementations, so tests should compare
// vectors and not store expected numbers.
std::vector<double> FakeModel::embed(const std::string& text) {
  std::vector<double> v(kEmbeddingDims, 0.0);
  std::u32string cps = utils::to_u32(utils::to_lower(text));
  // Character bigrams (and single characters for one-character texts) hashed into buckets.
  auto add = [&](std::uint64_t h) { v[h % kEmbeddingDims] += 1.0; };
  if (cps.size() == 1) add(std::hash<std::u32string>{}(cps));
  // Writing i + 1 < size avoids the unsigned wraparound that size - 1 would have for an empty
  // text. "abc" adds "ab" and "bc"; in two different buckets, each ends up as 1/sqrt(2), about
  // 0.707.
  for (std::size_t i = 0; i + 1 < cps.size(); ++i) add(std::hash<std::u32string>{}(cps.substr(i, 2)));
  double norm = 0;
  for (double x : v) norm += x * x;
  // An empty text leaves all buckets at zero; it stays a zero vector, where dividing would fill it
  // with NaN.
  if (norm > 0) {
    norm = std::sqrt(norm);
    for (double& x : v) x /= norm;
  }
  return v;
}

std::string FakeModel::closed_port_url() {
  // Bind an ephemeral port, note it and close the socket: nothing listens there afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("fake model: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose, and getsockname writes the chosen port back into addr. It runs
  // only if bind succeeded, and a failure of either closes the descriptor before the throw.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("fake model: cannot find a free port");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + "/v1";
}

}  // namespace mirawen::test
