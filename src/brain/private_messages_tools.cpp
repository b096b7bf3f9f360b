// The chat agent's tools for a message: the plan of what to look up or do (keyword rules, then the
// model's plan read into a typed value), the talker's public profile, and the progress note sent
// while a video is read.

#include "brain/private_messages.hpp"
#include "brain/private_messages_detail.hpp"

#include "brain/decision.hpp"
#include "brain/outbox.hpp"
#include "brain/work_items.hpp"
#include "services/_services_ai.hpp"
#include "utils/cancellation.hpp"
#include "utils/display.hpp"
#include "utils/helpers.hpp"
#include "utils/json_access.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace mirawen::brain {
using private_messages_detail::bvid_pattern;
using private_messages_detail::has_text;
using private_messages_detail::int_of;
using private_messages_detail::is_empty_value;
using private_messages_detail::load_config_file;
using private_messages_detail::message_contains_any;
using private_messages_detail::message_part;
using private_messages_detail::message_text_of;
using private_messages_detail::stored_agent_settings;
using private_messages_detail::strip_text;
using utils::member;
using utils::number_of;

namespace {

// Gives the leftmost BV id in the text, or an empty string when there is none. The keyword plan
// uses it on the talker's own message, and last_bvid on the conversation.
std::string first_bvid(std::string_view text) {
  auto m = bvid_pattern().search(text);
  return m ? std::string(m->str()) : std::string();
}

// Takes the match nearest the end of the text, so that words like "that one just now" point to the
// video mentioned last. Empty when the text holds no BV id.
std::string last_bvid(std::string_view text) {
  auto all = bvid_pattern().find_all(text);
  return all.empty() ? std::string() : std::string(all.back().str());
}

// This list decides three things at once: which plan members start as false, which names are
// looked for in the model's answer, and which members are merged by "or" rather than replaced. A
// new yes/no tool has to be added here as well as to the prompt, or the merge treats its value as
// text.
const std::vector<std::string>& boolean_plan_keys() {
  static const std::vector<std::string> keys = {
      "self_status",     "my_videos",        "sender_videos",         "inspect_sender_latest",
      "recommend_videos", "recent_favorites", "recommend_from_memory", "recent_watched",
      "recent_comments", "private_history",  "social_follow_check",   "reminder_request"};
  return keys;
}

// Text members start as an empty string, which means the tool is not wanted. The model's "reason"
// is left out on purpose of the merge: read_tool_plan adds it to the names it reads, and the
// keyword plan has no such member.
const std::vector<std::string>& text_plan_keys() {
  static const std::vector<std::string> keys = {
      "search_followers", "search_followings", "video_search",   "creator_search",    "knowledge_search",
      "inspect_video",    "like_video",        "favorite_video", "coin_video",        "social_target_uid",
      "action_reason"};
  return keys;
}

bool is_boolean_plan_key(const std::string& key) {
  const auto& keys = boolean_plan_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The members of a tool plan that make the account act on the site (a like, favourite or coin, a
// follow) and the reason that goes with them.
const std::vector<std::string>& site_action_plan_keys() {
  // social_follow_check is also a boolean plan key, so it takes part in the "or" merge like the
  // others, but it is dropped together with the actions when an answer had to be repaired.
  static const std::vector<std::string> keys = {"like_video",          "favorite_video",    "coin_video",
                                                "social_follow_check", "social_target_uid", "action_reason"};
  return keys;
}

// Whether a site-action member of the model's plan holds what its action needs: nothing, or a BV id
// for a video action, a user id for the follow target, true for the follow check, a text for the reason.
bool site_action_in_range(const std::string& key, const Json& value) {
  // An empty value asks for no action, so it passes whatever the key is.
  if (is_empty_value(value)) return true;
  if (key == "social_follow_check") return value.is_boolean();
  if (key == "action_reason") return value.is_string();
  if (key == "social_target_uid") {
    // Integers and strings are both accepted as a user id and brought to one text form. Any other
    // type, such as a boolean or a fraction, becomes an empty string and fails the digit test
    // below.
    const std::string uid = value.is_number_unsigned() || value.is_number_integer() ? message_text_of(value)
                            : value.is_string()                                      ? strip_text(value.get<std::string>())
                                                                                     : std::string();
    return !uid.empty() && std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  // This only tests that a BV id can be got out of the value. The normalized form is not stored,
  // so the plan keeps the text as the model wrote it.
  return value.is_string() && !services::BiliToolbox::_normalize_bvid(value).empty();
}

// The model's tool plan. Usable when the answer was read whole and every site-action member holds
// what its action needs; repaired when its members had to be salvaged one by one (those the answer's
// end cut off are left out) or a site-action member is out of range: then no site-action member is
// kept; unusable when no map could be read.
ModelAnswer<Json> read_tool_plan(std::string_view answer) {
  std::vector<std::string> keys = boolean_plan_keys();
  keys.insert(keys.end(), text_plan_keys().begin(), text_plan_keys().end());
  keys.push_back("reason");
  MappingReading reading = read_ai_mapping(answer, keys);
  if (!reading.map.is_object()) {
    return {AnswerState::kUnusable, Json(), reading.cut.empty() ? "回答中没有可读的工具计划" : salvage_note(reading)};
  }
  // The note doubles as the state: while it is empty the answer counts as usable, and any text in
  // it leads to the repaired branch. A salvaged answer therefore starts out as repaired before a
  // single member has been checked.
  std::string note = reading.whole ? std::string() : salvage_note(reading);
  for (const auto& key : site_action_plan_keys()) {
    // Only the first bad member is described, since one is enough to drop the whole group.
    const Json& value = member(reading.map, key.c_str());
    if (note.empty() && !site_action_in_range(key, value)) note = key + " 的值不可用: " + utils::cp_cut(value.dump(), 40);
  }
  if (note.empty()) return {AnswerState::kUsable, std::move(reading.map), {}};
  // The group goes as a whole: if coin_video is out of range, a valid like_video is removed too,
  // while lookups such as my_videos stay. The merge in plan_tools_for_message then does not see
  // these keys and leaves the keyword rules' values for them as they were.
  for (const auto& key : site_action_plan_keys()) reading.map.erase(key);
  return {AnswerState::kRepaired, std::move(reading.map), std::move(note)};
}

// Cleaned for name and query extraction: punctuation turned into spaces.
std::string clean_for_extraction(std::string_view text) {
  std::string out(text);
  for (std::string_view mark : {"?", "？", "!", "！", ",", "，", ".", "。", ":", "："}) {
    // A space, not nothing, takes the mark's place, so that words on both sides of it stay apart
    // for split_ws.
    out = utils::replace_all(out, mark, " ");
  }
  return out;
}

std::string strip_trailing_particles(std::string_view text) {
  std::string s(text);
  static constexpr std::array<std::string_view, 8> kTail = {"吗", "呢", "啊", "呀", "嘛", "么", "的", " "};
  // Passes are repeated until one removes nothing, because cutting one particle can expose another
  // that stands earlier in the list. "好吗的" loses 的 in the first pass and 吗 in the second, leaving
  // "好". Text made up only of particles ends up empty.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto tail : kTail) {
      if (!s.empty() && s.ends_with(tail)) {
        s.resize(s.size() - tail.size());
        changed = true;
      }
    }
  }
  return s;
}

}  // namespace

// The first marker in list order that occurs in the text decides, not the one that stands first in
// the text. The name is the first word after it, without trailing particles: "你认识小明吗？" gives "小明吗"
// after 认识 and then "小明". A marker with nothing after it gives an empty name; without a marker the
// whole cleaned text is used.
std::string SitePrivateMessageManager::_extract_possible_name(std::string_view text) {
  const std::string cleaned = clean_for_extraction(text);
  for (std::string_view marker : {"知道", "认识", "见过", "找一下", "搜一下"}) {
    const auto at = cleaned.find(marker);
    if (at == std::string::npos) continue;
    const auto words = utils::split_ws(std::string_view(cleaned).substr(at + marker.size()));
    if (words.empty()) return "";
    return utils::cp_cut(strip_trailing_particles(words.front()), 20);
  }
  return utils::cp_cut(strip_trailing_particles(utils::strip(cleaned)), 20);
}

// Takes what follows the first usable marker, drops one leading measure word and cuts the rest to
// 40: "推荐几个猫咪视频" becomes "几个猫咪视频" and then "猫咪视频".
std::string SitePrivateMessageManager::_extract_video_query(std::string_view text) {
  const std::string cleaned = strip_text(clean_for_extraction(text));
  for (std::string_view marker : {"关于", "搜索", "想看", "喜欢", "推荐", "不懂"}) {
    const auto at = cleaned.find(marker);
    if (at == std::string::npos) continue;
    std::string rest = strip_text(std::string_view(cleaned).substr(at + marker.size()));
    // Unlike in the name extraction, a marker at the very end does not settle the result. "有什么推荐"
    // has nothing after 推荐, so the search goes on and ends with the whole cleaned text.
    if (rest.empty()) continue;
    for (std::string_view lead : {"几个", "一些", "一下", "点", "个"}) {
      if (rest.starts_with(lead)) {
        rest = rest.substr(lead.size());
        break;
      }
    }
    return utils::cp_cut(strip_text(rest), 40);
  }
  return utils::cp_cut(cleaned, 40);
}

// Builds a plan from keywords alone, without any request. The rules run in order and later ones
// overwrite earlier ones, so moving a block can change the plan. The conversation is consulted
// only to find which video a vague phrase means.
Json SitePrivateMessageManager::_heuristic_tool_plan(std::string_view text, std::string_view conversation) {
  Json plan = Json::object();
  // Each known key is written first, so that later steps can read a member with its expected type,
  // as the get<bool>() on recent_watched does; on a missing member that call would throw.
  for (const auto& key : boolean_plan_keys()) plan[key] = false;
  for (const auto& key : text_plan_keys()) plan[key] = "";
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return has_text(text, w); });
  };

  if (has({"粉丝", "关注", "主页", "你是谁", "你号", "账号", "数据"})) plan["self_status"] = true;
  if (has({"你的视频", "投稿", "作品", "发过"})) plan["my_videos"] = true;
  const bool sender_video_request = has({"我发的", "我的投稿", "我最新视频", "我新发的视频", "我的最新视频", "我这个视频"});
  if (sender_video_request) {
    // "我的投稿" also contains 投稿 and has just switched on my_videos, which means the account's own
    // uploads. The talker is asking about theirs, so that is taken back.
    plan["my_videos"] = false;
    plan["sender_videos"] = true;
    if (has({"看", "评价", "分析", "讲讲", "怎么样", "最新"})) plan["inspect_sender_latest"] = true;
  }
  if (has({"知道", "认识", "见过", "有没有", "是不是你粉丝"})) {
    // The wording does not tell on which side the person is to be found, so the same name is
    // looked up among followers and followings.
    const std::string name = _extract_possible_name(text);
    plan["search_followers"] = name;
    plan["search_followings"] = name;
  }
  // Becomes true only when a vague phrase is matched by a BV id in the conversation. Without one,
  // a question like "这个视频怎么样" falls through to the keyword search below.
  bool vague_reference = false;
  if (has({"这是什么", "这是啥", "这个是什么", "你发的这个", "刚才那个", "这个视频", "这视频", "快看看", "怎么样", "如何",
           "好不好", "值不值得"})) {
    const std::string bvid = last_bvid(conversation);
    if (!bvid.empty()) {
      plan["inspect_video"] = bvid;
      vague_reference = true;
    }
  }
  // Skipped when the video meant is already known, since words such as 视频 would otherwise start a
  // search for the question itself.
  if (!vague_reference && !sender_video_request &&
      has({"视频", "推荐", "搜索", "想看", "喜欢", "相关", "不懂", "是什么", "怎么学"})) {
    plan["video_search"] = _extract_video_query(text);
  }
  if (has({"最近刷到", "最近看了", "最近看的", "看过什么", "刷到啥", "有意思的视频"})) {
    plan["recent_watched"] = true;
    // "有意思的视频" contains 视频 and has set a search just above. The question is about what the account
    // has watched, so the search is cleared; this block must stay after that one.
    plan["video_search"] = "";
  }
  if (has({"收藏过", "收藏夹", "本地收藏"})) plan["recent_favorites"] = true;
  if (has_text(text, "推荐") && has({"看过", "刷过", "收藏", "学过", "知识库", "笔记"})) {
    plan["recommend_from_memory"] = true;
    plan["recommend_videos"] = false;
  }
  // A question about what was watched recently must not be answered from the recommendation feed,
  // so recent_watched, decided above, blocks it.
  if (has({"刷视频", "推荐流", "随便看看"}) && !plan["recent_watched"].get<bool>()) plan["recommend_videos"] = true;
  if (has({"找一下UP", "搜索UP", "搜UP", "找主播", "搜索主播"})) plan["creator_search"] = _extract_possible_name(text);
  if (has({"最近评论", "发过的评论", "评论了什么", "评论记录", "刚才评论"})) plan["recent_comments"] = true;
  if (has({"私信记录", "之前聊", "刚才聊", "第一句话", "第一个问题", "我们聊过"})) plan["private_history"] = true;
  if (has({"学到的知识", "学到了什么", "知识库", "知识笔记", "笔记里", "你记得"})) {
    plan["knowledge_search"] = utils::cp_cut(text, 80);
  }
  const std::string explicit_bvid = first_bvid(text);
  if (!explicit_bvid.empty() && has({"看", "分析", "评价", "讲讲", "了解", "视频", "内容"})) {
    // A BV id written in the message itself replaces one that was taken from the conversation
    // above.
    plan["inspect_video"] = explicit_bvid;
  }
  // An action on a video needs a definite target: the id in the message, or the word "latest" when
  // the talker speaks of their own uploads. Otherwise the target is empty and the like, favourite
  // and coin rules are skipped, even if the conversation names a video.
  const std::string target = !explicit_bvid.empty() ? explicit_bvid : sender_video_request ? "latest" : "";
  if (!target.empty()) {
    // These rules are independent, so one message can set several actions. They share one
    // action_reason, and the last rule that matches writes it.
    if (has({"点赞", "点个赞", "赞一下"})) {
      plan["like_video"] = target;
      plan["action_reason"] = "用户明确要求为指定视频点赞";
    }
    if (has({"收藏", "收进收藏夹"})) {
      plan["favorite_video"] = target;
      plan["action_reason"] = "用户明确要求收藏指定视频";
    }
    if (has({"投币", "投个币", "给个币", "三连"})) {
      plan["coin_video"] = target;
      plan["action_reason"] = "用户明确要求为指定视频投币";
    }
    if (has({"互动"})) {
      plan["like_video"] = target;
      plan["favorite_video"] = target;
      plan["action_reason"] = "主人明确要求与指定视频互动";
    }
  }
  if (has({"关注我", "关注一下我", "可以关注", "能关注", "求关注", "取关", "取消关注"})) plan["social_follow_check"] = true;
  // Matched against the raw text, because clean_for_extraction would turn the dots of the link
  // into spaces. "关注 space.bilibili.com/12345" gives the target "12345"; the link without a follow
  // or unfollow word sets nothing.
  static const utils::Regex space_link("space\\.bilibili\\.com/(\\d+)");
  if (auto m = space_link.search(text); m && has({"关注", "取关", "取消关注"})) {
    plan["social_target_uid"] = std::string(m->str(1));
    plan["social_follow_check"] = true;
  }
  if (has({"提醒我", "叫我", "到点提醒"})) plan["reminder_request"] = true;
  return plan;
}

