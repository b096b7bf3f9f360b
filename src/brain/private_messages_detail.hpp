#pragma once
// What the source files of the private-message manager share (not part of its interface): the
// manager's state and the small readings of the site's and the model's values they all make.
// private_messages.cpp keeps the manager, its log and its claims; _intake.cpp reads new messages
// from the conversation list; _bursts.cpp reads a conversation back and merges what a talker wrote
// into one record; _tools.cpp plans the chat agent's tools; _reply.cpp writes the reply and sends it.

#include "brain/outbox.hpp"
#include "brain/private_messages.hpp"
#include "persona/persona_manager.hpp"
#include "persona/private_context.hpp"
#include "persona/user_memory.hpp"
#include "security/guard.hpp"
#include "services/bili_toolbox.hpp"
#include "utils/json.hpp"
#include "utils/regex.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::brain {

struct SitePrivateMessageManager::State {
  Json log_data;
  persona::PersonaManager persona;
  persona::MoodManager mood;
  persona::UserProfileManager profiles;
  security::ReplySafetyGuard guard;
  persona::PrivateContextDB context;
  std::unique_ptr<services::BiliToolbox> toolbox;
  std::mt19937_64 dice{std::random_device{}()};
  std::unique_ptr<Outbox> outbox;
  // The messages the intake claimed for this check, by id, until their handling takes them.
  std::map<std::string, Held> claims;
  // The conversations the intake met in this check, by talker: the place of the talker's last
  // message when it passed that over for good (0 when it took it up or left it for later).
  std::map<std::int64_t, std::int64_t> met;

  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(dice); }
};

namespace private_messages_detail {

// A value as text: a text as it is, null empty, a number by its digits, anything else as JSON.
std::string message_text_of(const Json& v);
std::string strip_text(std::string_view s);
// A whole number given as a number or as text of digits; 0 otherwise.
std::int64_t int_of(const Json& v);
// A whole or fractional number in its shortest form: 3, not 3.0.
std::string shortest(double value);

inline bool has_text(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <typename Words>
bool message_contains_any(std::string_view text, const Words& words) {
  return std::any_of(std::begin(words), std::end(words), [&](std::string_view w) { return has_text(text, w); });
}

const utils::Regex& bvid_pattern();
// The configuration file freshly loaded, or nothing when that fails.
std::optional<Json> load_config_file();
// The stored `private_message.agent` section; empty when there is none.
Json stored_agent_settings();
// Empty: false, null or empty text (what "empty" means when a model answer is merged).
bool is_empty_value(const Json& v);
Json message_part(std::string role, std::string content);
// The ids of the messages `record` answers: the merged ones (a burst, or messages left sending
// together), else its own.
std::vector<std::string> message_bundle(const Json& record);

}  // namespace private_messages_detail

}  // namespace mirawen::brain
