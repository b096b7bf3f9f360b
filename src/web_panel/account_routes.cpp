// The account pages and routes of the panel: disclaimer, first setup, login (password or one-time
// recovery code), security question, password reset, password change and logout; and the proof of
// the current password that every change of what guards the account asks for.

#include "services/html_renderer.hpp"
#include "utils/clock.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "web_panel/panel_impl.hpp"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace mirawen::web_panel {
namespace {

Json web_section(const Json& cfg) {
  auto it = cfg.find("web");
  return it != cfg.end() && it->is_object() ? *it : Json::object();
}

std::string account_text_of(const Json& section, const char* key) {
  auto it = section.find(key);
  return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json account_result(bool ok, std::string_view message) { return {{"ok", ok}, {"message", std::string(message)}}; }

// Every browser of the panel runs on this machine: logins are limited for the panel as a whole.
const std::string kLoginClient = "panel";

// Why the other browsers log in again, as their login page and refusals say it.
constexpr const char* kEndedByLogout = "已退出面板，请重新登录";
constexpr const char* kEndedByPasswordChange = "面板密码已修改，请用新密码重新登录";
constexpr const char* kEndedByReset = "面板密码已通过密保问题重置，请用新密码重新登录";
constexpr const char* kEndedBySetup = "面板账号已重新设置，请重新登录";

}  // namespace

bool Panel::Impl::rotate_recovery_code(const std::string& username) {
  const std::string code = _new_recovery_code();
  const std::string hashed = _hash_password(code);
  // The caller read the account before a password check: only the code goes to the file as it is
  // stored now, so a password reset saved meanwhile stays, and an account removed or renamed
  // meanwhile gets no code.
  const core::ConfigSave saved = core::update_config([&](Json& stored) {
    if (!account_exists(stored) || stored["web"]["username"] != username) return false;
    stored["web"]["recovery_code"] = hashed;
    return true;
  }, std::nullopt, config_file);
  if (saved.status != core::ConfigSave::Status::kSaved) return false;
  try {
    write_recovery_file(options.user_data_dir, username, code);
    return true;
  } catch (const std::exception& e) {
    log.log_line(std::string("账号恢复文件写入失败: ") + e.what());
    return false;
  }
}

// A browser left logged in can neither take the account over nor be used to guess the password:
// every proof counts against the logins' limit.
std::optional<CurrentProof> Panel::Impl::prove_current(const Json& body, httplib::Response& res) {
  const std::string given = body_text(body, "current_password");
  if (given.empty()) {
    send_json(res, account_result(false, "请输入当前密码"), 400);
    return std::nullopt;
  }
  if (logins.limited(kLoginClient)) {
    send_json(res, account_result(false, "尝试次数过多，请5分钟后再试"), 429);
    return std::nullopt;
  }
  const Json web = web_section(config());
  const std::string username = account_text_of(web, "username");
  for (const char* member : {"password", "recovery_code"}) {
    const std::string stored = account_text_of(web, member);
    if (!username.empty() && !stored.empty() && _verify_password(given, stored)) {
      logins.clear(kLoginClient);
      return CurrentProof{member, stored, username};
    }
  }
  utils::sleep_for(0.8);
  send_json(res, account_result(false, "当前密码不正确"), 403);
  return std::nullopt;
}

void Panel::Impl::register_account_routes() {
  for (const char* page : {"disclaimer", "setup", "login", "forgot-password", "account-security"}) {
    server.Get(std::string("/") + page, [this, page](const httplib::Request& req, httplib::Response& res) {
      std::string html = panel_resource(std::string("pages/") + page + ".html");
      // The pages that go on to `next` get it checked here, so no page decides it on its own.
      const std::string next = checked_next(req.get_param_value("next"), req.get_header_value("Host"));
      html = utils::replace_all(html, "{{NEXT}}", services::escape_html(next));
      html = utils::replace_all(html, "{{RECOVERY_FILE}}", services::escape_html(recovery_file.string()));
      html = utils::replace_all(html, "{{ENDED}}", services::escape_html(session_of(req).state.ended));
      send_page(res, html);
    });
  }

  // A browser that logs in gets a new session id, and the id it came with ends: an id that was
  // known before the login is worth nothing after it.
  auto authenticate = [this](const RequestSession& session, httplib::Response& res) {
    if (session.id) sessions.remove(*session.id);
    return set_session({}, {true, true}, res);
  };

  // Saves `change` to the account the proof was made against; a used recovery code is spent on the
  // way (a new one goes to the recovery file). Answers the refusal itself and gives false then.
  auto save_proven = [this](const CurrentProof& proof, const std::function<void(Json& web)>& change,
                            const char* failure, httplib::Response& res) {
    const std::string code = proof.by_recovery_code() ? _new_recovery_code() : std::string();
    const std::string code_hash = code.empty() ? std::string() : _hash_password(code);
    bool changed_meanwhile = false;
    const core::ConfigSave saved = core::update_config([&](Json& cfg) {
      // What was proven must still be stored: a password or code changed meanwhile is kept.
      if (!cfg["web"].is_object() || account_text_of(cfg["web"], proof.member.c_str()) != proof.stored) {
        changed_meanwhile = true;
        return false;
      }
      change(cfg["web"]);
      if (!code.empty()) cfg["web"]["recovery_code"] = code_hash;
      return true;
    }, std::nullopt, config_file);
    if (changed_meanwhile) {
      send_json(res, account_result(false, "面板密码刚在别处被修改，请重新输入当前密码"), 409);
      return false;
    }
    if (!saved.ok()) {
      send_json(res, account_result(false, std::string(failure) + "：" + saved.message), 500);
      return false;
    }
    if (!code.empty()) {
      try {
        write_recovery_file(options.user_data_dir, proof.username, code);
      } catch (const std::exception& e) {
        log.log_line(std::string("账号恢复文件写入失败: ") + utils::failure_words(e));
      }
    }
    return true;
  };

  server.Post("/api/disclaimer/confirm", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    if (body_text(body, "agree") != DISCLAIMER_TARGET) {
      send_json(res, account_result(false, "请手动输入 我同意"));
      return;
    }
    RequestSession session = session_of(req);
    SessionState state = session.state;
    state.disclaimer_agreed = true;
    set_session(session, state, res);
    send_json(res, {{"ok", true}});
  });