// The keyword plan is made first and serves as the result whenever the model cannot be asked,
// fails or answers unreadably. Otherwise the two plans are merged. The arguments are taken by
// value because the coroutine still needs them after it has been suspended.
awaitable<Json> SitePrivateMessageManager::plan_tools_for_message(Json record, std::string conversation) {
  const std::string text = message_text_of(member(record, "content"));
  const Json talker = member(record, "talker_id");
  Json plan = _heuristic_tool_plan(text, conversation);
  // Used only as a line in the prompt. The returned plan is not filtered by it, so an action in
  // the plan says nothing about whether this talker may have it done.
  const bool owner = state_->toolbox->is_owner(talker);

  if (const auto cfg = load_config_file()) {
    const Json& enabled = member(member(member(*cfg, "private_message"), "agent"), "enabled");
    // A missing setting counts as switched on. When it is off, the plan is blanked rather than
    // returned empty, so the caller still finds the usual members.
    if (!enabled.is_null() && !utils::truthy(enabled)) {
      for (const auto& key : boolean_plan_keys()) plan[key] = false;
      for (const auto& key : text_plan_keys()) plan[key] = "";
      co_return plan;
    }
  }
  if (!is_api_configured()) co_return plan;

  try {
    std::string prompt =
        "你要决定回复B站私信前是否需要查工具。只返回JSON。\n"
        "字段：\n"
        "self_status: true/false\nmy_videos: true/false\nsender_videos: true/false\ninspect_sender_latest: true/false\n"
        "recommend_videos: true/false\nrecent_favorites: true/false\nrecommend_from_memory: true/false\n"
        "recent_watched: true/false\nrecent_comments: true/false\nprivate_history: true/false\n"
        "social_follow_check: true/false\nreminder_request: true/false\n"
        "search_followers: 粉丝关键词或空\nsearch_followings: 关注关键词或空\nvideo_search: 视频搜索词或空\n"
        "creator_search: UP主名称或空\nknowledge_search: 知识库查询词或空\ninspect_video: 需要细看的BV号或空\n"
        "like_video: 要点赞的BV号或空\nfavorite_video: 要收藏的BV号或空\ncoin_video: 要投币的BV号或空\n"
        "social_target_uid: 仅主人指定的目标 UID，否则为空\naction_reason: 具体理由\nreason: 简短理由\n"
        "规则：\n"
        "- 对方问自己最新投稿用 sender_videos；要求看、评价或分析它时再加 inspect_sender_latest。\n"
        "- 账号最近看了什么必须来自 recent_watched，不要用首页推荐冒充。\n"
        "- 普通推荐请求用 recommend_videos；根据看过、收藏或学过的内容推荐用 recommend_from_memory（观看历史、本地收藏和笔记）。\n"
        "- 找UP主或主播用 creator_search，它只返回公开候选，绝不会关注。\n"
        "- 主人要关注某个UP主必须给出 UID 或个人空间链接，关注仍需通过社交判断和行为审核。\n"
        "- 只有需要新视频时才用 video_search 和 recommend_videos。\n"
        "- 最近评论用 recent_comments；双方之前聊过什么用 private_history。\n"
        "- 学到的知识用 knowledge_search，填主题词。\n"
        "- BV号或视频链接并要求看、分析或评价时用 inspect_video。\n"
        "- like_video、favorite_video、coin_video 是平台写操作，只在明确要求或理由充分时填写，非主人一律拒绝。\n"
        "- 主人要求在某个时间或一段时间后提醒时设 reminder_request，它只创建本地提醒；时间不明确就请对方给出确切日期或时间。\n"
        "- 投币要保守并给出具体 action_reason；进入审核队列的操作绝不能说成已完成。\n"
        "当前发信人是否为主人: " +
        std::string(owner ? "True" : "False") +
        "\n社交规则：提到关注或取关且需要进一步判断时，或长期有价值的自然聊天需要模型判断是否关注时，设 "
        "social_follow_check；工具会读取公开资料并再次判断；非主人既不能指定其他 UID，也不能要求取关。\n"
        "私信内容: " +
        text + "\n已有上下文:" + conversation;
    Json messages = Json::array({message_part("system", "你是工具调度器，只返回严格JSON。"), message_part("user", prompt)});
    services::AiCallOptions options;
    options.timeout = 30;
    options.verbose = false;
    const std::string answer = co_await services::call_ai(std::move(messages), options);
    const ModelAnswer<Json> read = read_tool_plan(answer);
    if (!read.readable()) {
      utils::log("私信工具规划回答无法读取（" + read.note + "），使用关键词规则", "WARN");
      co_return plan;
    }
    // A repaired answer is still merged for its lookups; its site-action members were already
    // removed by read_tool_plan.
    if (!read.usable()) utils::log("私信工具规划回答不完整（" + read.note + "），不据此执行平台操作", "WARN");
    const Json& decoded = read.value;
    // The merge writes to a copy, so plan stays the pure keyword result that the loop compares
    // with and that the error path returns.
    Json merged = plan;
    for (auto it = decoded.begin(); it != decoded.end(); ++it) {
      const std::string& key = it.key();
      if (is_boolean_plan_key(key)) {
        // The model can switch a tool on but not off: if the keywords set recent_watched, a false
        // from the model leaves it true.
        merged[key] = utils::truthy(member(plan, key.c_str())) || utils::truthy(*it);
      } else if (!is_empty_value(*it)) {
        // For text members the model's wording wins when it has any. With "猫咪视频" from the
        // keywords, a "猫" from the model replaces it, while an empty answer keeps the keywords'
        // text.
        merged[key] = *it;
      } else {
        const Json& kept = member(plan, key.c_str());
        // A key the keyword plan does not know, such as an empty "reason", is stored as an empty
        // string instead of null.
        merged[key] = kept.is_null() ? Json("") : kept;
      }
    }
    co_return merged;
  } catch (const std::exception& e) {
    // Cancellation is not logged as a failure, but it is not passed on either: control reaches the
    // return below and the caller gets the keyword plan.
    if (!utils::is_cancellation(e)) {
      utils::log(std::string("私信工具规划失败，使用关键词规则: ") + e.what(), "WARN");
    }
  }
  co_return plan;
}

