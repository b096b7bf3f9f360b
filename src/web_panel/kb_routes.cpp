// The knowledge-base routes: statistics, the note list, reading and deleting notes, the tutor over
// notes, the user's custom knowledge entries and the followed uploaders. Every note path from a
// request is resolved (links included) and must stay inside the active knowledge-base folder.

#include "core/json_util.hpp"
#include "corvane_bot/kb_search.hpp"
#include "knowledge/custom_knowledge.hpp"
#include "knowledge/kb_classifier.hpp"
#include "services/_services_ai.hpp"
#include "services/knowledge_tutor.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/random.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "web_panel/panel_impl.hpp"
#include "web_panel/watch_history.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// `rel` below `root`, resolved; nothing when it leads outside `root` (a ".." step or a link).
std::optional<fs::path> inside(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path target = fs::weakly_canonical(base / fs::path(rel).relative_path(), ec);
  if (ec) return std::nullopt;
  if (!utils::lies_within(target, base)) return std::nullopt;
  return target;
}

// The requested paths: a list, or one text as a one-item list.
std::vector<std::string> requested_paths(const Json& body) {
  std::vector<std::string> out;
  if (auto it = body.find("rel_paths"); it != body.end() && it->is_array()) {
    for (const Json& p : *it) {
      if (p.is_string()) out.push_back(p.get<std::string>());
    }
  }
  if (out.empty()) {
    std::string one = body_text(body, "rel_path");
    if (!one.empty()) out.push_back(one);
  }
  return out;
}

