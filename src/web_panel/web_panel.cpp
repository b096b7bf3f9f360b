#include "web_panel/web_panel.hpp"

#include "core/config.hpp"
#include "core/config_check.hpp"
#include "corvane_bot/asr_engine.hpp"
#include "core/user_data.hpp"
#include "core/version.hpp"
#include "services/like_review.hpp"
#include "utils/clock.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/random.hpp"
#include "utils/resources.hpp"
#include "utils/storage.hpp"
#include "utils/store_kit.hpp"
#include "utils/system_tray.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "utils/web_launcher.hpp"
#include "utils/process.hpp"
#include "web_panel/panel_impl.hpp"
#include "web_panel/reminder_relay.hpp"
#include "web_panel/reviews.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

constexpr std::string_view kIconName = "7de15f3bb6e5ac30291e48bc3f15e23f.png";
constexpr std::string_view kAccountName = "控制面板";
// How many ports above a taken one the panel tries before it gives up.

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

double round_to(double v, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

std::optional<std::string> read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

std::optional<double> rss_mb() {
  auto statm = read_file_text("/proc/self/statm");
  if (!statm) return std::nullopt;
  std::istringstream in(*statm);
  long long size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Whole-system processor use over `seconds`, from two readings of /proc/stat.
double system_cpu_percent(double seconds) {
  auto read = []() -> std::pair<unsigned long long, unsigned long long> {
    auto text = read_file_text("/proc/stat");
    if (!text) return {0, 0};
    std::istringstream in(*text);
    std::string cpu;
    unsigned long long v[8] = {};
    in >> cpu;
    for (auto& x : v) in >> x;
    unsigned long long idle = v[3] + v[4];
    unsigned long long total = 0;
    for (auto x : v) total += x;
    return {idle, total};
  };
  auto [idle1, total1] = read();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto [idle2, total2] = read();
  if (total2 <= total1) return 0.0;
  return round_to(100.0 * (1.0 - static_cast<double>(idle2 - idle1) / static_cast<double>(total2 - total1)), 1);
}

std::string json_text_or(const Json& section, const char* key, const std::string& fallback) {
  if (section.is_object()) {
    auto it = section.find(key);
    if (it != section.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return fallback;
}

std::string media_type(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  auto semi = type.find(';');
  if (semi != std::string::npos) type.resize(semi);
  return utils::ascii_lower(utils::strip(type));
}

// Request bodies are bounded before any of them is read: 1 MiB for a JSON request, more for the
// routes that carry a whole document (a rewritten note, a generated page).
constexpr std::size_t kJsonBodyLimit = 1024 * 1024;
constexpr std::size_t kDocumentBodyLimit = 8 * 1024 * 1024;
constexpr std::string_view kDocumentRoutes[] = {"/api/kb/tutor-save", "/api/kb/tutor-html-save",
                                                "/api/action/export-docx", "/api/action/export-pdf"};

std::size_t body_limit(std::string_view path) {
  for (auto route : kDocumentRoutes) {
    if (path == route) return kDocumentBodyLimit;
  }
  return kJsonBodyLimit;
}

struct BodyRefusal {
  int status;
  std::string message;
};

// Why the request's body may not be read, decided from its headers alone: its length must be
// stated once and lie within the route's limit; a compressed body could grow past any limit.
std::optional<BodyRefusal> body_refusal(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return BodyRefusal{411, "请求体必须注明长度（Content-Length）"};
  const std::string encoding = utils::ascii_lower(utils::strip(req.get_header_value("Content-Encoding")));
  if (!encoding.empty() && encoding != "identity") return BodyRefusal{415, "请求体不能压缩发送"};
  const std::size_t stated = req.get_header_value_count("Content-Length");
  if (stated == 0) return std::nullopt;
  const std::string text(utils::strip(req.get_header_value("Content-Length")));
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (stated > 1 || text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return BodyRefusal{400, "请求头 Content-Length 无效"};
  }
  const std::size_t limit = body_limit(req.path);
  if (length > limit) return BodyRefusal{413, "请求体过大（上限 " + std::to_string(limit / (1024 * 1024)) + " MB）"};
  return std::nullopt;
}

bool carries_body(const httplib::Request& req) {
  const std::string length(utils::strip(req.get_header_value("Content-Length")));
  return req.has_header("Transfer-Encoding") || (!length.empty() && length != "0");
}

// The words of an error answer that no route wrote (the server's own refusals, unknown paths).
std::string status_text(int status) {
  switch (status) {
    case 400: return "请求格式无效";
    case 401: return "需要先登录面板";
    case 403: return "拒绝访问";
    case 404: return "找不到请求的页面或接口";
    case 405: return "不支持该请求方法";
    case 413: return "请求体过大";
    case 414: return "请求地址过长";
    case 415: return "不支持的请求格式";
    case 500: return "面板内部错误";
    default: return "请求失败（HTTP " + std::to_string(status) + "）";
  }
}

bool is_wildcard_host(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

std::string host_key(std::string host, int port) {
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  return utils::ascii_lower(host) + ":" + std::to_string(port);
}

// Whether the settings file configures the model, parsed again only when the file changed (a save
// replaces it, so its identity changes). The front ends ask for the health answer often, and a
// full parse of the settings costs several times the rest of that answer.
bool stored_model_configured(const fs::path& config_file, const std::function<Json()>& load) {
  struct Identity {
    fs::path file;
    std::int64_t size = -1;
    ino_t inode = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  static std::mutex mutex;
  static std::optional<std::pair<Identity, bool>> cached;
  auto has_key = [&] { return core::model_configured(load()); };
  struct stat st {};
  if (::stat(config_file.c_str(), &st) != 0) return has_key();
  Identity id{config_file, static_cast<std::int64_t>(st.st_size), st.st_ino,
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  std::lock_guard lock(mutex);
  if (!cached || cached->first != id) cached.emplace(std::move(id), has_key());
  return cached->second;
}

}  // namespace

// ---- the session secret -------------------------------------------------------------------------

std::string load_or_create_secret(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto text = read_file_text(file);
    if (!text) throw std::runtime_error("cannot read the session secret " + file.string());
    std::string secret(utils::strip(*text));
    if (!secret.empty()) return secret;
    // An empty secret would let anybody sign a session: it is replaced like a missing one.
  }
  std::string secret = utils::random_hex(24);
  utils::atomic_write_file(file, secret, true);
  return secret;
}

// ---- the application ----------------------------------------------------------------------------

namespace {

// Every connection on a thread of its own (up to a bound), so slow or idle clients cannot hold
// back the health answer that the other front ends wait for.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  static constexpr int kMaxThreads = 1024;

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    if (active_ >= kMaxThreads) {
      queued_.push_back(std::move(fn));
      return;
    }
    ++active_;
    std::thread([this, fn = std::move(fn)]() mutable { run(std::move(fn)); }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  void run(std::function<void()> fn) {
    while (true) {
      fn();
      std::lock_guard lock(mutex_);
      if (queued_.empty()) {
        // The last touch of `this`: shutdown() may destroy the queue once it sees zero.
        if (--active_ == 0) idle_.notify_all();
        return;
      }
      fn = std::move(queued_.front());
      queued_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
  std::deque<std::function<void()>> queued_;
};

AttemptLimiter::Clock limit_clock_of(const PanelOptions& options) {
  if (options.limit_clock) return options.limit_clock;
  return std::chrono::steady_clock::now;
}

}  // namespace

Panel::Impl::Impl(PanelOptions opts)
    : options(std::move(opts)),
      config_file(options.data_dir / "config.json"),
      cookie_file(options.data_dir / "bilibili_cookies.json"),
      secret_key_file(options.data_dir / ".web_secret_key"),
      sessions_file(options.data_dir / ".web_sessions.json"),
      started(std::chrono::steady_clock::now()),
      secret((fs::create_directories(options.data_dir), load_or_create_secret(secret_key_file))),
      log(options.data_dir / core::PANEL_LOG_NAME),
      sessions(sessions_file, secret),
      recovery_file(_recovery_file_path(options.user_data_dir)),
      resets(RESET_ATTEMPTS, RESET_WINDOW, limit_clock_of(options)),
      logins(LOGIN_ATTEMPTS, LOGIN_WINDOW, limit_clock_of(options)),
      children(PanelChildren::Options{options.base_dir, options.data_dir, options.child_program}, log),
      tasks([this](std::string_view message) { log.log_line(message); }, {}, &job_gate) {
  app_version = std::string(core::program_version());
  std::error_code ec;
  fs::create_directories(options.data_dir / "visual_note_cache", ec);

  server.new_task_queue = [] { return new ThreadPerConnection; };
  // Binding is how a panel tells a free port: httplib's default SO_REUSEPORT would let it bind the
  // port on which another panel of the same user listens, and the two would share its connections.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_keep_alive_max_count(100);
  server.set_read_timeout(5);
  // A reply goes out in two writes (headers, then body): with Nagle on, the second waits for the
  // client's delayed ACK, about 40 ms per request on a reused connection.
  server.set_tcp_nodelay(true);
  // A backstop only: every request is held to its route's limit before its body is read.
  server.set_payload_max_length(kDocumentBodyLimit);
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!pre_route(req, res)) return httplib::Server::HandlerResponse::Unhandled;
    // An answer given before the body was read ends the connection, so the body is never read.
    if (carries_body(req)) {
      res.set_header("Connection", "close");
      PanelServer::close_after_answer();
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that waits for "100 Continue" before sending its body hears the refusal instead.
  server.set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
    auto refusal = body_refusal(req);
    if (!refusal) return 100;
    send_json(res, {{"ok", false}, {"message", refusal->message}}, refusal->status);
    res.set_header("Connection", "close");
    PanelServer::close_after_answer();
    return refusal->status;
  });
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (req.path.starts_with("/api/")) {
      send_json(res, {{"ok", false}, {"message", status_text(res.status)}}, res.status);
    } else {
      res.set_content(status_text(res.status), "text/plain; charset=utf-8");
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    // The answer speaks the panel's words; a library's own text goes to the log only.
    try {
      std::rethrow_exception(ep);
    } catch (const BadRequest& e) {
      send_json(res, {{"ok", false}, {"message", e.what()}}, 400);
    } catch (const JobRefused& e) {
      send_json(res, {{"ok", false}, {"message", e.what()}}, 409);
    } catch (const std::exception& e) {
      // A library's own text goes to the debug line only; the log and the answer say it in words.
      utils::log_failure_detail("[Web] " + req.path, e.what());
      const std::string shown = utils::failure_words(e);
      log.log_line("[Web] " + req.path + " 失败: " + shown);
      send_json(res, {{"ok", false}, {"message", shown}}, 500);
    } catch (...) {
      send_json(res, {{"ok", false}, {"message", status_text(500)}}, 500);
    }
  });
  register_routes();
  settings_set_aside();  // a damaged settings file set aside at the start goes into the log now
  sampler = std::thread([this] { sample_cpu_loop(); });
}

Panel::Impl::~Impl() {
  // The jobs and workers use the members, `this` included: every one ends (cancelled, then joined)
  // before any member goes. The queue's runner goes first, so that it starts no job meanwhile.
  review_follower.reset();
  action_runner.reset();
  tasks.close();
  background_jobs.close();
  tutor_workers.join_all();
  {
    std::lock_guard lock(sampler_mutex);
    sampler_stop = true;
  }
  sampler_cv.notify_all();
  if (sampler.joinable()) sampler.join();
}

void Panel::Impl::sample_cpu_loop() {
  auto wall = std::chrono::steady_clock::now();
  double cpu = process_cpu_seconds();
  std::unique_lock lock(sampler_mutex);
  while (!sampler_cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return sampler_stop; })) {
    auto now = std::chrono::steady_clock::now();
    double used = process_cpu_seconds();
    double seconds = std::chrono::duration<double>(now - wall).count();
    if (seconds > 0) cpu_percent = round_to(100.0 * (used - cpu) / seconds, 1);
    wall = now;
    cpu = used;
  }
}

RequestSession Panel::Impl::session_of(const httplib::Request& req) const {
  RequestSession out;
  std::string cookies = req.get_header_value("Cookie");
  for (const auto& part : utils::split(cookies, ";")) {
    std::string_view item = utils::strip(part);
    auto eq = item.find('=');
    if (eq == std::string_view::npos || item.substr(0, eq) != SESSION_COOKIE) continue;
    out.id = sessions.find(item.substr(eq + 1));
    if (out.id) {
      out.state = sessions.get(*out.id);
      break;
    }
  }
  return out;
}

std::string Panel::Impl::set_session(const RequestSession& session, const SessionState& state,
                                     httplib::Response& res) {
  if (session.id) {
    sessions.set(*session.id, state);
    return *session.id;
  }
  std::string id = sessions.create(state);
  res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + sessions.cookie_value(id) +
                                   "; Path=/; HttpOnly; SameSite=Strict");
  return id;
}

bool Panel::Impl::pre_route(const httplib::Request& req, httplib::Response& res) {
  // No other page may frame the panel: inside a frame it would act with the user's session.
  res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  res.set_header("X-Frame-Options", "DENY");
  if (req.path.starts_with("/api/")) res.set_header("Cache-Control", "no-store");
  // A page of another site can reach the loopback port through the browser; a foreign Host name
  // (DNS rebinding) or a cross-site sender must never get a panel answer. Two Host headers leave
  // open which site was meant.
  if (req.get_header_value_count("Host") > 1) {
    send_json(res, {{"ok", false}, {"message", "请求头 Host 重复"}}, 400);
    return true;
  }
  std::string host = utils::ascii_lower(req.get_header_value("Host"));
  if (!allowed_hosts.contains(host)) {
    send_json(res, {{"ok", false}, {"message", "拒绝访问：主机名不属于本面板"}}, 403);
    return true;
  }
  if (auto refusal = body_refusal(req)) {
    send_json(res, {{"ok", false}, {"message", refusal->message}}, refusal->status);
    return true;
  }
  const bool changes_state = req.method == "POST" || req.method == "PUT" || req.method == "DELETE" || req.method == "PATCH";
  if (changes_state) {
    std::string origin = req.get_header_value("Origin");
    bool foreign_origin = req.has_header("Origin") && utils::ascii_lower(origin) != "http://" + host;
    if (foreign_origin || req.get_header_value("Sec-Fetch-Site") == "cross-site") {
      send_json(res, {{"ok", false}, {"message", "拒绝跨站请求"}}, 403);
      return true;
    }
    if (media_type(req) != "application/json") {
      send_json(res, {{"ok", false}, {"message", "请求必须以 application/json 发送"}}, 415);
      return true;
    }
  }
  std::string_view target = req.target;
  auto q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  RequestSession session = session_of(req);
  GateDecision decision = gate_decision(req.path, query, session.state, [this] { return has_account(); },
                                        [this] { return settings_set_aside().has_value() || settings_unreadable().has_value(); });
  switch (decision.action) {
    case GateAction::Serve:
      return false;
    case GateAction::Refuse:
      send_json(res, {{"ok", false}, {"message", decision.text}, {"auth_required", true}}, 401);
      return true;
    case GateAction::RefuseLogin:
      send_json(res, {{"ok", false}, {"message", decision.text}, {"auth_required", true}, {"login_required", true}}, 401);
      return true;
    case GateAction::Redirect:
      res.set_redirect(decision.text);
      return true;
  }
  return false;
}

Json Panel::Impl::health() const {
  double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Json memory = Json::object();
  auto rss = rss_mb();
  if (rss) {
    memory["rss_mb"] = round_to(*rss, 2);
    memory["cpu_percent"] = cpu_percent.load();
  }
  bool ai = stored_model_configured(config_file, [this] { return config(); });
  return Json{{"ok", true},
              {"service", std::string(utils::WEB_SERVICE_ID)},
              {"status", "ok"},
              {"version", app_version},
              {"uptime_seconds", round_to(uptime, 1)},
              {"memory", memory},
              {"metrics_available", fs::exists("/proc/self/statm")},
              {"ai_configured", ai},
              {"pid", static_cast<long long>(::getpid())},
              {"timestamp", utils::now_iso()}};
}

void Panel::Impl::register_status_routes() {
  server.Get("/api/health", [this](const httplib::Request&, httplib::Response& res) {
    try {
      send_json(res, health());
    } catch (const std::exception& e) {
      send_json(res, {{"status", "error"}, {"message", utils::failure_words(e)}}, 500);
    }
  });

  server.Get("/api/system/metrics", [this](const httplib::Request&, httplib::Response& res) {
    Json snap = {{"time", ""}, {"cpu_percent", 0.0}, {"memory_percent", 0.0}, {"memory_used_gb", 0.0},
                 {"memory_total_gb", 0.0}, {"disk_percent", 0.0}, {"disk_used_gb", 0.0}, {"disk_total_gb", 0.0}};
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char hms[16];
    std::strftime(hms, sizeof hms, "%H:%M:%S", &tm);
    snap["time"] = hms;
    Json asr = config().value("asr", Json::object());
    snap["asr_enabled"] = asr.is_object() && asr.contains("enabled") && asr["enabled"].is_boolean() &&
                          asr["enabled"].get<bool>();
    snap["asr_backend"] = json_text_or(asr, "backend", "funasr");
    snap["cpu_percent"] = system_cpu_percent(0.05);
    constexpr double kGiB = 1073741824.0;
    if (auto meminfo = read_file_text("/proc/meminfo")) {
      std::istringstream in(*meminfo);
      std::string key;
      double value = 0, total = 0, available = 0;
      std::string unit;
      while (in >> key >> value >> unit) {
        if (key == "MemTotal:") total = value * 1024;
        if (key == "MemAvailable:") available = value * 1024;
      }
      if (total > 0) {
        snap["memory_percent"] = round_to(100.0 * (total - available) / total, 1);
        snap["memory_used_gb"] = round_to((total - available) / kGiB, 2);
        snap["memory_total_gb"] = round_to(total / kGiB, 2);
      }
    }
    struct statvfs vfs {};
    if (::statvfs(options.data_dir.c_str(), &vfs) == 0 && vfs.f_blocks > 0) {
      double total = static_cast<double>(vfs.f_blocks) * vfs.f_frsize;
      double used = total - static_cast<double>(vfs.f_bfree) * vfs.f_frsize;
      snap["disk_percent"] = round_to(100.0 * used / total, 1);
      snap["disk_used_gb"] = round_to(used / kGiB, 2);
      snap["disk_total_gb"] = round_to(total / kGiB, 2);
    }
    snap["uptime_seconds"] = static_cast<long long>(
        std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    Json history = Json::array();
    {
      std::lock_guard lock(metrics_mutex);
      metrics_history.push_back(snap);
      while (metrics_history.size() > 60) metrics_history.pop_front();
      for (const auto& s : metrics_history) history.push_back(s);
    }
    send_json(res, {{"ok", true}, {"current", snap}, {"history", history}});
  });

  server.Get("/deploy_status", [this](const httplib::Request& req, httplib::Response& res) {
    Json cfg = config();
    Json api = cfg.value("api", Json::object());
    bool ai = core::model_configured(cfg);
    Json ai_check = {{"configured", ai}};
    // The service address and the model name tell a stranger what the user runs: only a
    // logged-in browser sees them.
    if (session_of(req).state.panel_authenticated) {
      ai_check["base_url"] = json_text_or(api, "unified_base_url", env_or_empty("BILI_AI_BASE_URL"));
      ai_check["model"] = json_text_or(api, "model_brain", env_or_empty("BILI_AI_MODEL_BRAIN"));
    }
    fs::path kb;
    bool kb_exists = false;
    long long md_files = 0;
    try {
      kb = active_knowledge_base_dir(config_file);
      kb_exists = fs::is_directory(kb);
      if (kb_exists) {
        for (auto it = fs::recursive_directory_iterator(kb, fs::directory_options::skip_permission_denied);
             it != fs::recursive_directory_iterator(); ++it) {
          if (it->path().filename().string().ends_with(".md")) ++md_files;
        }
      }
    } catch (const std::exception&) {
      md_files = 0;
    }
    bool funasr = false;
    bool whisper = false;
    try {
      // Looks for the recognisers only; no model is loaded.
      corvane_bot::ASREngine engine(cfg.value("asr", Json::object()));
      funasr = engine.funasr_installed();
      whisper = engine.whisper_installed();
    } catch (const std::exception&) {
      funasr = whisper = false;
    }
    std::error_code ec;
    Json body = {{"version", app_version},
                 {"uptime_seconds",
                  round_to(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1)},
                 {"runtime_version", std::string("C++ ") + __VERSION__},
                 {"checks",
                  {{"ai", ai_check},
                   {"bilibili",
                    {{"cookie_file_exists", fs::exists(cookie_file, ec)},
                     {"logged_in", has_complete_cookies(read_json(cookie_file, Json::object()))}}},
                   {"asr",
                    {{"ffmpeg", !utils::find_program("ffmpeg").empty()}, {"funasr", funasr}, {"whisper", whisper}}},
                   {"knowledge_base", {{"exists", kb_exists}, {"md_files", md_files}}}}}};
    send_json(res, body);
  });
}

void Panel::Impl::register_routes() {
  register_status_routes();
  register_account_routes();
  register_child_routes();
  register_task_routes();
  register_site_account_routes();
  register_dashboard_routes();
  register_history_routes();
  register_favorites_routes();
  register_timeline_routes();
  register_persona_routes();
  register_diary_routes();
  register_behavior_routes();
  register_network_routes();
  register_asr_routes();
  register_review_routes();
  register_interest_routes();
  register_kb_routes();
  register_video_tool_routes();
  register_research_routes();
  register_learning_routes();
  register_backup_routes();
  register_settings_set_aside_routes();

  server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    std::string page;
    if (auto file = read_file_text(options.base_dir / "web_panel.html")) {
      page = utils::fix_utf8(*file);
    } else {
      page = panel_resource("panel/shell.html");
      std::string views;
      for (auto name : utils::resource_names("web_panel/data/panel/views/")) views += *utils::resource(name);
      page = utils::replace_all(page, "<!--VIEWS-->", views);
    }
    page = utils::replace_all(utils::replace_all(page, "{{ACCOUNT_TITLE}}", kAccountName), "{{ACCOUNT_HEADER}}",
                              kAccountName);
    // Inside a script: no "<" may close it early.
    page = utils::replace_all(page, "{{SETTING_RANGES}}", utils::replace_all(core::setting_ranges_json().dump(), "<", "\\u003c"));
    res.set_header("Cache-Control", "no-store, max-age=0");
    res.set_header("Pragma", "no-cache");
    res.set_header("Expires", "0");
    send_page(res, page);
  });

  server.Get(R"(/assets/js/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Only the last part of the name counts, so no request leaves the asset folder.
    std::string name = fs::path(std::string(req.matches[1])).filename().string();
    std::string type = name.ends_with(".js") ? "application/javascript" : name.ends_with(".css") ? "text/css" : "";
    std::optional<std::string> data;
    if (!type.empty() && name != "." && name != "..") {
      data = read_file_text(options.base_dir / "assets" / "js" / name);
      if (!data) {
        if (auto embedded = utils::resource("web_panel/data/assets/js/" + name)) data = std::string(*embedded);
      }
    }
    if (!data) {
      res.status = 404;
      return;
    }
    res.set_content(*data, type);
  });

  server.Get("/app-icon", [this](const httplib::Request& req, httplib::Response& res) {
    // An icon file beside the program takes the place of the one the program ships.
    std::optional<std::string> icon = read_file_text(options.base_dir / "app-icons" / std::string(kIconName));
    if (!icon) {
      int size = 0;
      const std::string wanted = req.get_param_value("size");
      std::from_chars(wanted.data(), wanted.data() + wanted.size(), size);
      icon = std::string(utils::app_icon_png(size));
    }
    res.set_header("Cache-Control", "no-store, max-age=0");
    res.set_content(*icon, "image/png");
  });

  server.Get("/ppt", [this](const httplib::Request&, httplib::Response& res) {
    auto page = read_file_text(options.base_dir / "ppt_panel.html");
    if (!page) {
      res.status = 404;
      res.set_content("<h1>PPT面板文件不存在</h1>", "text/html; charset=utf-8");
      return;
    }
    send_page(res, utils::fix_utf8(*page));
  });
}