// Returns the talker's public card from the stored profile while it is fresh, and otherwise
// fetches and stores a new one. When fetching fails, the old card is returned whatever its age, or
// an empty object if there was none. Switched off by setting, it returns an empty object without
// looking at the cache.
awaitable<Json> SitePrivateMessageManager::_sender_public_context_for_message(Json record, Json profile) {
  const Json settings = stored_agent_settings();
  const Json& enabled = member(settings, "sender_public_context_enabled");
  if (!enabled.is_null() && !utils::truthy(enabled)) co_return Json::object();
  double hours = 12;
  const Json& configured = member(settings, "sender_public_context_refresh_hours");
  // A missing or blank setting, like one that is not a number, leaves the default of 12 hours.
  if (!configured.is_null() && !(configured.is_string() && strip_text(configured.get<std::string>()).empty())) {
    hours = number_of(configured).value_or(12);
  }
  // Whole hours between one hour and a week: 0.5 is floored to 0 and raised to 1, 36.7 becomes 36,
  // and 500 becomes 168.
  hours = std::clamp(std::floor(hours), 1.0, 168.0);

  const Json& cached_raw = member(profile, "public_context");
  const Json cached = cached_raw.is_object() ? cached_raw : Json::object();
  const std::string text = message_text_of(member(record, "content"));
  static constexpr std::array<std::string_view, 6> kFresh = {"最新动态", "最近动态", "主页", "最新投稿", "最近投稿", "新视频"};
  // Words asking for something new skip the cache. A stored card whose time cannot be parsed is
  // fetched again as well, since its age is unknown.
  if (!message_contains_any(text, kFresh) && !cached.empty()) {
    if (auto at = utils::parse_iso_datetime(message_text_of(member(cached, "retrieved_at")))) {
      const double age = std::chrono::duration<double>(std::chrono::system_clock::now() - at->time_point()).count();
      if (age < hours * 3600) co_return cached;
    }
  }
  const Json talker = member(record, "talker_id");
  const std::string name_hint = message_text_of(member(record, "sender_name"));
  const Json& dynamics = member(settings, "sender_dynamics_enabled");
  const bool include_dynamics = dynamics.is_null() || utils::truthy(dynamics);
  Json card;
  try {
    card = co_await state_->toolbox->sender_public_context(talker, name_hint, include_dynamics);
  } catch (const std::exception& e) {
    if (!utils::is_cancellation(e)) {
      utils::log("读取私信用户公开资料失败 @" + message_text_of(talker) + ": " + e.what(), "WARN");
    }
    co_return cached;
  }
  // An error reported inside the card is treated like a thrown one, so it does not overwrite the
  // stored card.
  if (!card.is_object() || card.contains("error")) co_return cached;
  std::string display = message_text_of(member(card, "name"));
  if (display.empty()) display = name_hint;
  // The card is stored under public_context, where a later call looks for it in the profile.
  // Freshness is judged by the retrieved_at inside the card, not by the public_context_at copy
  // next to it.
  state_->context.update_profile(talker, Json{{"display_name", display},
                                              {"public_context", card},
                                              {"public_context_at", member(card, "retrieved_at")}});
  co_return card;
}

