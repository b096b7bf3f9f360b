// Damaged files set aside. A settings file: while it is pending, every page of the panel carries a
// notice with the copy's name and how to restore it (send_page), a page of its own stands where the
// first-time setup would be (the panel account lived in that file), and a route lets the user start
// afresh instead. A settings file that cannot be read at all is treated the same way: nothing is
// saved over it and the notice says what is wrong. Since the account in it cannot be read, a fresh
// start (which moves it aside and opens the first setup) is left to a browser that logged in to
// the panel before; anyone else is told how to give the file back to its owner. A store (the
// comment log, the user profiles ...) that any process of the folder set aside, as the record of
// set-aside files tells, is named in a notice of the same kind, with where its copy went, until the
// user confirms having read it: the panel page asks for it after each refresh of a view, since a
// view's first read, or a child's start, is often what finds the damage (and only after login,
// since it names the user's folders).

#include "services/html_renderer.hpp"
#include "utils/net_failure.hpp"
#include "utils/set_aside_record.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "web_panel/panel_impl.hpp"

#include <pwd.h>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

constexpr std::string_view kStoresSetAsideRoute = "/api/set-aside-files";

// The frame of the notices, fixed at the top: the pages centre their content in a flex body, where
// a first child would stand beside it. The panel page adds the stores' notice to it.
std::string notices_frame(const std::string& notices) {
  return "<div id=\"panel-notices\" style=\"position:fixed;top:0;left:0;right:0;z-index:2147483647;max-height:60vh;"
         "overflow:auto\">" + notices + "</div>";
}

std::string notice_box(const char* id) {
  return std::string("<div id=\"") + id + "\" role=\"alert\" style=\"box-sizing:border-box;margin:0;padding:14px 18px;"
         "background:#fff4e5;color:#5f370e;border-bottom:2px solid #e8a33d;font:14px/1.7 system-ui,sans-serif;"
         "text-align:left\">";
}

// The opening of the settings file's notice box.
std::string notice_start() { return notice_box("settings-set-aside-notice"); }

