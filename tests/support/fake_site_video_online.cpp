// The broadcast service of a video page (see FakeBroadcastSite).

#include "support/fake_site_video_online.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

// Most significant byte first, whatever the host's byte order: 0x00120001 goes out as 00 12 00 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::uint32_t get_u32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  // Reads four bytes from `at` without a bounds check, so the caller must know they exist. The
  // cast to unsigned char keeps a byte such as 0xff from being sign-extended over the higher bits.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

constexpr std::uint32_t kClientVerify = 7;
constexpr std::uint32_t kServerVerify = 8;
constexpr std::uint32_t kClientHeartbeat = 2;

}  // namespace

FakeBroadcastSite::FakeBroadcastSite(FakeSite& site) : site_(site) {
  // Captures the two shared pointers and not `this`, so the route remains valid even after this
  // object is gone.
  site.route("GET", kServersPath, [mutex = mutex_, script = script_](const httplib::Request& req, httplib::Response& res) {
    // `platform` is required; "web" names the servers by host.
    if (req.get_param_value("platform") != "web") {
      res.set_content(FakeSite::envelope(-400, "请求错误", nullptr), "application/json");
      return;
    }
    double heartbeat;
    {
      std::lock_guard lock(*mutex);
      heartbeat = script->heartbeat;
    }
    res.set_content(FakeSite::envelope(0, "0",
                                       {{"domain", kHost},
                                        {"tcp_port", 2243},
                                        {"ws_port", 2244},
                                        {"wss_port", 443},
                                        {"heartbeat", heartbeat},
                                        {"nodes", Json::array({kHost})}}),
                    "application/json");
  });
  // Installs the default script, so the endpoint already answers before a test sets one of its
  // own.
  set_script({});
}

void FakeBroadcastSite::set_script(Script script) {
  {
    // The copy in `script_` serves the servers route. The WebSocket side captures its own copy
    // below and therefore needs no lock.
    std::lock_guard lock(*mutex_);
    *script_ = script;
  }
  FakeWebSocketServer::Behaviour behaviour;
  behaviour.echo = false;
  behaviour.close_after = script.close_after;
  behaviour.respond = [script](const std::string& message) {
    std::vector<std::string> answers;
    // One message may hold several packets; they are answered in order, and types other than these
    // two get no answer.
    for (const auto& p : unpack(message)) {
      if (p.type == kClientVerify) {
        answers.push_back(pack(kServerVerify, 1, Json{{"code", script.verify_code}}.dump()));
        // A separate element of `answers`, hence a message of its own, whereas `after_heartbeat`
        // is joined to the heartbeat answer's bytes.
        if (!script.after_verify.empty()) answers.push_back(script.after_verify);
      } else if (p.type == kClientHeartbeat) {
        answers.push_back(heartbeat_answer(p.number, script.online) + script.after_heartbeat);
      }
    }
    return answers;
  };
  site_.websocket().set_behaviour(std::move(behaviour));
}

std::unique_ptr<ScopedEnv> FakeBroadcastSite::map_hosts() { return site_.map_hosts({}, {kHost}); }

std::string FakeBroadcastSite::pack(std::uint32_t type, std::uint32_t number, std::string_view payload) {
  std::string out;
  // The length counts the header too: four 4-byte fields and two zero bytes make 18, so a 10-byte
  // payload gives 28.
  put_u32(out, static_cast<std::uint32_t>(payload.size() + 18));
  put_u32(out, 0x00120001);
  put_u32(out, type);
  put_u32(out, number);
  out.append(2, '\0');
  out.append(payload);
  return out;
}

std::vector<FakeBroadcastSite::Packet> FakeBroadcastSite::unpack(std::string_view message) {
  std::vector<Packet> out;
  // `at` never passes the end, because a packet longer than the rest is rejected below, so the
  // subtraction cannot wrap. A tail shorter than a header is ignored.
  for (std::size_t at = 0; message.size() - at >= 18;) {
    Packet p{get_u32(message, at), get_u32(message, at + 4), get_u32(message, at + 8), get_u32(message, at + 12), {}};
    // A length below 18 would make the payload size wrap around, and a length of 0 would keep the
    // loop in place forever. Packets read before the broken one are still returned.
    if (p.length < 18 || p.length > message.size() - at) break;
    p.payload = std::string(message.substr(at + 18, p.length - 18));
    out.push_back(std::move(p));
    // `p` has been moved from, so the length is taken from the stored packet.
    at += out.back().length;
  }
  return out;
}

std::string FakeBroadcastSite::heartbeat_answer(std::uint32_t number, int online) {
  // Echoes the number of the heartbeat it answers, while the verification answer uses a fixed 1.
  return pack(3, number, Json{{"code", 0}, {"message", "0"}, {"data", {{"room", {{"online", online}}}}}}.dump());
}

std::string FakeBroadcastSite::live_comment(const std::string& attributes, const std::string& text) {
  return pack(1000, 0, Json::array({attributes, text}).dump());
}

}  // namespace mirawen::test