// The parameters are references that are read after suspension points, so the caller must keep all
// three alive until the coroutine has finished.
awaitable<void> SitePrivateMessageManager::_send_video_inspection_progress(const Json& record, const Json& plan,
                                                                          const std::string& conversation) {
  if (!utils::truthy(member(record, "_auto_reply_enabled"))) co_return;
  const std::string bvid = message_text_of(member(plan, "inspect_video"));
  // The whole value must be a BV id. inspect_video may come from the model, and read_tool_plan
  // does not check that member, so a link or free text ends here without a note.
  if (!bvid_pattern().full_match(bvid)) co_return;
  std::string subject = "这个视频";
  static const utils::Regex title("《([^》\\n]{1,160})》");
  // The last title in 《》 marks in the conversation is used, up to 160 characters long and on one
  // line; without one the note keeps the general wording.
  if (auto all = title.find_all(conversation); !all.empty()) subject = "《" + std::string(all.back().str(1)) + "》";
  const std::array<std::string, 3> texts = {"我先去核对一下" + subject + "的内容，读到可靠资料后再和你说。",
                                            "收到，我先看看" + subject + "，等会把能确认的部分告诉你。",
                                            "我先把" + subject + "的标题、简介和能读到的内容过一遍，稍后回来聊。"};
  // Both bounds of the distribution are included, so 0 to 2 covers the three texts; a change in
  // their number needs a change here.
  const std::string& progress = texts[std::uniform_int_distribution<std::size_t>(0, 2)(state_->dice)];
  const std::string talker = message_text_of(member(record, "talker_id"));
  try {
    // Once per message, also when its reply is tried again.
    const PostOutcome result = co_await send_once(WorkItems::post_key("progress", message_text_of(member(record, "id"))),
                                                  int_of(member(record, "talker_id")), progress,
                                                  Json{{"progress_update", true}, {"progress_bvid", bvid}}, true);
    // "Sent" only for what went out now: an earlier run's note, or one that waits, is said as it is.
    if (result.sent() && result.how != PostOutcome::How::kEarlier) {
      utils::log("[Agent] 已发送视频阅读进度 @" + talker + ": " + bvid, "BRAIN");
    } else {
      // A note sent by an earlier run or waiting in the queue is a normal end and is logged as
      // INFO; other outcomes are warnings.
      const bool fine = result.sent() || result.how == PostOutcome::How::kQueued;
      utils::log("[Agent] " + outcome_words(result, "视频阅读进度") + " @" + talker, fine ? "INFO" : "WARN");
    }
  } catch (const std::exception& e) {
    // Errors stop here, so a progress note that could not be sent does not keep the caller from
    // going on with the video.
    if (!utils::is_cancellation(e)) {
      utils::log("[Agent] 视频阅读进度发送失败，继续处理内容 @" + talker + ": " + e.what(), "WARN");
    }
  }
}

}  // namespace mirawen::brain
