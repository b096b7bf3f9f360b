#pragma once
// Panel locator: which loopback port the web panel lives on, whether the program on that port is our
// own panel (its identity answer on /api/health), a free port nearby, how a front end starts a panel
// and finds the port it took, and opening the panel in the default browser once it answers.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirawen::utils {

inline constexpr int DEFAULT_WEB_PORT = 18083;
inline constexpr std::string_view WEB_SERVICE_ID = "mirawen-bot-web";
// How many ports above a taken one the panel (and the launcher for it) tries in turn.
inline constexpr int PANEL_FALLBACK_PORTS = 20;
// The exit status of a panel whose port looked free but could not be bound: another program took it
// between the look and the bind. Its starter then starts one on the next port.
inline constexpr int CANNOT_LISTEN_STATUS = 3;

// `text` (blanks around it ignored) as a decimal port from 1024 to 65535; nothing otherwise.
std::optional<int> parse_web_port(std::string_view text);
// WEB_PORT when it is such a port, else DEFAULT_WEB_PORT (the program refuses a bad WEB_PORT at
// its start, so a role only meets this fallback when the variable is unset or empty).
int get_web_port();
// "http://127.0.0.1:<port>".
std::string panel_url(int port);
// Whether something accepts a TCP connection on 127.0.0.1:<port>.
bool is_port_open(int port, double timeout_seconds = 0.5);
// Whether /api/health on that port answers {"ok": true, "service": WEB_SERVICE_ID, ...}.
bool is_our_panel(int port, double timeout_seconds = 1.0);
// The process id that our panel on that port names in that answer; nothing when the port holds no
// panel of ours or its answer names none.
std::optional<long long> our_panel_pid(int port, double timeout_seconds = 1.0);
// The first port from `from` upward (at most `attempts`, never beyond 65535) on which our panel
// answers with the process id `pid`; nothing when none does. A panel started with the port `from`
// may have moved past ports other programs hold: this is where its starter finds it.
std::optional<int> port_of_panel_process(long long pid, int from, int attempts = PANEL_FALLBACK_PORTS + 1);
// The first port from `preferred` upward (at most `attempts`, never beyond 65535) that nothing
// accepts connections on. Throws std::runtime_error "端口 <a>-<b> 均被占用" when all are taken.
int find_available_port(int preferred, int attempts = 20);
// What a front end that starts panels finds from `preferred` up to PANEL_FALLBACK_PORTS above it
// (never beyond 65535). A panel of ours anywhere there is reused: the one of an earlier start may have
// moved past a port that is free again by now.
struct PanelPorts {
  int last = 0;                // the last port of the range
  std::optional<int> running;  // the first port on which our panel answers
  bool any_free = false;       // without a panel running: whether some port accepts no connection
};
PanelPorts look_over_panel_ports(int preferred);

// How the wait for one panel child ended.
struct PanelStartOutcome {
  enum class Kind { kReady, kExited, kStopped, kGaveUp };
  Kind kind = Kind::kReady;
  int exit_status = 0;  // kExited: the child's
};

// How a front end starts one panel child and waits for it; it tells the user as it goes.
struct PanelStarter {
  // Starts a panel child whose WEB_PORT is `port`; its process id, or -1 when it could not start.
  std::function<long long(int port)> start;
  // Waits for the child `pid` until `answers()` (one look for its panel) holds, which is kReady, or
  // the child ends.
  std::function<PanelStartOutcome(long long pid, const std::function<bool()>& answers)> wait;
};

// What starting a panel came to.
struct PanelStart {
  enum class Kind { kReady, kNotStarted, kExited, kAllTaken, kStopped, kGaveUp };
  Kind kind = Kind::kReady;
  int port = 0;         // kReady: the port the panel took; otherwise the port the last child was given
  long long pid = -1;   // the last child started; -1 when none could be
  int exit_status = 0;  // kExited: that child's
};

// Starts a panel from `preferred`. A port seen free from here may be taken before a panel binds it;
// only binding tells, and the panel binds its way past taken ports itself. So the child is given
// `preferred` and found by its process id on whichever port it took. A child that could not bind the
// port it was given (CANNOT_LISTEN_STATUS) makes way for one given the next port, up to the last
// port of the range (kAllTaken after that).
PanelStart start_panel(int preferred, const PanelStarter& starter);

// Waits until our panel answers on `port`, then opens it in the default browser; false when the
// time runs out or the browser cannot be started.
bool open_browser_when_ready(int port, double timeout_seconds = 20.0);
// Opens `url` with the desktop's default handler (xdg-open, started from an argument list).
bool open_in_browser(const std::string& url);

}  // namespace mirawen::utils
