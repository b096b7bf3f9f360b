#include "services/learning_agent.hpp"

#include "core/json_util.hpp"
#include "core/user_data.hpp"
#include "utils/net_failure.hpp"
#include "utils/random.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace fs = std::filesystem;

namespace mirawen::services {

const std::string_view SYSTEM_PROMPT_DEEP_DIVE =
    "你是一个AI学习助手，能够使用多种工具帮助用户深入了解一个主题。\n"
    "\n"
    "工作方式：\n"
    "1. 根据用户想了解的主题，使用 search_bilibili 或 web_search 搜索相关资料\n"
    "2. 对B站搜索结果，使用 get_video_content 获取视频字幕/内容\n"
    "3. 在收集到足够资料后，使用 finalize_deep_dive 生成并保存综合学习报告\n"
    "4. 如果需要更多资料，可以多次搜索不同关键词\n"
    "5. 搜索时可以指定排序方式（newest=最新, most_played=最多播放, most_faved=最多收藏）\n"
    "\n"
    "注意：\n"
    "- 先分析主题，拆解为多个搜索关键词\n"
    "- 优先使用B站搜索（中文内容更好），必要时使用联网搜索\n"
    "- 收集到至少 3-5 个有效来源后再生成报告\n"
    "- 报告应该结构清晰：概念概述 → 关键知识点 → 重点难点 → 进一步学习建议\n"
    "- 用中文回复用户";

const std::string_view SYSTEM_PROMPT_QUIZ =
    "你是一个AI出题助手，能够使用多种工具生成考题。\n"
    "\n"
    "工作方式：\n"
    "1. 用户可以选择来源：B站视频(提供BV号) 或 知识库文件\n"
    "2. 使用 get_video_content 获取视频字幕，或使用 read_kb_file 读取知识库\n"
    "3. 使用 finalize_quiz 生成并保存考题\n"
    "4. 可以根据用户反馈调整题目（增加/减少题目、改变难度、换题型等）\n"
    "\n"
    "注意：\n"
    "- 题目必须基于原文内容，不要编造\n"
    "- 在生成考题前先确认内容是否足够\n"
    "- 用中文回复用户";

namespace {

constexpr std::size_t kSummaryTopicChars = 60;

Json function_tool(const char* name, const char* description, Json properties, Json required) {
  return {{"type", "function"},
          {"function",
           {{"name", name},
            {"description", description},
            {"parameters", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}}}};
}

Json string_param(const char* description) { return {{"type", "string"}, {"description", description}}; }
Json integer_param(const char* description) { return {{"type", "integer"}, {"description", description}}; }

Json video_content_tool() {
  return function_tool("get_video_content", "获取B站视频的字幕文本内容",
                       {{"bvid", string_param("B站视频BV号")}}, {"bvid"});
}

std::string fresh_id() { return utils::uuid4_hex().substr(0, 12); }

std::string agent_text_member(const Json& data, const char* key, std::string fallback = "") {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : fallback;
}

Json member_or(const Json& data, const char* key, Json fallback) {
  auto it = data.find(key);
  return it != data.end() ? *it : fallback;
}

void agent_say(bool verbose, const std::string& line, const char* colour) {
  if (!verbose) return;
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  std::string out = terminal ? std::string(colour) + line + "\033[0m\n" : line + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

fs::path SESSION_DIR() { return core::DATA_DIR() / "learning_sessions"; }

bool is_session_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

const Json& TOOLS_DEEP_DIVE() {
  static const Json tools = Json::array({
      function_tool("search_bilibili",
                    "搜索B站视频。支持多种排序方式：newest(最新发布), most_played(最多播放), most_faved(最多收藏), "
                    "most_danmaku(最多弹幕), default(综合排序)",
                    {{"query", string_param("搜索关键词")},
                     {"count", integer_param("返回数量，默认8")},
                     {"sort_by",
                      {{"type", "string"},
                       {"enum", {"default", "newest", "most_played", "most_faved", "most_danmaku", "most_comments"}},
                       {"description", "排序方式"}}}},
                    {"query"}),
      function_tool("web_search", "联网搜索网页内容",
                    {{"query", string_param("搜索关键词")}, {"count", integer_param("返回数量，默认5")}}, {"query"}),
      video_content_tool(),
      function_tool("finalize_deep_dive", "完成深入学习，保存综合学习报告。在收集到足够资料后调用此工具结束任务。",
                    {{"topic", string_param("学习主题")}, {"report", string_param("完整的Markdown格式学习报告内容")}},
                    {"topic", "report"}),
  });
  return tools;
}

const Json& TOOLS_QUIZ() {
  static const Json tools = Json::array({
      video_content_tool(),
      function_tool("list_kb_files", "列出知识库中的可用文件", Json::object(), Json::array()),
      function_tool("read_kb_file", "读取知识库文件内容", {{"filename", string_param("文件名或相对路径")}},
                    {"filename"}),
      function_tool("finalize_quiz", "完成出题，保存考题。生成考题后调用此工具结束任务。",
                    {{"source_title", string_param("考题来源标题")},
                     {"quiz_content", string_param("完整的考题内容(Markdown格式)，包含题目和答案")},
                     {"question_count", integer_param("题目数量")},
                     {"difficulty", string_param("难度：easy/medium/hard")}},
                    {"source_title", "quiz_content"}),
  });
  return tools;
}

// ---- the session ------------------------------------------------------------------------------

LearningAgentSession::LearningAgentSession(std::string id, std::string type)
    : session_id(id.empty() ? fresh_id() : std::move(id)),
      session_type(std::move(type)),
      created_at(utils::now_iso()),
      updated_at(created_at),
      messages_(std::make_unique<Json>(Json::array())),
      metadata_(std::make_unique<Json>(Json::object())),
      results_(std::make_unique<Json>(Json::array())) {}

LearningAgentSession::~LearningAgentSession() = default;
LearningAgentSession::LearningAgentSession(LearningAgentSession&&) noexcept = default;
LearningAgentSession& LearningAgentSession::operator=(LearningAgentSession&&) noexcept = default;

LearningAgentSession::LearningAgentSession(const LearningAgentSession& o)
    : session_id(o.session_id),
      session_type(o.session_type),
      topic(o.topic),
      created_at(o.created_at),
      updated_at(o.updated_at),
      messages_(std::make_unique<Json>(*o.messages_)),
      metadata_(std::make_unique<Json>(*o.metadata_)),
      results_(std::make_unique<Json>(*o.results_)) {}

LearningAgentSession& LearningAgentSession::operator=(const LearningAgentSession& o) {
  if (this != &o) *this = LearningAgentSession(o);
  return *this;
}

Json LearningAgentSession::to_dict() const {
  return {{"session_id", session_id}, {"session_type", session_type}, {"topic", topic},
          {"messages", *messages_},  {"created_at", created_at},      {"updated_at", updated_at},
          {"metadata", *metadata_},  {"results", *results_}};
}

LearningAgentSession LearningAgentSession::from_dict(const Json& data) {
  if (!data.is_object()) throw std::invalid_argument("会话数据不是 JSON 对象");
  LearningAgentSession s(agent_text_member(data, "session_id"), agent_text_member(data, "session_type", "deep_dive"));
  s.topic = agent_text_member(data, "topic");
  s.created_at = agent_text_member(data, "created_at");
  s.updated_at = agent_text_member(data, "updated_at");
  *s.messages_ = member_or(data, "messages", Json::array());
  *s.metadata_ = member_or(data, "metadata", Json::object());
  *s.results_ = member_or(data, "results", Json::array());
  return s;
}

void LearningAgentSession::save() {
  fs::create_directories(SESSION_DIR());
  updated_at = utils::now_iso();
  // Atomic, unlike a write in place: a crash or a listing at the same moment never meets half a file.
  utils::atomic_write_file(SESSION_DIR() / (session_id + ".json"), utils::dump_json(to_dict(), 2));
}

std::optional<LearningAgentSession> LearningAgentSession::load(std::string_view id) {
  if (!is_session_id(id)) return std::nullopt;
  const fs::path file = SESSION_DIR() / (std::string(id) + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return from_dict(utils::parse_json(core::detail::read_file_bytes(file)));
}

std::vector<SessionSummary> LearningAgentSession::list_sessions(std::string_view type) {
  std::vector<SessionSummary> out;
  std::error_code ec;
  if (!fs::is_directory(SESSION_DIR(), ec)) return out;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const auto& entry : fs::directory_iterator(SESSION_DIR(), ec)) {
    if (entry.path().extension() != ".json" || !entry.is_regular_file(ec)) continue;
    files.emplace_back(entry.last_write_time(ec), entry.path());
  }
  // Equal times fall back to the name, so the order never depends on the folder's.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (const auto& [mtime, path] : files) {
    Json data;
    try {
      data = utils::parse_json(core::detail::read_file_bytes(path));
    } catch (const std::exception&) {
      continue;
    }
    if (!data.is_object()) continue;
    const Json stored_type = member_or(data, "session_type", Json());
    if (!type.empty() && !(stored_type.is_string() && stored_type.get<std::string>() == type)) continue;
    const Json messages = member_or(data, "messages", Json::array());
    out.push_back({agent_text_member(data, "session_id", path.stem().string()), agent_text_member(data, "session_type", "?"),
                   utils::cp_cut(agent_text_member(data, "topic"), kSummaryTopicChars),
                   messages.is_array() || messages.is_object() ? messages.size() : 0,
                   agent_text_member(data, "updated_at")});
  }
  return out;
}

// ---- one turn ---------------------------------------------------------------------------------

awaitable<std::string> run_learning_agent(LearningAgentSession& session, std::string user_input, int max_tool_rounds,
                                          bool verbose) {
  if (_live_config().value("api_key", "").empty())
    co_return "API 未配置，请在用户数据目录的 config.json 中设置 unified_api_key";

  const bool deep_dive = session.session_type == "deep_dive";
  Json& messages = session.messages();
  if (!messages.is_array() || messages.empty()) {
    messages = Json::array({{{"role", "system"}, {"content", deep_dive ? SYSTEM_PROMPT_DEEP_DIVE : SYSTEM_PROMPT_QUIZ}}});
    session.topic = user_input;
    messages.push_back(
        {{"role", "user"}, {"content", "用户请求：" + user_input + "\n\n请按步骤执行，完成后再调用 finalize 工具结束。"}});
  } else if (!utils::strip(user_input).empty()) {
    messages.push_back({{"role", "user"}, {"content", std::string(utils::strip(user_input))}});
  }

  std::optional<Json> finalized;
  AiToolOptions options;
  options.temperature = 0.5;
  options.max_tokens = 4096;
  options.timeout = 180;
  options.verbose = verbose;
  options.max_tool_rounds = max_tool_rounds;
  options.tool_handler = _make_tool_handler(session, [&finalized](const Json& result) { finalized = result; });

  agent_say(verbose,
      "[AGENT] 会话 " + session.session_id + " | 类型: " + session.session_type + " | 历史消息: " +
          std::to_string(messages.size()) + " 条",
      "\033[96m");
  std::string reply, failure;
  try {
    reply = co_await call_ai_with_tools(messages, deep_dive ? TOOLS_DEEP_DIVE() : TOOLS_QUIZ(), std::move(options));
  } catch (const AiCallError& e) {
    failure = utils::failure_words(e);
  }
  if (!failure.empty()) {
    reply = "❌ Agent 执行出错: " + failure;
    agent_say(verbose, "[AGENT] 错误: " + failure, "\033[91m");
  }

  messages.push_back({{"role", "assistant"}, {"content", reply}});
  session.save();

  if (finalized && finalized->is_object()) {
    const Json path = finalized->value("saved_path", Json());
    if (path.is_string() && !path.get<std::string>().empty()) reply += "\n\n✅ 已保存至: " + path.get<std::string>();
  }
  co_return reply;
}

}  // namespace mirawen::services