// ---- Panel ----------------------------------------------------------------------------------------

Panel::Panel(PanelOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Panel::~Panel() { stop(); }

bool Panel::bind(int port) {
  const std::string& host = impl_->options.host;
  if (port == 0) {
    impl_->port = impl_->server.bind_to_any_port(host);
    if (impl_->port <= 0) return false;
  } else {
    if (!impl_->server.bind_to_port(host, port)) return false;
    impl_->port = port;
  }
  if (!impl_->server.widen_accept_queue()) return false;
  // Only the panel that holds the port may settle what an earlier panel left half done, and follow
  // the approved texts from then on.
  if (!impl_->review_follower) {
    services::ActionReviewInbox inbox(impl_->options.data_dir);
    (void)_settle_reviews_at_start(inbox, impl_->log);  // each change is in the log
    impl_->review_follower = std::make_unique<ReviewFollower>(impl_->options.data_dir, impl_->log, impl_->job_gate);
  }
  auto& allowed = impl_->allowed_hosts;
  allowed.clear();
  for (const char* name : {"127.0.0.1", "localhost", "::1"}) allowed.insert(host_key(name, impl_->port));
  if (!is_wildcard_host(host)) {
    allowed.insert(host_key(host, impl_->port));
  } else {
    // Listening on every interface: each of this machine's own addresses names the panel.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
        char name[NI_MAXHOST];
        socklen_t len = a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::getnameinfo(a->ifa_addr, len, name, sizeof name, nullptr, 0, NI_NUMERICHOST) == 0) {
          std::string n = name;
          if (auto pct = n.find('%'); pct != std::string::npos) n.resize(pct);
          allowed.insert(host_key(n, impl_->port));
        }
      }
      ::freeifaddrs(list);
    }
  }
  return true;
}

