// The helpers that the panel's route files share: JSON files read and written through the store,
// request bodies read as JSON, answers sent as JSON, and the embedded page resources.

#include "web_panel/web_panel.hpp"

#include "core/user_data.hpp"
#include "utils/display.hpp"
#include "utils/json_access.hpp"
#include "utils/net_failure.hpp"
#include "utils/random.hpp"
#include "utils/resources.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/text.hpp"
#include "vidkit/clients/http_engine.hpp"
#include "vidkit/exceptions.hpp"
#include "web_panel/panel_impl.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>

namespace fs = std::filesystem;

namespace mirawen::web_panel {

// An exception from the store is reported on stderr and turned into the default, so callers cannot
// tell a failed read from a default result. A null default becomes an empty object on that path
// only.
Json read_json(const fs::path& path, const Json& default_value) {
  try {
    return utils::JsonStore(path).read(default_value);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[JSON] 读取失败 %s: %s\n", path.filename().c_str(), utils::failure_words(e).c_str());
    return default_value.is_null() ? Json::object() : default_value;
  }
}

Json read_json(const fs::path& path) { return read_json(path, Json::object()); }

// False covers both a write the store reports as failed and an exception, which is also printed to
// stderr.
bool write_json(const fs::path& path, const Json& value) {
  try {
    std::error_code ec;
    // A bare file name has no parent to create. An error in creating directories is dropped into
    // ec, leaving the write that follows to decide the result.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    return utils::JsonStore(path).write(value);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[JSON] 写入失败 %s: %s\n", path.filename().c_str(), utils::failure_words(e).c_str());
    return false;
  }
}

Json file_stat(const fs::path& path) {
  utils::JsonStoreStat s = utils::JsonStore(path).stat();
  Json out = Json::object();
  out["exists"] = s.exists;
  out["size"] = s.size;
  // Without a modification time the field is still present, as null.
  out["mtime"] = s.mtime ? Json(*s.mtime) : Json(nullptr);
  out["size_fmt"] = s.size_fmt;
  return out;
}

// Checks form only and contacts no one. Values are trimmed first, and one that is not a string
// counts as empty, so a DedeUserID stored as the number 12345 is refused while "12345" passes. The
// lengths required are at least 10 for SESSDATA and 8 for bili_jct.
bool has_complete_cookies(const Json& cookies) {
  if (!cookies.is_object()) return false;
  auto text = [&](const char* key) {
    auto it = cookies.find(key);
    return it != cookies.end() && it->is_string() ? std::string(utils::strip(it->get_ref<const std::string&>()))
                                                  : std::string();
  };
  // Emptiness needs its own test below, because find_first_not_of also returns npos for an empty
  // string.
  std::string uid = text("DedeUserID");
  return utils::cp_len(text("SESSDATA")) >= 10 && utils::cp_len(text("bili_jct")) >= 8 && !uid.empty() &&
         uid.find_first_not_of("0123456789") == std::string::npos;
}

// Reads the configuration on every call, so a changed directory takes effect without a restart. An
// unreadable file resolves as an empty configuration would, and a relative result is taken against
// the current working directory.
fs::path active_knowledge_base_dir(const fs::path& config_file) {
  return fs::absolute(core::resolve_knowledge_base_dir(read_json(config_file, Json::object())));
}

// The body is copied only when a text has to change, and the copy is then sent by a fresh call
// that checks both keys again. If both "message" and "error" need rewording, the third call writes
// the response. This ends only because failure_words leaves its own output unchanged; a change to
// that function must keep this so.
void send_json(httplib::Response& res, const Json& body, int status) {
  // The answer's words are the user's: a library's failure text that a route passed on in its
  // message or error is said in words here, whichever route it came from.
  for (const char* key : {"message", "error"}) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    std::string worded = utils::failure_words(text);
    if (worded == text) continue;
    Json copy = body;
    copy[key] = std::move(worded);
    return send_json(res, copy, status);
  }
  // The replace handler in the dump below substitutes bytes that are not valid UTF-8; the default
  // handler would throw and lose the answer.
  res.status = status;
  // cpp-httplib compresses only the bare type "application/json", and with brotli at its slowest
  // quality whenever a browser offers it: a list of 10,000 notes took half a minute to send.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json; charset=utf-8");
}

