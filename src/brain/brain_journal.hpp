#pragma once
// The agent's concern of its voice and record: the system prompt of the video decision, the
// journal of interacting passes (bot_journal.md), the session events the diary reads, and the
// learning log (learning_log.md) with a line per filed note.

#include "brain/agent_record.hpp"

#include <filesystem>
#include <string>

namespace mirawen::brain {

class BrainJournalMixin : public virtual AgentRecord {
 public:
  static constexpr std::size_t kMaxSessionEvents = 100;

  std::string build_dynamic_brain_prompt(const std::string& up_name);
  // Appends a block only while `diary.enabled` is on. `score` is printed as the model gave it.
  void write_journal(const std::string& title, const std::string& up, const Json& score, const std::string& thought,
                     const std::string& action_text, const std::string& link);
  // {time, type, values...}; keeps the last 100 and counts every one.
  Json record_session_event(const std::string& type, const Json& values);
  // False (logged) when the line could not be appended; the log is then as it was.
  [[nodiscard]] bool write_learning_log(const std::string& category_path, const std::string& title,
                                        const std::filesystem::path& note_path);
};

}  // namespace mirawen::brain
