#pragma once
// The agent's concern of its runtime state file (bot_runtime_state.json: heartbeat, activity, the
// observed video, its energy and process id), which the web panel reads, and of its uploader memory file (bot_memory.json).
//
// A state file that exists but does not parse is moved aside and reported; should that move fail,
// the agent keeps the file and never writes over it, so no write of the agent destroys it.

#include "brain/agent_record.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mirawen::brain {

class BrainRuntimeMixin : public virtual AgentRecord {
 public:
  // Heartbeat now (whole seconds) as `current_heartbeat_at` and `last_seen_at`; when starting also
  // `previous_seen_at` and `current_start_at`. Returns the document written.
  Json update_runtime_clock(bool starting = false);
  // Merges every field of `fields` (an object) that is neither null nor empty text into
  // `video_observation`; `stage` empty keeps the stored one ("准备中" when none). Returns it.
  Json update_video_observation(const std::string& stage, const Json& fields);
  // The same for `activity`; `detail` is always written, also when empty.
  Json update_activity(const std::string& label, const std::string& detail, const Json& fields);
  // The energy the agent goes by from now, written to the state file at once: the panel shows it.
  void set_energy(std::int64_t value);

  // The memory file as a document {known_ups, history}; the older list form of `known_ups` is
  // converted and written back at once.
  static Json _load_memory();
  void _save_memory();
  static void _save_memory_to_disk(const Json& document);

  // The runtime state file as read now; the default document when missing or unreadable.
  static Json read_runtime_state();

 private:
  Json write_runtime_state(Json state);
};

namespace detail {
// Reads a state file of the agent: the document, or nullopt when the file is missing or does not
// parse (then it is moved aside, and the failure logged at DEBUG as "加载JSON文件失败: ...").
std::optional<Json> load_state_file(const std::filesystem::path& path);
// Writes a state document whole, unless the file could not be moved aside after a failed read.
// Failures log "文件操作失败: ..." at DEBUG; returns whether the file was written.
[[nodiscard]] bool save_state_file(const std::filesystem::path& path, const Json& document);
}  // namespace detail

}  // namespace mirawen::brain