// A blank body and valid JSON that is not an object, such as [1,2], both give an empty object, so
// handlers can look up keys directly. Malformed text throws BadRequest, so call this where that is
// caught or meant to propagate.
Json json_body(const httplib::Request& req) {
  if (utils::strip(req.body).empty()) return Json::object();
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) throw BadRequest("请求体不是有效的 JSON");
  return body.is_object() ? body : Json::object();
}

// Unlike json_body, malformed text also gives an empty object, so the caller cannot distinguish it
// from an empty request.
Json lenient_json_body(const httplib::Request& req) {
  Json body = Json::parse(req.body, nullptr, false);
  return !body.is_discarded() && body.is_object() ? body : Json::object();
}

// Missing and null both give empty text. Other types that are not strings give their JSON form:
// 8080 becomes "8080" and true becomes "true". On a body that is not an object, find returns end,
// so the result is empty too.
std::string body_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string trimmed_body_text(const Json& body, const char* key) {
  return std::string(utils::strip(body_text(body, key)));
}

// Sorts by dynamic type: bad input is 400, a failure from the remote service or its HTTP client is
// 502, and everything else is 500.
int caught_failure_status(const std::exception& e) {
  if (dynamic_cast<const BadRequest*>(&e) || dynamic_cast<const std::invalid_argument*>(&e)) return 400;
  if (dynamic_cast<const vidkit::ApiException*>(&e) || dynamic_cast<const vidkit::HttpError*>(&e)) return 502;
  return 500;
}

void send_refusal(httplib::Response& res, int status, const std::string& message) {
  send_json(res, {{"ok", false}, {"message", message}}, status);
}

// A missing or empty setting counts as "real".
std::string comment_mode_of(const Json& cfg) {
  std::string mode = utils::string_member(utils::member(cfg, "behavior"), "comment_mode");
  return mode.empty() ? "real" : mode;
}

// Throws when the name is not embedded, instead of returning an empty page.
std::string panel_resource(std::string_view name) {
  auto data = utils::resource("web_panel/data/" + std::string(name));
  if (!data) throw std::runtime_error("missing panel resource " + std::string(name));
  return std::string(*data);
}

// The quotes are part of the ETag syntax; if_match_version strips them when the browser sends the
// tag back in If-Match.
void set_settings_version(httplib::Response& res, const std::string& version) {
  res.set_header("ETag", "\"" + version + "\"");
}

namespace {

// The version named by If-Match (a weak or quoted tag is read as its text); nothing without one.
std::optional<std::string> if_match_version(const httplib::Request& req) {
  if (!req.has_header("If-Match")) return std::nullopt;
  const std::string header = req.get_header_value("If-Match");
  // The view points into header, which is why header is a named local and the result is copied on
  // return.
  std::string_view tag = utils::strip(header);
  // The weak prefix has to go first so that the quotes become the outer characters: W/"abc"
  // becomes "abc" in quotes, then abc. The size test keeps a lone quote from serving as both ends.
  // A quoted empty tag yields an empty version, which is still a named one.
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  return std::string(tag);
}

// With kRequired, `expected` becomes the version the request names; false after answering 428 when
// it names none.
bool take_named_version(const httplib::Request& req, httplib::Response& res, Versioned versioned,
                        std::optional<std::string>& expected) {
  // Leaves expected unset, which later steps take as no version to compare.
  if (versioned == Versioned::kNo) return true;
  expected = if_match_version(req);
  if (expected) return true;
  send_refusal(res, 428, "保存请求缺少设置版本（If-Match），请刷新页面后再保存");
  return false;
}

}  // namespace

// Derived from the content, so saving an equal document keeps its version. A null document has the
// empty string as its version.
std::string document_version(const Json& doc) {
  return doc.is_null() ? std::string() : utils::sha256_hex(utils::dump_json(doc, -1));
}