// The notice naming each store set aside, with where its copy went and how to get its content
// back; empty when there is none.
std::string stores_notice_html(const Json& files) {
  using services::escape_html;
  if (!files.is_array() || files.empty()) return {};
  std::string items;
  Json copies = Json::array();
  for (const Json& f : files) {
    copies.push_back(f.value("copy", ""));
    const fs::path file(f.value("file", "")), copy(f.value("copy", ""));
    const std::string why = utils::failure_cause(f.value("reason", "")).value_or("内容无法读取");
    items += "<li><b>" + escape_html(file.filename().string()) + "</b>（" + escape_html(why) + "）已原样移到 <code>" +
             escape_html(copy.string()) + "</code></li>";
  }
  return notice_box("stores-set-aside-notice") + "<strong>⚠ 有数据文件已损坏，已另存</strong>"
         "<ul style=\"margin:4px 0;padding-left:20px\">" + items + "</ul>"
         "面板和机器人从空白的记录继续，损坏的内容保留在另存的文件里。<b>恢复：</b>先停止机器人，修复另存的文件后"
         "把它改回原来的文件名（替换新的文件）。 <button type=\"button\" style=\"width:auto;margin:4px 0 0;"
         "padding:4px 14px;border:0;border-radius:6px;background:#b45309;color:#fff;font:inherit;cursor:pointer\" "
         "data-copies=\"" + escape_html(copies.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\" "
         "onclick=\"var box=this.parentNode;fetch('" + std::string(kStoresSetAsideRoute) +
         "/dismiss',{method:'POST',headers:{'Content-Type':'application/json'},"
         "body:JSON.stringify({copies:JSON.parse(this.dataset.copies)})})"
         ".then(function(r){return r.json()}).then(function(d){if(d.ok){box.remove()}else{alert(d.message)}})"
         ".catch(function(){alert('请求失败，请重试')})\">知道了</button></div>";
}

// The button that starts afresh, and the end of the notice box.
std::string fresh_start_button_end() {
  return "<button type=\"button\" style=\"width:auto;margin:4px 0 0;padding:4px 14px;border:0;border-radius:6px;"
         "background:#b45309;color:#fff;font:inherit;cursor:pointer\" onclick=\"fetch('" +
         std::string(SETTINGS_FRESH_START_ROUTE) +
         "',{method:'POST',headers:{'Content-Type':'application/json'},body:'{}'})"
         ".then(function(r){return r.json()}).then(function(d){if(d.ok){location.href='/'}else{alert(d.message)}})"
         ".catch(function(){alert('请求失败，请重试')})\">确认重新开始</button></div>";
}

std::string notice_html(const core::ConfigSetAside& set_aside, const fs::path& config_file) {
  using services::escape_html;
  const std::string copy = escape_html(set_aside.copy.filename().string());
  const std::string current = escape_html(config_file.string());
  const std::string name = escape_html(config_file.filename().string());
  const std::string when = set_aside.set_aside_at.empty() ? "" : "于 " + escape_html(set_aside.set_aside_at) + " ";
  return notice_start() + "<strong>⚠ 设置文件已损坏，已另存为 " + copy + "</strong><br>"
         "设置文件 " + current + " 无法使用（" + escape_html(set_aside.reason) + "），" + when + "已原样移到同一文件夹下的 " +
         copy + "，面板现在使用默认设置。网页端账号也保存在设置文件里，所以面板暂时没有账号。<br>"
         "<b>恢复：</b>修复 " + copy + " 中的错误后把它改名为 " + name + "（替换现在的 " + name + "），然后刷新本页。<br>"
         "<b>不恢复：</b>确认重新开始后重新设置面板账号，另存的文件保留不动。 " +
         fresh_start_button_end();
}

// How the owner of the folder makes the settings file readable again (it is usually left to another
// user by a run under sudo).
std::string ownership_fix(const fs::path& config_file) {
  // The process's user does not change while it runs.
  static const std::string name = [] {
    const struct passwd* user = ::getpwuid(::geteuid());
    return user && user->pw_name ? std::string(user->pw_name) : std::to_string(::geteuid());
  }();
  const std::string file = config_file.string();
  return "在终端运行 sudo chown " + name + " \"" + file + "\" 和 chmod 600 \"" + file + "\"";
}

std::string unreadable_notice_html(const std::string& reason, const fs::path& config_file, bool owner) {
  using services::escape_html;
  const std::string current = escape_html(config_file.string());
  std::string html = notice_start() + "<strong>⚠ 设置文件无法读取</strong><br>"
                     "设置文件 " + current + " 存在但无法读取（" + escape_html(reason) + "）。为免丢失其中的账号和设置，"
                     "面板不会写入它，所有保存都会被拒绝；面板暂时使用默认设置，也没有账号。<br>"
                     "<b>恢复：</b>把该文件的所有者和权限改回运行本程序的用户（" + escape_html(ownership_fix(config_file)) +
                     "），或把原文件放回原处，然后刷新本页。<br>";
  if (!owner) {
    return html + "<b>不恢复：</b>账号保存在这个文件里，无法确认你是面板的主人，所以这里不提供重新开始；"
                  "请在终端里把该文件移到别处，再刷新本页重新设置面板账号。</div>";
  }
  return html + "<b>不恢复：</b>确认重新开始后，该文件会被原样移到同一文件夹下（改名为 .corrupt-时间），再重新设置面板账号。 " +
         fresh_start_button_end();
}

// `html` with the notice as the first thing in its body.
std::string with_notice(const std::string& html, const std::string& notice) {
  const std::string lower = utils::ascii_lower(html);
  const auto body = lower.find("<body");
  const auto open_end = body == std::string::npos ? std::string::npos : lower.find('>', body);
  if (open_end == std::string::npos) return notice + html;
  return html.substr(0, open_end + 1) + notice + html.substr(open_end + 1);
}

}  // namespace

std::optional<core::ConfigSetAside> Panel::Impl::settings_set_aside() {
  std::optional<core::ConfigSetAside> pending = core::pending_config_set_aside(config_file);
  if (!pending) return pending;
  const std::string copy = pending->copy.filename().string();
  std::lock_guard lock(set_aside_log_mutex);
  if (copy != set_aside_logged) {
    set_aside_logged = copy;
    log.log_line("[Web] 设置文件已损坏（" + pending->reason + "），已另存为 " + pending->copy.string() +
                 "；面板使用默认设置，账号需恢复该文件或确认重新开始后重新设置");
  }
  return pending;
}

std::optional<std::string> Panel::Impl::settings_unreadable() const {
  if (core::config_version(config_file)) return std::nullopt;  // readable (a damaged one is set aside on its next read)
  return core::config_file_problem(config_file);
}

