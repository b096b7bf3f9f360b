#pragma once
// Panel locator: which loopback port the web panel lives on, whether the program on that port is our
// own panel (its identity answer on /api/health), a free port nearby, and opening the panel in the
// default browser once it answers.

#include <optional>
#include <string>
#include <string_view>

namespace mirawen::utils {

inline constexpr int DEFAULT_WEB_PORT = 18083;
inline constexpr std::string_view WEB_SERVICE_ID = "mirawen-bot-web";
// How many ports above a taken one the panel (and the launcher for it) tries in turn.
inline constexpr int PANEL_FALLBACK_PORTS = 20;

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
// Waits until our panel answers on `port`, then opens it in the default browser; false when the
// time runs out or the browser cannot be started.
bool open_browser_when_ready(int port, double timeout_seconds = 20.0);
// Opens `url` with the desktop's default handler (xdg-open, started from an argument list).
bool open_in_browser(const std::string& url);

}  // namespace mirawen::utils