  server.Post("/api/auth/setup", [this, authenticate](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    std::string username(utils::strip(body_text(body, "username")));
    std::string password = body_text(body, "password");
    std::string question(utils::strip(body_text(body, "recovery_question")));
    std::string answer = _normalize_security_answer(body_text(body, "recovery_answer"));
    if (utils::cp_len(username) < 2) return send_json(res, account_result(false, "用户名至少2个字符"));
    if (utils::cp_len(password) < 4) return send_json(res, account_result(false, "密码至少4位"));
    if (question.empty() != answer.empty()) return send_json(res, account_result(false, "密保问题和答案需要同时填写"));
    if (!question.empty() && utils::cp_len(question) < 2) return send_json(res, account_result(false, "密保问题至少2个字符"));

    std::string code = _new_recovery_code();
    bool taken = false;
    // Checked and stored under the settings lock: a second setup never replaces the first account.
    const core::ConfigSave saved = core::update_config([&](Json& cfg) {
      if (account_exists(cfg)) {
        taken = true;
        return false;
      }
      if (!cfg["web"].is_object()) cfg["web"] = Json::object();
      Json& web = cfg["web"];
      web["username"] = username;
      web["password"] = _hash_password(password);
      web["onboarding_state"] = "pending";
      if (!question.empty()) {
        web["recovery_question"] = question;
        web["recovery_answer"] = _hash_password(answer);
      }
      web["recovery_code"] = _hash_password(code);
      return true;
    }, std::nullopt, config_file);
    if (taken) return send_json(res, account_result(false, "面板账号已存在，请直接登录"), 409);
    if (!saved.ok()) return send_json(res, account_result(false, "保存配置失败: " + saved.message));
    try {
      write_recovery_file(options.user_data_dir, username, code);
    } catch (const std::exception& e) {
      log.log_line(std::string("账号恢复文件写入失败: ") + utils::failure_words(e));
      return send_json(res, account_result(false, "账号已保存，但恢复文件创建失败，请检查数据目录权限"));
    }
    std::string id = authenticate(session_of(req), res);
    sessions.end_logins_except(id, kEndedBySetup);
    log.log_line("面板首次设置完成，用户: " + username);
    // The page after the setup shows once where the recovery code lies (the path, never the code).
    Json done = account_result(true, "设置成功");
    done["recovery_file"] = recovery_file.string();
    send_json(res, done);
  });