int Panel::port() const { return impl_->port; }

bool Panel::serve() { return impl_->server.listen_after_bind(); }

void Panel::stop() {
  if (impl_) impl_->server.stop();
}

bool Panel::ensure_recovery_file() {
  Json cfg = impl_->config();
  if (!account_exists(cfg)) return false;
  const Json& web = cfg["web"];
  std::error_code ec;
  if (web.contains("recovery_code") && web["recovery_code"].is_string() &&
      !web["recovery_code"].get_ref<const std::string&>().empty() && fs::exists(recovery_file(), ec)) {
    return true;
  }
  return impl_->rotate_recovery_code(web["username"].get<std::string>());
}

PanelLog& Panel::log() { return impl_->log; }

PanelChildren& Panel::children() { return impl_->children; }

TaskTable& Panel::tasks() { return impl_->tasks; }

bool Panel::start_timeline_backfill() { return impl_->timeline_backfill->_start_scored_timeline_backfill(); }

const fs::path& Panel::recovery_file() const { return impl_->recovery_file; }

const fs::path& Panel::data_dir() const { return impl_->options.data_dir; }

// ---- the --serve role ----------------------------------------------------------------------------

PanelTray::PanelTray(Panel& panel, int port, std::unique_ptr<utils::TrayFacility> facility) : panel_(panel) {
  if (utils::env_switch("BILI_TRAY_DISABLED")) return;
  // The tray's exit ends the panel, whose close stops the children it started.
  tray_ = std::make_unique<utils::SystemTray>(utils::panel_url(port), [p = &panel] { p->stop(); },
                                              std::function<void()>{}, std::move(facility));
  panel.children().set_tray_notifier(
      [t = tray_.get()](const std::string& title, const std::string& message) { t->notify(title, message); });
  if (tray_->start()) {
    std::printf("[Web] 系统托盘图标已启动（右键可显示网页或退出）\n");
  } else {
    std::printf("[Web] 系统托盘不可用：%s\n", tray_->last_error().c_str());
  }
  std::fflush(stdout);
  // Relayed whether or not the icon started: a tray that never started drops the notice.
  relay_ = std::make_unique<ReminderRelay>(panel.data_dir(), [p = &panel, t = tray_.get()](const std::string& text) {
    p->log().log_line("[REMINDER] 到点提醒: " + text);
    t->notify(std::string(REMINDER_TITLE), text);
  });
}

