/*
 * Models an interactive story on top of one video handle: the handle fetches edge information, the
 * graph holds the root, and nodes turn the choices of a reply into child nodes. Variables flow
 * downward by copy: a child is built with its parent's list, runs its own action over it at once
 * and passes the result to its own children, while its condition is judged on the values before
 * that action. Conditions and actions have variable ids replaced by values before evaluation. The
 * handle keeps the graph and its version, and each node keeps its reply.
 */
#include "vidkit/interactive_video.hpp"

#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <random>

namespace mirawen::vidkit::interactive_video {
namespace {

constexpr const char* kTable = "interactive_video";

// Every occurrence of each variable's id replaced by its value's text, variables in list order.
std::string substitute(std::string text, const std::vector<InteractiveVariable>& vars) {
  for (const auto& var : vars) text = utils::replace_all(text, var.get_id(), story_value_text(var.get_value()));
  return text;
}

// The site writes conditions in a script notation; these rewrites turn it into the evaluator's.
std::string rewrite_condition(std::string text) {
  text = utils::replace_all(text, "&&", " and ");
  text = utils::replace_all(text, "||", " or ");
  text = utils::replace_all(text, "===", "==");
  text = utils::replace_all(text, "!==", "!=");
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "!" followed by "=" belongs to "!=" and is copied; any other, even one at the very end,
    // becomes a spaced " not ". For example "$a!==1&&!$b" leaves the replacements as "$a!=1 and
    // !$b" and this loop as "$a!=1 and  not $b".
    if (text[i] == '!' && (i + 1 >= text.size() || text[i + 1] != '=')) {
      out += " not ";
    } else {
      out += text[i];
    }
  }
  out = utils::replace_all(out, "true", "True");
  return utils::replace_all(out, "false", "False");
}

std::string coordinate_text(ButtonCoordinate c) {
  if (!c) return "None";
  // Whole values print without a fraction, so 120.0 gives "120" while 12.5 goes to
  // story_value_text. The 9.2e18 bound keeps the cast inside the range of std::int64_t; infinities
  // and NaN are left to story_value_text too.
  if (std::isfinite(*c) && std::trunc(*c) == *c && std::fabs(*c) < 9.2e18) {
    return std::to_string(static_cast<std::int64_t>(*c));
  }
  return story_value_text(*c);
}

// A missing key and an explicit null both count as "no coordinate"; a value of another type, such
// as a string, makes get raise.
ButtonCoordinate coordinate_of(const Json& choice, const char* key) {
  const auto it = choice.find(key);
  if (it == choice.end() || it->is_null()) return std::nullopt;
  return it->get<double>();
}

StoryValue story_value_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  // The replace handler keeps invalid UTF-8 in the offending value from making dump throw its own
  // error in place of this one.
  throw StoryExpressionException("变量的值不是数字：" + value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// No "hidden_vars", or a null one, means a story without variables and gives an empty list. Inside
// an entry every field is required, and a "type" of 2 marks the variable as random.
std::vector<InteractiveVariable> variables_of(const Json& reply) {
  std::vector<InteractiveVariable> vars;
  const auto it = reply.find("hidden_vars");
  if (it == reply.end() || it->is_null()) return vars;
  for (const auto& v : *it) {
    vars.emplace_back(v.at("name").get<std::string>(), v.at("id_v2").get<std::string>(), story_value_of(v.at("value")),
                      utils::truthy(v.at("is_show")), v.at("type") == 2);
  }
  return vars;
}

// The first question of an edge-information reply, or null when it has none.
const Json* first_question(const Json& reply) {
  const Json& edges = reply.at("edges");
  if (!edges.is_object()) return nullptr;
  const auto it = edges.find("questions");
  if (it == edges.end() || it->is_null() || it->empty()) return nullptr;
  // The pointer leads into the caller's reply, which therefore has to stay alive while the
  // question is read; get_children holds it in a local for that reason.
  return &it->at(0);
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

InteractiveVariable::InteractiveVariable(std::string name, std::string var_id, StoryValue var_value, bool show,
                                         bool random)
    : name_(std::move(name)), id_(std::move(var_id)), value_(var_value), show_(show), random_(random) {}

void InteractiveVariable::refresh_value() {
  if (!random_) return;
  // One engine per thread, seeded once, so concurrent refreshes share no generator state and need
  // no lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  value_ = static_cast<std::int64_t>(std::uniform_int_distribution<int>(0, 100)(engine));
}

std::string InteractiveVariable::str() const { return name_ + " " + story_value_text(value_); }

InteractiveButton::InteractiveButton(std::string text, ButtonCoordinate x, ButtonCoordinate y, int align)
    : text_(std::move(text)), x_(x), y_(y), align_(align) {}

InteractiveButton::InteractiveButton(std::string text, ButtonCoordinate x, ButtonCoordinate y,
                                     InteractiveButtonAlign align)
    : InteractiveButton(std::move(text), x, y, static_cast<int>(align)) {}

std::string InteractiveButton::str() const {
  return text_ + " (" + coordinate_text(x_) + ", " + coordinate_text(y_) + ")";
}

InteractiveJumpingCondition::InteractiveJumpingCondition(std::vector<InteractiveVariable> var, std::string condition)
    : vars_(std::move(var)), condition_(std::move(condition)) {}

// Values are substituted first, then the notation is rewritten, then the text is evaluated. With
// $a = 2, "$a>=1&&$a!=3" becomes "2>=1&&2!=3" and then "2>=1 and 2!=3". The empty text returns
// early, so it never reaches the evaluator.
bool InteractiveJumpingCondition::get_result() const {
  if (condition_.empty()) return true;
  return story_truth(evaluate_story_expression(rewrite_condition(substitute(condition_, vars_))));
}

InteractiveJumpingCommand::InteractiveJumpingCommand(std::vector<InteractiveVariable> var, std::string command)
    : vars_(std::move(var)), command_(std::move(command)) {}

// Statements run left to right over the stored list, so a later one sees what an earlier one
// assigned: with $a = 2, "$a=$a+1;$b=$a*2" sets $a to 3 and then $b to 6. Running the command
// again applies it again, which is why a node runs it once, in its constructor, and copies the
// result. The returned reference lives as long as this object.
const std::vector<InteractiveVariable>& InteractiveJumpingCommand::run_command() {
  if (command_.empty()) return vars_;
  for (const auto& statement : utils::split(command_, ";")) {
    const auto eq = statement.find('=');
    if (eq == std::string::npos) throw StoryExpressionException("语句缺少 \"=\"：" + statement);
    // Leading blanks stay part of the target, so " $b" names no variable.
    const std::string target(utils::rstrip(std::string_view(statement).substr(0, eq)));
    const auto second = statement.find('=', eq + 1);
    // The expression ends at a second "=", so "$a=$b=3" assigns the value of $b and ignores the
    // rest.
    const std::string expression = statement.substr(eq + 1, second == std::string::npos ? std::string::npos : second - eq - 1);
    const StoryValue result = evaluate_story_expression(substitute(expression, vars_));
    // Only the value changes; name, id and both flags are carried over. A target that matches no
    // id changes nothing, though its expression has been evaluated and may have raised.
    for (auto& var : vars_) {
      if (var.get_id() == target) {
        var = InteractiveVariable(var.get_name(), var.get_id(), result, var.is_show(), var.is_random());
      }
    }
  }
  return vars_;
}

// ---- nodes and the graph ------------------------------------------------------------------------

InteractiveNode::InteractiveNode(InteractiveVideo& video, std::int64_t node_id, std::int64_t cid,
                                 std::vector<InteractiveVariable> vars, std::optional<InteractiveButton> button,
                                 InteractiveJumpingCondition condition, std::string native_command, bool is_default)
    : video_(&video),
      node_id_(node_id),
      cid_(cid),
      button_(std::move(button)),
      condition_(std::move(condition)),
      command_(std::move(vars), std::move(native_command)),
      is_default_(is_default),
      vars_(command_.run_command()) {}

// An empty reply is returned but not kept, so the next call asks the site again. Once a reply is
// kept, get_children and get_jumping_type work from it without a further request.
awaitable<Json> InteractiveNode::get_info() {
  if (info_) co_return *info_;
  Json reply = co_await video_->get_edge_info(node_id_);
  if (!reply.empty()) info_ = std::make_shared<const Json>(reply);
  co_return reply;
}

// Each call builds new child nodes, and building a child runs its action, so a malformed
// "native_action" raises here and not when the child is visited. A reply without questions marks
// an ending and gives an empty list.
awaitable<std::vector<std::shared_ptr<InteractiveNode>>> InteractiveNode::get_children() {
  const Json reply = co_await get_info();
  std::vector<std::shared_ptr<InteractiveNode>> children;
  const Json* question = first_question(reply);
  if (!question) co_return children;
  for (const auto& choice : question->at("choices")) {
    std::optional<InteractiveButton> button;
    if (choice.contains("option")) {
      const auto align = choice.find("text_align");
      button.emplace(choice.at("option").get<std::string>(), coordinate_of(choice, "x"), coordinate_of(choice, "y"),
                     align == choice.end() || align->is_null() ? 0 : align->get<int>());
    }
    const auto is_default = choice.find("is_default");
    // The condition and the child both receive copies of this node's variables, but only the
    // child's copy goes through "native_action". With $a = 1 here and the action "$a=$a+1", the
    // condition is tested against 1 while the child holds 2.
    children.push_back(std::make_shared<InteractiveNode>(
        *video_, choice.at("id").get<std::int64_t>(), choice.at("cid").get<std::int64_t>(), vars_, std::move(button),
        InteractiveJumpingCondition(vars_, choice.at("condition").get<std::string>()),
        choice.at("native_action").get<std::string>(), is_default != choice.end() && utils::truthy(*is_default)));
  }
  co_return children;
}

// Raises on a node without questions, so callers check for children first.
awaitable<int> InteractiveNode::get_jumping_type() {
  const Json reply = co_await get_info();
  co_return reply.at("edges").at("questions").at(0).at("type").get<int>();
}

InteractiveButton InteractiveNode::get_self_button() const {
  return button_ ? *button_ : InteractiveButton("", -1.0, -1.0, 0);
}

InteractiveGraph::InteractiveGraph(InteractiveVideo& video, const Json& skin, std::int64_t root_cid)
    : video_(&video),
      skin_(std::make_shared<const Json>(skin)),
      root_(std::make_shared<InteractiveNode>(video, 0, root_cid, std::vector<InteractiveVariable>{})) {}

Json InteractiveGraph::get_skin() const { return *skin_; }

awaitable<std::shared_ptr<InteractiveNode>> InteractiveGraph::get_root_node() {
  // Id 0 doubles as the mark of the placeholder. The replacement takes its id and variables from
  // the reply but keeps the placeholder's cid, and pointers to the old root stay valid for whoever
  // holds them.
  if (root_->get_node_id() == 0) {
    const Json reply = co_await video_->get_edge_info();
    root_ = std::make_shared<InteractiveNode>(*video_, reply.at("edge_id").get<std::int64_t>(), root_->get_cid(),
                                              variables_of(reply));
  }
  co_return root_;
}

awaitable<std::vector<std::shared_ptr<InteractiveNode>>> InteractiveGraph::get_children() {
  co_return co_await root_->get_children();
}

// ---- the handle ---------------------------------------------------------------------------------

InteractiveVideo::InteractiveVideo(std::optional<std::string> bvid, std::optional<std::int64_t> aid,
                                   Credential credential)
    : Video(std::move(bvid), aid, std::move(credential)) {}

awaitable<std::int64_t> InteractiveVideo::get_cid() { co_return co_await Video::get_cid(0); }

awaitable<std::int64_t> InteractiveVideo::get_graph_version() {
  // Zero means "not asked yet", so only a non-zero version is kept for later calls.
  if (graph_version_ == 0) {
    const std::string bvid = co_await get_bvid();
    const std::int64_t cid = co_await get_cid();
    Api api(std::string(API_HOST) + "/x/player/v2", "GET", credential);
    api.update_params({{"bvid", bvid}, {"cid", cid}});
    const Json data = co_await api.result();
    graph_version_ = data.at("interaction").at("graph_version").get<std::int64_t>();
  }
  co_return graph_version_;
}

// Every edge request needs the aid, the graph version and a buvid, so the first call may trigger
// several requests before its own. Leaving out edge_id is what selects the root.
awaitable<Json> InteractiveVideo::get_edge_info(std::optional<std::int64_t> edge_id) {
  const std::int64_t aid = co_await get_aid();
  const std::int64_t version = co_await get_graph_version();
  const std::string buvid3 = (co_await get_buvid()).first;
  Json params = {{"aid", aid},  {"graph_version", version}, {"portal", 0},   {"screen", 0},
                 {"platform", "pc"}, {"choices", ""},        {"buvid", buvid3}};
  if (edge_id) params["edge_id"] = *edge_id;
  co_return co_await call_entry(kTable, "info.edge_info", std::move(params), nullptr, credential);
}

awaitable<std::shared_ptr<InteractiveGraph>> InteractiveVideo::get_graph() {
  if (!graph_) {
    // The root's edge information is read here only for its skin; the graph asks for it again in
    // get_root_node to learn the root's id and variables.
    const Json root = co_await get_edge_info();
    const std::int64_t cid = co_await get_cid();
    graph_ = std::make_shared<InteractiveGraph>(*this, root.at("edges").at("skin"), cid);
  }
  co_return graph_;
}

// Writes on behalf of the account, so it names the sessdata_then_bili_jct check, where the reading
// calls here leave the default.
awaitable<Json> InteractiveVideo::mark_score(int score) {
  const std::string bvid = co_await get_bvid();
  co_return co_await call_entry(kTable, "operate.mark_score", nullptr, {{"mark", score}, {"bvid", bvid}}, credential,
                                CredentialCheck::sessdata_then_bili_jct);
}

awaitable<Json> InteractiveVideo::up_get_ivideo_pages() {
  const std::string bvid = co_await get_bvid();
  co_return co_await call_entry(kTable, "info.videolist", {{"bvid", bvid}}, nullptr, credential);
}

awaitable<Json> InteractiveVideo::up_submit_story_tree(std::string story_tree) {
  Api api = entry_api(kTable, "operate.savestory", credential);
  api.no_csrf = true;
  // The csrf field is filled in by hand next to no_csrf; a credential without bili_jct sends it as
  // empty text instead of failing here.
  api.update_data({{"preview", "0"}, {"data", std::move(story_tree)}, {"csrf", credential.bili_jct.value_or("")}});
  // The body is a plain form: it is the response that may come compressed. A Content-Encoding
  // header claiming compression would make the site misread the body.
  api.update_headers({{"User-Agent",
                       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
                       "Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0"},
                      {"Referer", std::string(MEMBER_HOST)},
                      {"Accept-Encoding", "gzip, deflate, br"},
                      {"Content-Type", "application/x-www-form-urlencoded"},
                      {"Accept", "application/json, text/plain, */*"}});
  co_return co_await api.result();
}

}  // namespace mirawen::vidkit::interactive_video
