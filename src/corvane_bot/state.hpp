#pragma once
// The agent as the web side sees it, in seven small JSON files of the Data folder: personas and the
// active one, mood and energy, what it knows of the people it talks to, prompt templates, a log of
// model costs and a log of account actions. Every operation reads its file, changes it and writes
// it back at once, under the store kit's locks that the agent and other processes take too;
// nothing is kept in memory between operations.

#include "utils/json.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace mirawen::corvane_bot {

inline constexpr std::string_view DEFAULT_PERSONA_NAME = "AI小助手";

// Builds and returns the default persona record.
Json default_persona();
// Builds and returns the three default prompt templates.
Json default_templates();

// "挚友", "熟人", "有点印象", "普通" or "需要谨慎" for an affinity (cut to a whole number first).
std::string relationship_label(double affinity);

class BotState {
 public:
  // The stores live in the user-data Data folder (created when missing).
  BotState();
  // The stores live in `data_dir` (created when missing).
  explicit BotState(const std::filesystem::path& data_dir);

  // Naming rules fail with std::invalid_argument carrying the user-facing text; write failures
  // (disk full, no permission) raise std::filesystem::filesystem_error.
  Json list_personas() const;
  Json active_persona() const;
  Json save_persona(const Json& persona, bool activate = false) const;
  Json switch_persona(const std::string& name) const;
  void delete_persona(const std::string& name) const;

  std::string user_prompt_block(const std::string& user_id, const std::string& name) const;
  Json adjust_affinity(const std::string& user_id, const std::string& name, int delta, const std::string& note) const;

  Json nudge_mood(int energy_delta = 0, const std::string& mood = "", const std::string& event = "") const;

  Json templates() const;
  Json save_template(const std::string& name, const std::string& text) const;

  std::string persona_prompt_block() const;

  void record_cost(const std::string& model, double price, const std::string& purpose) const;
  void log_action(const std::string& action, const Json& payload, bool executed) const;

 private:
  struct Stores;
  // Copies share the stores.
  std::shared_ptr<Stores> stores_;
};

}  // namespace mirawen::corvane_bot
