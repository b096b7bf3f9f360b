#pragma once
// The agent's concern of construction: it fills the state record in the order the agent has always
// used, reading only bot_memory.json, history_videos.json and bot_runtime_state.json (and the
// managers their own files). It sends no site or model request.
//
// The same concern gives the main loop its feed batches (brain_feed.cpp): the next batch is fetched
// in the background while the current video is studied, and the target choice takes it, or fetches
// one itself. It is also the agent's side of the link to the local recommendation service: while
// the link is live, batches come from the service (the native feed is the fallback of a take), and
// decided videos, feedback, profile edits and the audit go to it; while it is off (`fw_enabled`
// false or no client), every link operation returns at once.

#include "brain/agent_record.hpp"
#include "utils/outcome.hpp"

#include <string>

namespace mirawen::brain {

class BrainInitMixin : public virtual AgentRecord {
 public:
  // ---- the feed
  // Fills `_prefetched_recs` with the next batch, holding `_prefetch_lock` for the whole fetch. Link
  // live: the service's batch, or none when it has nothing (no native fallback here). Link off: a
  // native batch; an empty answer leaves the batch as it was. An error drops it.
  awaitable<void> _prefetch_recommendations();
  // The prefetched batch (waiting for a running prefetch), else a batch fetched now; possibly
  // empty, never null. Every item carries its `_source`.
  awaitable<Json> _get_cached_recommendations();

  // ---- the link to the local recommendation service
  // Decides the link once per run: `fw.enabled` off, a base address that is not loopback, or a
  // service that does not answer (after an optional launch) leaves the native feed.
  awaitable<void> _init_fw_bridge();
  // True when the link is in use for this run.
  bool fw_live() const { return fw_enabled && fw_client != nullptr; }
  awaitable<void> _report_to_fw(std::string bvid, bool learned, double score, std::string topic = "");
  awaitable<utils::Outcome> _feedback_to_fw(Json fw_id, double score);
  // The service's profile map, or null.
  awaitable<Json> _sync_profile_from_fw();
  // The block the decision prompt appends; empty without a profile.
  awaitable<std::string> _inject_fw_profile_to_prompt();
  awaitable<void> _push_knowledge_gaps_to_fw();
  awaitable<void> _inject_curiosity_from_diary(Json diary_entry);
  awaitable<void> _apply_strategy_to_fw(Json evolution_result);
  awaitable<void> _apply_strategy_to_fw_v2(Json evolution_result, std::string ab_context = "");
  void _record_fw_audit(const std::string& source, const std::string& bvid = "", const std::string& title = "",
                        double score = 0, bool learned = false, const std::string& skip_reason = "",
                        const std::string& topic = "", const std::string& up_name = "", double duration = 0);
  void _maybe_audit_report();
  std::string _get_fw_audit_context();

 protected:
  explicit BrainInitMixin(AgentSeams seams);

 private:
  // The home feed with every item tagged "native"; empty on failure.
  awaitable<Json> fetch_native_batch();
  // The service's batch with every item tagged "fw"; empty when it had none.
  awaitable<Json> fetch_fw_batch();
  // Counts an accepted batch as recommendations of its source in the audit and the A/B groups.
  void count_batch(const Json& batch);
  // Knowledge-base categories with fewer than 3 notes: {topic, coverage}.
  Json knowledge_gaps() const;
};

}  // namespace mirawen::brain