  server.Post("/api/auth/login", [this, authenticate](const httplib::Request& req, httplib::Response& res) {
    // Counted for the whole panel before the password is checked, so parallel guesses are bounded too.
    if (logins.limited(kLoginClient)) return send_json(res, account_result(false, "登录尝试次数过多，请5分钟后再试"), 429);
    Json body = json_body(req);
    std::string username(utils::strip(body_text(body, "username")));
    std::string password = body_text(body, "password");
    Json cfg = config();
    if (!account_exists(cfg)) return send_json(res, account_result(false, "面板尚未设置，请先完成首次配置"));
    Json web = web_section(cfg);
    const bool user_matches = username == account_text_of(web, "username");
    const std::string stored = account_text_of(web, "password");
    const std::string recovery = account_text_of(web, "recovery_code");
    const bool recovery_match = user_matches && !recovery.empty() && _verify_password(password, recovery);
    const bool password_match = user_matches && _verify_password(password, stored);
    if (!recovery_match && !password_match) {
      utils::sleep_for(0.8);
      return send_json(res, account_result(false, "用户名或密码错误"));
    }
    authenticate(session_of(req), res);
    logins.clear(kLoginClient);
    const bool question_configured = !account_text_of(web, "recovery_question").empty() && !account_text_of(web, "recovery_answer").empty();
    if (recovery_match) {
      bool rotated = rotate_recovery_code(username);
      log.log_line("面板使用一次性恢复码登录，用户: " + username);
      Json answer = account_result(true, rotated ? "恢复登录成功，恢复码已更新" : "恢复登录成功，但恢复码更新失败");
      answer["recovery"] = true;
      answer["security_question_configured"] = question_configured;
      return send_json(res, answer);
    }
    if (!is_password_hash(stored)) {
      std::fputs("[WARN] 检测到旧版明文密码存储，建议进入 Web 面板重新设置密码以启用安全哈希\n", stderr);
      // The password just proved right is stored hashed from now on.
      const std::string hashed = _hash_password(password);
      const core::ConfigSave saved = core::update_config([&](Json& stored) {
        if (!stored["web"].is_object()) stored["web"] = Json::object();
        stored["web"]["password"] = hashed;
        return true;
      }, std::nullopt, config_file);
      if (!saved.ok()) log.log_line("旧版明文密码未能改存为哈希");
    }
    log.log_line("面板登录成功，用户: " + username);
    Json answer = account_result(true, "登录成功");
    answer["recovery"] = false;
    answer["security_question_configured"] = question_configured;
    send_json(res, answer);
  });