// An empty result means res already holds the refusal, so the caller must return without
// answering. On success only the ETag is set, and the caller still has to send the body.
std::optional<core::ConfigSave> save_stored_settings(const httplib::Request& req, httplib::Response& res,
                                                     const std::function<bool(Json& cfg)>& change, Versioned versioned,
                                                     const std::string& failure, const fs::path& file) {
  std::optional<std::string> expected;
  if (!take_named_version(req, res, versioned, expected)) return std::nullopt;
  core::ConfigSave saved = core::update_config(change, expected, file);
  using Status = core::ConfigSave::Status;
  switch (saved.status) {
    case Status::kSaved:
    // A change that altered nothing is still a success, and the browser gets the current version
    // for its next save.
    case Status::kUnchanged:
      set_settings_version(res, saved.version);
      return saved;
    case Status::kStale:
      send_refusal(res, 412, saved.message);
      break;
    case Status::kUnreadable:
      send_refusal(res, 409, saved.message);
      break;
    case Status::kInvalid:
      send_refusal(res, 400, saved.message);
      break;
    case Status::kFailed:
      // Here the detail goes only to stderr, redacted, and the browser gets the caller's own
      // failure text; the other refusals pass on saved.message.
      std::fprintf(stderr, "[Web] %s\n", utils::redact_sensitive_text(saved.message).c_str());
      send_refusal(res, 500, failure);
      break;
  }
  return std::nullopt;
}

// Uses the same document and hash as update_settings_file, so a version handed out here can be
// compared there.
std::string settings_file_version(const fs::path& file) {
  return document_version(utils::SharedDocument::open(file)->read());
}

SettingsFileSave update_settings_file(const fs::path& file, const std::function<void(Json& stored)>& change,
                                      const std::optional<std::string>& expected_version) {
  SettingsFileSave out;
  const bool written = utils::SharedDocument::open(file)->update([&](Json& doc) {
    // Compared inside the update callback, against the very document about to be changed, rather
    // than against an earlier read. Without an expected version the change always goes ahead.
    if (expected_version && *expected_version != document_version(doc)) {
      out.status = SettingsFileSave::Status::kStale;
      return false;
    }
    change(doc);
    // Copied after the change, so the version computed below describes the new content.
    out.stored = doc;
    return true;
  });
  // Must come before written is looked at: the callback returned false for a stale version, which
  // would otherwise be reported as a failed write.
  if (out.status == SettingsFileSave::Status::kStale) return out;
  out.status = written ? SettingsFileSave::Status::kSaved : SettingsFileSave::Status::kFailed;
  out.version = document_version(out.stored);
  return out;
}

// The counterpart of save_stored_settings for other settings files, with the same contract: an
// empty result means the refusal is already in res. The caller also chooses the status for a
// failed write.
std::optional<Json> save_settings_file(const httplib::Request& req, httplib::Response& res, const fs::path& file,
                                       const std::function<void(Json& stored)>& change, Versioned versioned,
                                       const std::string& failure, int failure_status) {
  std::optional<std::string> expected;
  if (!take_named_version(req, res, versioned, expected)) return std::nullopt;
  SettingsFileSave saved = update_settings_file(file, change, expected);
  switch (saved.status) {
    case SettingsFileSave::Status::kSaved:
      set_settings_version(res, saved.version);
      // A member of a local is not moved implicitly on return, so without std::move the whole
      // document would be copied.
      return std::move(saved.stored);
    case SettingsFileSave::Status::kStale:
      send_refusal(res, 412, STALE_SETTINGS_MESSAGE);
      break;
    case SettingsFileSave::Status::kFailed:
      send_refusal(res, failure_status, failure);
      break;
  }
  return std::nullopt;
}

// The bool can be ignored because an empty result says the same; the 428 has then been sent and
// the caller must stop.
std::optional<std::string> required_version(const httplib::Request& req, httplib::Response& res) {
  std::optional<std::string> expected;
  take_named_version(req, res, Versioned::kRequired, expected);
  return expected;
}

// Appends what the save noted to the success message: "A" with notes x and y becomes "A；x；y", and
// without notes it stays "A".
std::string with_fitted_values(std::string message, const core::ConfigSave& saved) {
  if (!saved.notes.empty()) message += "；" + utils::join(saved.notes, "；");
  return message;
}

}  // namespace mirawen::web_panel