PanelTray::~PanelTray() {
  relay_.reset();
  if (!tray_) return;
  panel_.children().set_tray_notifier(nullptr);
  tray_->stop();
}


namespace {

std::atomic<bool> g_stop_requested{false};

void on_stop_signal(int) { g_stop_requested = true; }

// Serves until a stop is asked for or serving fails; whether it served to a stop. Its threads are
// joined however it ends, those that wait for the end of serving told of it first.
bool serve_until_stopped(Panel& panel) {
  std::jthread backfill_start;
  if (utils::env_switch("BILI_TIMELINE_BACKFILL")) {
    backfill_start = std::jthread([&panel](std::stop_token serving_ended) {
      // In short slices, so a panel stopped within the wait does not linger for it.
      for (double left = 8; left > 0 && !serving_ended.stop_requested() && !g_stop_requested; left -= 0.5) {
        utils::sleep_for(std::min(0.5, left));
      }
      if (!serving_ended.stop_requested() && !g_stop_requested) panel.start_timeline_backfill();
    });
  }

  std::jthread auto_start;
  if (utils::env_switch("BILI_BOT_AUTO_START")) {
    std::string mode = utils::ascii_lower(utils::strip(env_or_empty("BILI_BOT_AUTO_START_MODE")));
    if (mode != "smart") mode = "current";
    auto_start = std::jthread([&panel, mode] {
      utils::sleep_for(1);
      ChildResult r = panel.children().start_bot_process(mode);
      panel.log().log_line(r.ok ? "[AUTO] " + r.message : "[AUTO] 机器人启动失败: " + r.message);
    });
  }

  // A stop that comes before the server runs does nothing, so it is repeated until serving ends.
  std::jthread watcher([&panel](std::stop_token serving_ended) {
    while (!serving_ended.stop_requested()) {
      if (g_stop_requested) panel.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  return panel.serve();
}

}  // namespace

int main() {
  fs::path root;
  try {
    root = core::ensure_user_data_dir();
    core::refresh_config();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Web] 用户数据目录不可用: %s\n", utils::failure_words(e).c_str());
    return 1;
  }
  const fs::path& data_dir = core::DATA_DIR();
  int port = utils::get_web_port();
  std::string host(utils::strip(env_or_empty("WEB_HOST")));
  if (host.empty()) host = "127.0.0.1";

  std::unique_ptr<Panel> panel;
  try {
    panel = std::make_unique<Panel>(PanelOptions{core::BASE_DIR(), root, data_dir, host});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Web] 面板无法启动: %s\n", utils::failure_words(e).c_str());
    return 1;
  }
  if (panel->ensure_recovery_file()) {
    std::printf("[Account] 忘记账号或密码时，请查看: %s\n", panel->recovery_file().c_str());
  }
  if (utils::is_our_panel(port)) {
    // This process serves nothing: a caller (make run) must not take that for a started panel.
    const std::optional<long long> pid = utils::our_panel_pid(port);
    std::fprintf(stderr, "[Web] 网页端已在运行: %s（进程 %s），本次未启动新的面板\n", utils::panel_url(port).c_str(),
                 pid ? std::to_string(*pid).c_str() : "未知");
    return 1;
  }
  if (utils::is_port_open(port)) {
    // Binding is the probe: a port seen free may be taken by another program before it is bound.
    const int taken = port;
    const int last = std::min(taken + utils::PANEL_FALLBACK_PORTS, 65535);
    port = 0;
    for (int candidate = taken + 1; candidate <= last && port == 0; ++candidate) {
      if (panel->bind(candidate)) port = candidate;
    }
    if (port == 0) {
      std::fprintf(stderr, "[Web] 端口 %d-%d 均被占用\n", taken + 1, taken + utils::PANEL_FALLBACK_PORTS);
      return 1;
    }
    std::printf("[Web] 端口 %d 已被其他程序占用，自动改用 %d。\n", taken, port);
  } else if (!panel->bind(port)) {
    std::fprintf(stderr, "[Web] 无法监听 %s:%d\n", host.c_str(), port);
    return utils::CANNOT_LISTEN_STATUS;
  }

  std::string frame(50, '=');
  std::printf("%s\n  B站 AI 管理系统 · Web 控制面板\n  本地: http://127.0.0.1:%d\n", frame.c_str(), port);
  if (host != "127.0.0.1" && host != "localhost") std::printf("  局域网: http://%s:%d\n", host.c_str(), port);
  std::printf("  数据: %s\n%s\n", data_dir.c_str(), frame.c_str());
  std::printf("（免责声明）本项目仅供学习参考，若因使用本项目产生任何后果，本人概不负责。\n");
  std::fflush(stdout);
  panel->log().log_line("[Web] 面板已启动（端口: " + std::to_string(port) + "）");

  // Every way the panel ends short of SIGKILL asks for its stop: a closed terminal (SIGHUP) too.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, on_stop_signal);
  std::unique_ptr<PanelTray> tray;
  bool served = false;
  try {
    tray = std::make_unique<PanelTray>(*panel, port, utils::make_desktop_tray_facility());
    served = serve_until_stopped(*panel);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Web] 面板异常结束: %s\n", utils::failure_words(e).c_str());
  }
  // The panel owns the agents it started: they end with it, whatever ended it.
  panel->children().close();
  tray.reset();
  return served || g_stop_requested ? 0 : 1;
}

}  // namespace mirawen::web_panel