std::string file_stamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(utils::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// A number member; 0 when absent or not a number.
double member_number(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string normalised_rel(std::string_view rp) { return utils::replace_all(utils::strip(rp), "\\", "/"); }

bool ends_with_md(const std::string& name) {
  return name.size() >= 3 && utils::ascii_lower(name.substr(name.size() - 3)) == ".md";
}

Json kb_stats(const fs::path& kb) {
  Json categories = Json::object();
  if (!fs::is_directory(kb)) return {{"exists", false}, {"total_files", 0}, {"categories", categories}};
  int total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(kb, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || !it->path().filename().string().ends_with(".md")) continue;
    ++total;
    const fs::path folder = it->path().parent_path().lexically_relative(kb);
    std::vector<std::string> parts;
    for (const auto& part : folder) {
      if (part != ".") parts.push_back(part.string());
    }
    if (parts.size() > 3) continue;
    std::string name = parts.empty() ? "根目录" : utils::join(parts, "/");
    categories[name] = categories.value(name, 0) + 1;
  }
  return {{"exists", true}, {"total_files", total}, {"categories", categories}};
}

// `text` as a JSON string: what the JSON library writes (invalid bytes replaced, control
// characters as \u00xx), without building a value first.
void put_text(std::string& out, std::string_view text) {
  if (!utils::is_valid_utf8(text)) return put_text(out, utils::fix_utf8(text));
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void put_member(std::string& out, std::string_view key, std::string_view text) {
  out += ",\"";
  out += key;
  out += "\":";
  put_text(out, text);
}

void put_value(std::string& out, std::string_view key, const Json& value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The list answer {ok, total, files} as JSON text, each note written straight from the scan with
// what the history card and the metadata cache add: over 10,000 notes a document tree of the
// answer would cost about as much as the scan itself.
std::string note_list_answer(const fs::path& data_dir, const fs::path& kb) {
  std::map<std::string, Json> cards;
  for (const Json& card : _watch_history_cards(data_dir, kb)) cards.emplace(member_text(card, "bvid"), card);
  const Json meta_cache = read_json(data_dir / WATCH_HISTORY_METADATA_FILE, Json::object());
  // The cache keeps its stored order, so a lookup in it is a linear search: index it once.
  std::unordered_map<std::string, const Json*> metas;
  if (meta_cache.is_object()) {
    for (const auto& [id, m] : meta_cache.items()) {
      if (m.is_object()) metas.emplace(id, &m);
    }
  }
  static const Json empty = Json::object();
  const std::vector<services::NoteFileInfo> notes = services::scan_md_files(kb);
  std::string out;
  // About 700 bytes a note without a card, a little more with one.
  out.reserve(64 + notes.size() * 800);
  out += "{\"ok\":true,\"total\":" + std::to_string(notes.size()) + ",\"files\":[";
  const char* separator = "";
  for (const services::NoteFileInfo& note : notes) {
    const std::string bvid = _safe_watch_bvid(note.bvid);
    auto found_meta = metas.find(bvid);
    const Json& meta = bvid.empty() || found_meta == metas.end() ? empty : *found_meta->second;
    auto found = cards.find(bvid);
    const Json& card = bvid.empty() || found == cards.end() ? empty : found->second;
    auto pick = [&](const char* key) -> const Json& {
      static const Json zero = 0;
      if (auto m = meta.find(key); m != meta.end() && !m->is_null() && *m != Json("") && *m != Json(0)) return *m;
      if (auto c = card.find(key); c != card.end() && !c->is_null()) return *c;
      return zero;
    };
    out += separator;
    separator = ",";
    out += "{\"bvid\":";
    put_text(out, note.bvid);
    put_member(out, "title", note.title);
    put_member(out, "file_path", note.file_path);
    put_member(out, "rel_path", note.rel_path);
    put_member(out, "up_name", note.up_name);
    put_member(out, "category_path", note.category_path);
    put_value(out, "size_kb", Json(note.size_kb));
    put_value(out, "size_bytes", Json(note.size_bytes));
    const std::string cover = member_text(meta, "pic");
    put_member(out, "cover", cover.empty() ? member_text(card, "cover") : cover);
    if (auto d = meta.find("duration"); d != meta.end() && !d->is_null() && *d != Json(0)) {
      put_member(out, "duration", _watch_history_duration_label(*d));
    } else {
      const std::string label = member_text(card, "duration");
      put_member(out, "duration", label.empty() ? std::string("--:--") : label);
    }
    put_value(out, "score", card.contains("score") ? card["score"] : Json(0));
    put_member(out, "watched_at", member_text(card, "watched_at"));
    put_member(out, "video_url", bvid.empty() ? std::string() : watch_video_url(bvid));
    for (const char* key : {"source", "result"}) {
      const std::string v = member_text(card, key);
      put_member(out, key, v.empty() ? std::string("知识库归档") : v);
    }
    put_member(out, "interest_reason", member_text(card, "interest_reason"));
    put_value(out, "actions", card.contains("actions") ? card["actions"] : Json::array());
    put_value(out, "archived", Json(card.value("archived", false) || !note.bvid.empty()));
    for (const char* key : {"view_count", "like_count", "favorite_count", "published_at"}) put_value(out, key, pick(key));
    out += '}';
  }
  out += "]}";
  return out;
}

// ---- custom knowledge -----------------------------------------------------------------------------

// Ids from a request name files: only plain ones are taken.
bool plain_id(const std::string& id) {
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

std::vector<fs::path> folder_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The entry's file: the exact name, else (with an id) the first file whose name holds the id;
// only regular files lying directly in the folder count.
std::optional<fs::path> custom_find(const fs::path& folder, const std::string& id, const std::string& title) {
  if (!plain_id(id)) return std::nullopt;
  std::vector<fs::path> files = folder_files(folder);
  const std::string exact = knowledge::custom_note_name(id, title);
  for (const fs::path& f : files) {
    if (f.filename().string() == exact) return f;
  }
  if (id.empty()) return std::nullopt;
  for (const fs::path& f : files) {
    if (f.filename().string().find(id) != std::string::npos) return f;
  }
  return std::nullopt;
}

std::string custom_note_text(const std::string& title, const std::string& category, const std::string& content,
                             bool edited) {
  return "# 📝 " + title + "\n\n【信息】\n- 标题: " + title + "\n- 分类: " + category + "\n- " +
         (edited ? "更新时间: " : "创建时间: ") + utils::now_iso() + "\n\n---\n\n## 内容\n\n" + content + "\n";
}

double size_kb(const fs::path& f) {
  std::error_code ec;
  auto size = fs::file_size(f, ec);
  return ec ? 0.0 : utils::round_places(static_cast<double>(size) / 1024.0, 1);
}

Json& custom_rows(Json& doc) {
  if (!doc.is_object()) doc = Json::object();
  Json& index = doc["file_index"];
  if (!index.is_object()) index = Json::object();
  Json& rows = index[std::string(knowledge::kCustomCategory)];
  if (!rows.is_array()) rows = Json::array();
  return rows;
}

// A note as it was before a route changed it: its text, or nothing when there was none. Throws
// when it exists but cannot be read, before anything is changed.
struct NoteBefore {
  fs::path file;
  std::optional<std::string> text;
};

NoteBefore note_before(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return {file, std::nullopt};
  return {file, core::detail::read_file_bytes(file)};
}

// A save that sends back a whole note read before (an edit of a custom entry, the tutor's rewrite)
// names the version of the note it read: the SHA-256 of its bytes, empty for none.
std::string note_version(const std::optional<std::string>& text) { return text ? utils::sha256_hex(*text) : ""; }

// Why such a save is refused (412): the note changed since it was read.
constexpr const char* kStaleNote = "笔记已在别处更改，请重新读取后再保存";

// Held from a versioned save's check to its write, so that two tabs saving from one read cannot
// both pass the check; not over the indexing after it, which waits for the embedding model. The
// agent's filings replace notes atomically without it.
std::mutex& note_saves() {
  static std::mutex saves;
  return saves;
}

// Puts the note back as it was; false when that failed too.
[[nodiscard]] bool put_back(const NoteBefore& before) {
  try {
    if (before.text) {
      utils::atomic_write_file(before.file, *before.text);
    } else {
      fs::remove(before.file);
    }
    return true;
  } catch (const std::exception& e) {
    utils::log("自定义知识笔记未能恢复 " + before.file.string() + ": " + utils::failure_words(e), "ERROR");
    return false;
  }
}

// The answer when the metadata row could not be written after the note was changed: the note is
// put back, so that note and row stay as they were; the answer says when that failed too.
void answer_unrecorded(httplib::Response& res, const NoteBefore& before) {
  if (put_back(before)) return send_refusal(res, 500, "知识库元数据写入失败，笔记未改动");
  send_refusal(res, 500, "知识库元数据写入失败；笔记已改动，但未能记入知识库元数据");
}

void drop_rows(Json& rows, const std::string& id) {
  Json kept = Json::array();
  for (const Json& row : rows) {
    if (!row.is_object() || member_text(row, "bvid") != id) kept.push_back(row);
  }
  rows = std::move(kept);
}

}  // namespace

void Panel::Impl::register_kb_routes() {
  // The vector index's notices (a damaged file set aside, the rebuild's progress) belong in the
  // panel's log, where the user sees them.
  index_notices.emplace([this](const std::string& message, const std::string&) { log.log_line(message); });
  auto kb = [this] { return active_knowledge_base_dir(config_file); };
  auto metadata = [this] { return utils::SharedDocument::open(options.user_data_dir / "knowledge_metadata.json"); };

  server.Get("/api/kb/stats", [kb](const httplib::Request&, httplib::Response& res) { send_json(res, kb_stats(kb())); });

  server.Get("/api/kb/list-files", [this, kb](const httplib::Request&, httplib::Response& res) {
    try {
      res.body = note_list_answer(options.data_dir, kb());
      res.set_header("Content-Type", "application/json; charset=utf-8");
    } catch (const std::exception& e) {
      send_refusal(res, 500, utils::failure_words(e));
    }
  });

  server.Post("/api/kb/read-file", [kb](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> paths = requested_paths(lenient_json_body(req));
    if (paths.empty()) return send_refusal(res, 400, "请提供文件路径");
    std::map<std::string, std::string> allowed;
    for (const auto& note : services::scan_md_files(kb())) allowed.emplace(note.rel_path, note.file_path);
    std::vector<std::string> parts;
    Json absolute = Json::array();
    std::size_t total = 0;
    for (const std::string& rp : paths) {
      auto found = allowed.find(normalised_rel(rp));
      if (found == allowed.end()) return send_refusal(res, 404, "文件不存在: " + rp);
      std::string text = read_text(found->second);
      total += utils::cp_len(text);
      parts.push_back("=== " + fs::path(found->second).filename().string() + " ===\n" + text);
      absolute.push_back(found->second);
    }
    send_json(res, {{"ok", true},
                    {"content", utils::join(parts, "\n\n")},
                    {"paths", absolute},
                    {"total_size", total},
                    {"file_count", paths.size()}});
  });

  server.Post("/api/kb/delete-file", [this, kb](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    auto c = body.find("confirmed");
    if (c == body.end() || !c->is_boolean() || !c->get<bool>()) return send_refusal(res, 400, "请先确认删除本地知识笔记");
    const std::string rel = normalised_rel(body_text(body, "rel_path"));
    if (rel.empty()) return send_refusal(res, 400, "缺少知识文件路径");
    std::optional<std::string> file;
    for (const auto& note : services::scan_md_files(kb())) {
      if (note.rel_path == rel) file = note.file_path;
    }
    if (!file || !ends_with_md(*file)) return send_refusal(res, 404, "知识笔记不存在或不允许删除");
    knowledge::KnowledgeBaseClassifier classifier(kb(), options.user_data_dir / "knowledge_metadata.json");
    if (const utils::Outcome deleted = classifier.delete_note(*file); !deleted) return send_refusal(res, 500, deleted.message);
    log.log_line("[KB] 已删除本地知识笔记: " + rel);
    send_json(res, {{"ok", true}, {"message", "已删除本地知识笔记"}, {"rel_path", rel}});
  });

  // ---- tutor ----
  server.Post("/api/kb/tutor-chat", [this, kb](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    std::vector<std::string> paths = requested_paths(body);
    if (paths.empty()) return send_refusal(res, 400, "请提供文件路径");
    std::string mode = body_text(body, "mode");
    if (mode.empty()) mode = "chat";
    std::string message = body_text(body, "message");
    if (mode == "chat" && utils::strip(message).empty()) return send_refusal(res, 400, "请输入问题");
    std::string style = body_text(body, "style");
    if (style.empty()) style = "dark";
    const fs::path root = kb();
    std::vector<fs::path> files;
    for (const std::string& rp : paths) {
      auto file = inside(root, std::string(utils::strip(rp)));
      std::error_code ec;
      if (!file || !fs::is_regular_file(*file, ec)) return send_refusal(res, 404, "文件不存在: " + rp);
      files.push_back(*file);
    }
    // Without a key or a model every model call fails: the chat is refused before it starts.
    const Json model = services::_live_config();
    if (model.value("api_key", "").empty()) return send_refusal(res, 503, "AI 接口不可用，请先配置 API Key");
    if (model.value("model_brain", "").empty()) return send_refusal(res, 503, "AI 接口不可用，请先配置模型名称");
    std::vector<services::ChatTurn> history;
    if (auto h = body.find("history"); h != body.end() && h->is_array()) {
      for (const Json& turn : *h) {
        if (turn.is_object()) history.push_back({member_text(turn, "role"), member_text(turn, "content")});
      }
    }
    // A rewrite answers the version of the note it starts from, read first: a change in between
    // makes the version older than the rewrite's text, so its save is refused, not taken as newer.
    const std::string rewritten_version = mode == "rewrite" ? note_version(note_before(files.front()).text) : "";
    // The worker owns its inputs and its promise, so it may outlive a request that stopped waiting;
    // the panel's close cancels its model call and waits for it.
    auto promise = std::make_shared<std::promise<Json>>();
    std::future<Json> result = promise->get_future();
    const bool started = start_stoppable(tutor_workers, [promise, mode, message, style, files, history] {
      try {
        // A tutor of this request's own, so that a failed model call becomes a failed answer
        // instead of a reply that only says so.
        std::optional<services::AiReply> failed;
        const services::KnowledgeTutor tutor(services::model_tutor_chat([&failed](const services::AiReply& reply) {
          if (reply.kind != services::AiFailure::None) failed = reply;
        }));
        Json answer;
        if (mode == "rewrite") {
          auto [summary, text] = _run_coro(tutor.rewrite_file(files.front(), message));
          answer = {{"mode", "rewrite"}, {"summary", summary}, {"new_content", text}};
        } else if (mode == "html") {
          answer = {{"mode", "html"}, {"html", _run_coro(tutor.generate_html(files, style))}, {"style", style}};
        } else {
          answer = {{"mode", "chat"}, {"reply", _run_coro(tutor.chat_about_file(files, message, history))}};
        }
        if (failed) answer = {{"mode", mode}, {"message", services::describe_ai_failure(*failed)}};
        answer["ok"] = !failed;
        promise->set_value(std::move(answer));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!started) return send_refusal(res, 503, "面板正在关闭");
    if (result.wait_for(utils::time_limit(180)) != std::future_status::ready) return send_refusal(res, 504, "AI 处理超时，请稍后重试");
    try {
      const Json answer = result.get();
      if (mode == "rewrite") set_settings_version(res, rewritten_version);
      send_json(res, answer, answer["ok"] == true ? 200 : 502);
    } catch (const std::exception& e) {
      send_refusal(res, 500, utils::failure_words(e));
    }
  });

  // A rewrite replaces the whole note it was made from, so its save names the version of the note
  // that the rewrite answered.
  server.Post("/api/kb/tutor-save", [kb](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    const std::string rel = trimmed_body_text(body, "rel_path");
    const std::string content = trimmed_body_text(body, "content");
    if (rel.empty() || content.empty()) return send_refusal(res, 400, "请提供文件路径和内容");
    auto file = inside(kb(), rel);
    if (!file) return send_refusal(res, 400, "非法路径");
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return send_refusal(res, 404, "文件不存在");
    const std::optional<std::string> expected = required_version(req, res);
    if (!expected) return;
    {
      std::lock_guard saving(note_saves());
      if (note_version(note_before(*file).text) != *expected) return send_refusal(res, 412, kStaleNote);
      if (!services::write_md_file(*file, content)) return send_refusal(res, 500, "保存失败");
    }
    set_settings_version(res, note_version(content));
    _run_coro(corvane_bot::index_note(*file));
    send_json(res, {{"ok", true}, {"message", "文件已保存（原文件已备份）"}});
  });

  server.Post("/api/kb/tutor-html-save", [kb](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    const std::string html = trimmed_body_text(body, "html");
    if (html.empty()) return send_refusal(res, 400, "HTML内容为空");
    std::string title = body_text(body, "title");
    if (title.empty()) title = "knowledge";
    for (char& c : title) {
      if (std::string_view("\\/*?:\"<>|").find(c) != std::string_view::npos) c = '_';
    }
    const fs::path folder = kb() / ".html_exports";
    fs::create_directories(folder);
    const fs::path file = folder / (utils::cp_cut(title, 40) + "_" + file_stamp() + ".html");
    utils::atomic_write_file(file, html);
    send_json(res, {{"ok", true}, {"path", file.string()}, {"message", "HTML已保存"}});
  });

  // ---- custom knowledge ----
  auto custom_folder = [kb] {
    fs::path folder = kb() / std::string(knowledge::kCustomCategory);
    fs::create_directories(folder);
    return folder;
  };
  // Every custom route answers a failure as 400 with its text (a failed write of the metadata row
  // as 500, see answer_unrecorded).
  auto guarded = [](auto handler) {
    return [handler](const httplib::Request& req, httplib::Response& res) {
      try {
        handler(req, res);
      } catch (const std::exception& e) {
        send_refusal(res, caught_failure_status(e), utils::failure_words(e));
      }
    };
  };
  // False when the metadata could not be read or written (nothing of it changed then). `change`
  // gets the category's rows and the whole document.
  auto write_rows = [metadata](const std::function<void(Json& rows, Json& doc)>& change) {
    return metadata()->update([&](Json& doc) {
      change(custom_rows(doc), doc);
      doc["last_updated"] = utils::now_iso();
      return true;
    });
  };
  auto list_entries = [metadata, custom_folder] {
    const fs::path folder = custom_folder();
    Json doc = metadata()->read();
    Json entries = Json::array();
    for (const Json& row : custom_rows(doc)) {
      if (!row.is_object()) continue;
      const std::string id = member_text(row, "bvid");
      std::string title = member_text(row, "title");
      auto file = custom_find(folder, id, title);
      if (!file) continue;
      std::string category = member_text(row, "category");
      entries.push_back({{"bvid", id},
                         {"title", title.empty() ? "无标题" : title},
                         {"added", member_text(row, "added")},
                         {"category", category.empty() ? std::string(knowledge::kCustomCategory) : category},
                         {"size_kb", size_kb(*file)}});
    }
    return entries;
  };

  server.Get("/api/kb/custom-list", guarded([list_entries](const httplib::Request&, httplib::Response& res) {
    send_json(res, {{"ok", true}, {"entries", list_entries()}});
  }));

  // An edit sends back the whole entry it read, so it names the version of the note this read
  // answered.
  server.Post("/api/kb/custom-get", guarded([custom_folder](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    auto file = custom_find(custom_folder(), body_text(body, "bvid"), body_text(body, "title"));
    if (!file) return send_refusal(res, 404, "文件不存在");
    const std::string text = read_text(*file);
    set_settings_version(res, note_version(text));
    send_json(res, {{"ok", true}, {"content", text}, {"filename", file->filename().string()}});
  }));

  server.Post("/api/kb/custom-add", guarded([custom_folder, write_rows](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    const std::string title = trimmed_body_text(body, "title");
    const std::string content = trimmed_body_text(body, "content");
    std::string category = trimmed_body_text(body, "category");
    if (category.empty()) category = std::string(knowledge::kCustomCategory);
    if (title.empty()) return send_refusal(res, 400, "标题不能为空");
    if (utils::cp_len(content) < 10) return send_refusal(res, 400, "内容至少 10 字");
    const std::string id = knowledge::custom_entry_id(title);
    const fs::path file = custom_folder() / knowledge::custom_note_name(id, title);
    const NoteBefore before = note_before(file);
    utils::atomic_write_file(file, custom_note_text(title, category, content, false));
    if (!write_rows([&](Json& rows, Json&) {
          drop_rows(rows, id);
          rows.push_back({{"bvid", id}, {"title", title}, {"category", category}, {"added", utils::now_iso()}});
        })) {
      return answer_unrecorded(res, before);
    }
    _run_coro(corvane_bot::index_note(file));
    send_json(res, {{"ok", true}, {"bvid", id}, {"title", title}, {"message", "已新增自定义知识"}});
  }));

  server.Post("/api/kb/custom-update", guarded([custom_folder, write_rows](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    const std::string id = body_text(body, "bvid");
    const std::string title = trimmed_body_text(body, "title");
    const std::string content = trimmed_body_text(body, "content");
    std::string category = trimmed_body_text(body, "category");
    if (category.empty()) category = std::string(knowledge::kCustomCategory);
    if (id.empty() || title.empty()) return send_refusal(res, 400, "缺少参数");
    auto file = custom_find(custom_folder(), id, title);
    if (!file) return send_refusal(res, 404, "文件不存在");
    const std::optional<std::string> expected = required_version(req, res);
    if (!expected) return;
    const std::string text = custom_note_text(title, category, content, true);
    {
      std::lock_guard saving(note_saves());
      const NoteBefore before = note_before(*file);
      if (note_version(before.text) != *expected) return send_refusal(res, 412, kStaleNote);
      utils::atomic_write_file(*file, text);
      if (!write_rows([&](Json& rows, Json&) {
            drop_rows(rows, id);
            rows.push_back({{"bvid", id}, {"title", title}, {"category", category}, {"added", utils::now_iso()}});
          })) {
        return answer_unrecorded(res, before);
      }
    }
    _run_coro(corvane_bot::index_note(*file));
    set_settings_version(res, note_version(text));
    send_json(res, {{"ok", true}, {"message", "已更新"}});
  }));

  server.Post("/api/kb/custom-delete", guarded([this, kb, custom_folder, write_rows](const httplib::Request& req, httplib::Response& res) {
    Json body = lenient_json_body(req);
    const std::string id = body_text(body, "bvid");
    if (const std::optional<fs::path> file = custom_find(custom_folder(), id, body_text(body, "title"))) {
      knowledge::KnowledgeBaseClassifier classifier(kb(), options.user_data_dir / "knowledge_metadata.json");
      if (const utils::Outcome deleted = classifier.delete_note(*file); !deleted) return send_refusal(res, 500, deleted.message);
    } else if (plain_id(id) && !write_rows([&](Json& rows, Json&) { drop_rows(rows, id); })) {
      return send_refusal(res, 500, "知识库元数据写入失败");
    }
    send_json(res, {{"ok", true}, {"message", "已删除"}});
  }));

  server.Post("/api/kb/custom-search",
              guarded([metadata, custom_folder, list_entries](const httplib::Request& req, httplib::Response& res) {
                const std::string q = utils::to_lower(utils::strip(body_text(lenient_json_body(req), "q")));
                if (q.empty()) return send_json(res, {{"ok", true}, {"entries", list_entries()}});
                Json doc = metadata()->read();
                std::map<std::string, Json> rows;
                for (const Json& row : custom_rows(doc)) {
                  if (row.is_object()) rows[member_text(row, "bvid")] = row;
                }
                Json entries = Json::array();
                for (const fs::path& f : folder_files(custom_folder())) {
                  if (f.extension() != ".md") continue;
                  const std::string text = read_text(f);
                  if (utils::to_lower(text).find(q) == std::string::npos) continue;
                  const std::string name = f.filename().string();
                  std::string id;
                  if (name.starts_with("[")) id = name.substr(1, name.find(']') == std::string::npos ? 0 : name.find(']') - 1);
                  const Json row = rows.count(id) ? rows[id] : Json::object();
                  std::string title = member_text(row, "title");
                  if (title.empty()) {
                    std::istringstream lines(text);
                    for (std::string line; std::getline(lines, line);) {
                      if (line.starts_with("#")) {
                        title = std::string(utils::strip(utils::strip(line, "#")));
                        break;
                      }
                    }
                  }
                  if (title.empty()) title = f.stem().string();
                  std::string category = member_text(row, "category");
                  entries.push_back({{"bvid", id},
                                     {"filename", name},
                                     {"title", title},
                                     {"category", category.empty() ? std::string(knowledge::kCustomCategory) : category},
                                     {"added", member_text(row, "added")},
                                     {"size_kb", size_kb(f)}});
                }
                send_json(res, {{"ok", true}, {"entries", entries}});
              }));

  server.Get("/api/up-follow/list", [this](const httplib::Request&, httplib::Response& res) {
    Json memory = read_json(options.user_data_dir / "bot_memory.json", Json::object());
    Json items = Json::array();
    if (memory.is_object() && memory.contains("known_ups") && memory["known_ups"].is_object()) {
      for (const auto& [name, up] : memory["known_ups"].items()) {
        if (!up.is_object() || up.value("followed", Json(false)) != Json(true)) continue;
        // The agent counts an uploader's videos as `views`; clients of this list read `impressions`.
        const double impressions = member_number(up, up.contains("impressions") ? "impressions" : "views");
        const double total = member_number(up, "total_score");
        std::string label = member_text(up, "profile_label");
        Json samples = up.value("profile_samples", Json::array());
        items.push_back({{"name", name},
                         {"uid", up.value("uid", Json(nullptr))},
                         {"followed_at", member_text(up, "followed_at")},
                         {"impressions", impressions},
                         {"avg_score", utils::round_places(total / std::max(1.0, impressions), 1)},
                         {"favorited", false},
                         {"profile_label", label.empty() ? "待主页采样" : label},
                         {"profile_inspected_at", member_text(up, "profile_inspected_at")},
                         {"profile_samples", samples.is_array() ? samples : Json::array()}});
      }
    }
    send_json(res, {{"total", items.size()}, {"items", items}});
  });
}

}  // namespace mirawen::web_panel
