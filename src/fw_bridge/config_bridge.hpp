#pragma once
// The strategy bridge: turns what the agent learns about itself (self-evolution results, strategy
// lines, knowledge gaps, diary keywords) into profile edits of Feedwright, always through the
// client's profile-edit request. Every function that sends needs a client; given null it sends
// nothing and returns its empty result.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace mirawen::fw_bridge {

class FWClient;

// One strategy line pattern: the action's name and its case-insensitive pattern.
struct StrategyPattern {
  const char* action;
  const char* pattern;
};
const std::vector<StrategyPattern>& STRATEGY_PATTERNS();

// {applied, skipped}: records of the recognised lines.
awaitable<Json> parse_and_apply_strategy(std::string strategy_text, FWClient* client);
// `gaps`: maps {topic, coverage 0..1}. The number of topics whose weight was raised.
awaitable<int> sync_knowledge_gaps_to_fw(Json gaps, FWClient* client, double threshold = 0.3);
// The keywords the service accepted.
awaitable<std::vector<std::string>> inject_curiosity_from_diary(Json diary_entry, FWClient* client,
                                                                double ttl_hours = 24);
// Strategy lines of an evolution result joined by line breaks, or nullopt.
std::optional<std::string> extract_strategy_lines(const Json& evolution_result);
awaitable<Json> apply_evolution_to_fw(Json evolution_result, FWClient* client, std::string ab_context = "");

}  // namespace mirawen::fw_bridge