Json Panel::Impl::stores_set_aside() {
  Json pending = utils::set_aside_notes(options.data_dir / utils::SET_ASIDE_RECORD_NAME);
  std::lock_guard lock(stores_logged_mutex);
  for (const Json& f : pending) {
    const std::string copy = f["copy"].get<std::string>();
    if (!stores_logged.insert(copy).second) continue;
    log.log_line("[Web] 数据文件 " + f["file"].get<std::string>() + " 已损坏（" + f["reason"].get<std::string>() +
                 "），已原样另存为 " + copy);
  }
  return pending;
}

void Panel::Impl::send_page(httplib::Response& res, const std::string& html, bool owner) {
  std::string notices;
  if (std::optional<std::string> unreadable = settings_unreadable()) {
    notices = unreadable_notice_html(*unreadable, config_file, owner);
  } else if (std::optional<core::ConfigSetAside> pending = settings_set_aside()) {
    notices = notice_html(*pending, config_file);
  }
  res.set_content(notices.empty() ? html : with_notice(html, notices_frame(notices)), "text/html; charset=utf-8");
}

void Panel::Impl::register_settings_set_aside_routes() {
  server.Get(std::string(kStoresSetAsideRoute), [this](const httplib::Request&, httplib::Response& res) {
    const Json files = stores_set_aside();
    send_json(res, {{"ok", true}, {"files", files}, {"notice", stores_notice_html(files)}});
  });

  // `copies`: the copies the notice named; a file set aside after it was shown stays to be named.
  server.Post(std::string(kStoresSetAsideRoute) + "/dismiss", [this](const httplib::Request& req, httplib::Response& res) {
    const Json body = lenient_json_body(req);
    std::set<std::string> read;
    if (body.contains("copies") && body["copies"].is_array()) {
      for (const Json& c : body["copies"]) {
        if (c.is_string()) read.insert(c.get<std::string>());
      }
    }
    if (!utils::forget_set_aside_notes(options.data_dir / utils::SET_ASIDE_RECORD_NAME, read)) {
      return send_refusal(res, 500, "确认未能保存，请重试");
    }
    send_json(res, {{"ok", true}, {"message", "已确认"}});
  });

    server.Get(std::string(SETTINGS_SET_ASIDE_PAGE), [this](const httplib::Request& req, httplib::Response& res) {
    if (!settings_set_aside() && !settings_unreadable()) return res.set_redirect("/");
    send_page(res,
              "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
              "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
              "<title>设置文件已损坏 · 管理面板</title></head><body style=\"margin:0\"></body></html>",
              session_of(req).state.panel_authenticated);
  });

  server.Post(std::string(SETTINGS_FRESH_START_ROUTE), [this](const httplib::Request& req, httplib::Response& res) {
    if (std::optional<std::string> unreadable = settings_unreadable()) {
      // The first setup that follows would go to whoever asks first: only a browser that logged in
      // to the account kept in the file has shown it is the owner's.
      if (!session_of(req).state.panel_authenticated) {
        return send_json(res, {{"ok", false},
                               {"message", "设置文件无法读取，面板无法确认你是它的主人，不能在这里重新开始：请" +
                                               ownership_fix(config_file) + "后刷新页面，或在终端里把该文件移到别处"}},
                         403);
      }
      // Moved as it is (a rename needs no read access), so the user can still mend it later.
      const fs::path copy = utils::quarantine_corrupt_file(config_file, *unreadable, utils::SetAsideNotice::kCallersOwn);
      if (copy.empty()) return send_json(res, {{"ok", false}, {"message", "无法移走无法读取的设置文件，请检查文件夹权限"}}, 500);
      log.log_line("[Web] 已确认重新开始，无法读取的设置文件已移到 " + copy.string());
      return send_json(res, {{"ok", true}, {"message", "已确认重新开始，请重新设置面板账号"}});
    }
    const std::optional<core::ConfigSetAside> pending = settings_set_aside();
    if (!pending) return send_json(res, {{"ok", true}, {"message", "没有待处理的损坏设置文件"}});
    if (!core::dismiss_config_set_aside(config_file)) {
      return send_json(res, {{"ok", false}, {"message", "无法确认重新开始：另存记录未能删除"}}, 500);
    }
    log.log_line("[Web] 已确认重新开始，不再恢复另存的设置文件 " + pending->copy.string() + "（该文件保留不动）");
    send_json(res, {{"ok", true}, {"message", "已确认重新开始，请重新设置面板账号"}});
  });
}

}  // namespace mirawen::web_panel