  server.Post("/api/auth/recovery-question", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    std::string username(utils::strip(body_text(body, "username")));
    Json web = web_section(config());
    std::string question = account_text_of(web, "recovery_question");
    if (!username.empty() && username == account_text_of(web, "username") && !question.empty() &&
        !account_text_of(web, "recovery_answer").empty()) {
      return send_json(res, {{"ok", true}, {"question", question}});
    }
    utils::sleep_for(0.5);
    send_json(res, account_result(false, "账号不存在或尚未设置密保问题"));
  });

  server.Post("/api/auth/reset-password", [this, authenticate](const httplib::Request& req, httplib::Response& res) {
    std::string client = req.remote_addr.empty() ? "local" : req.remote_addr;
    if (resets.limited(client)) return send_json(res, account_result(false, "尝试次数过多，请10分钟后再试"), 429);
    Json body = json_body(req);
    std::string username(utils::strip(body_text(body, "username")));
    std::string password = body_text(body, "password");
    if (utils::cp_len(password) < 4) return send_json(res, account_result(false, "新密码至少4位"));
    Json cfg = config();
    Json web = web_section(cfg);
    std::string stored_answer = account_text_of(web, "recovery_answer");
    if (!account_exists(cfg) || username != account_text_of(web, "username") || stored_answer.empty() ||
        !_verify_password(_normalize_security_answer(body_text(body, "answer")), stored_answer)) {
      utils::sleep_for(0.8);
      return send_json(res, account_result(false, "用户名或密保答案错误"));
    }
    std::string code = _new_recovery_code();
    const core::ConfigSave saved = core::update_config([&](Json& stored) {
      if (!stored["web"].is_object()) stored["web"] = Json::object();
      stored["web"]["password"] = _hash_password(password);
      stored["web"]["recovery_code"] = _hash_password(code);
      return true;
    }, std::nullopt, config_file);
    if (!saved.ok()) return send_json(res, account_result(false, "保存配置失败"), 500);
    bool file_written = true;
    try {
      write_recovery_file(options.user_data_dir, username, code);
    } catch (const std::exception& e) {
      log.log_line(std::string("账号恢复文件写入失败: ") + utils::failure_words(e));
      file_written = false;
    }
    std::string id = authenticate(session_of(req), res);
    // Whoever knew the old password may hold a session: every other browser logs in again.
    sessions.end_logins_except(id, kEndedByReset);
    resets.clear(client);
    log.log_line("面板密码通过密保问题重置，用户: " + username);
    send_json(res, account_result(true, file_written ? "密码已重置" : "密码已重置，但本地恢复码更新失败"));
  });

  server.Post("/api/auth/security-question", [this, save_proven](const httplib::Request& req, httplib::Response& res) {
    if (!session_of(req).state.panel_authenticated) return send_json(res, account_result(false, "请先登录"), 401);
    Json body = json_body(req);
    std::string question(utils::strip(body_text(body, "question")));
    std::string answer = _normalize_security_answer(body_text(body, "answer"));
    if (utils::cp_len(question) < 2 || answer.empty()) return send_json(res, account_result(false, "请完整填写问题和答案"));
    const std::optional<CurrentProof> proof = prove_current(body, res);
    if (!proof) return;
    const std::string hashed = _hash_password(answer);
    const bool saved = save_proven(*proof, [&](Json& web) {
      web["recovery_question"] = question;
      web["recovery_answer"] = hashed;
    }, "密保问题保存失败", res);
    if (!saved) return;
    log.log_line("面板密保问题已更新，用户: " + proof->username);
    send_json(res, account_result(true, "密保问题已保存"));
  });

  // The other browsers log in again after a password change, with the new password only.
  server.Post("/api/auth/change-password", [this, save_proven](const httplib::Request& req, httplib::Response& res) {
    const RequestSession session = session_of(req);
    if (!session.id || !session.state.panel_authenticated) return send_json(res, account_result(false, "请先登录"), 401);
    Json body = json_body(req);
    const std::string next = body_text(body, "new_password");
    if (utils::cp_len(next) < 4) return send_json(res, account_result(false, "新密码至少4位"), 400);
    const std::optional<CurrentProof> proof = prove_current(body, res);
    if (!proof) return;
    const std::string hashed = _hash_password(next);
    if (!save_proven(*proof, [&](Json& web) { web["password"] = hashed; }, "新密码未能保存", res)) return;
    // Whoever knew the old password may hold a session: every other browser logs in again.
    sessions.end_logins_except(*session.id, kEndedByPasswordChange);
    log.log_line("面板密码已修改，用户: " + proof->username);
    send_json(res, account_result(true, "密码已修改，其他浏览器需要用新密码重新登录"));
  });

  server.Post("/api/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
    RequestSession session = session_of(req);
    if (session.id) sessions.remove(*session.id);
    if (session.state.disclaimer_agreed) {
      // All tabs of the browser share its cookie: each one's next request finds the login ended and
      // leads to the login page, which says why; the disclaimer this browser session confirmed
      // stays confirmed. The cookie names a new session, so a copy of the old one is worth nothing.
      set_session({}, {true, false, kEndedByLogout}, res);
    } else {
      res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    }
    send_json(res, account_result(true, "已退出登录"));
  });

  server.Get("/api/auth/status", [this](const httplib::Request& req, httplib::Response& res) {
    send_json(res, {{"authenticated", session_of(req).state.panel_authenticated}});
  });
}

}  // namespace mirawen::web_panel
