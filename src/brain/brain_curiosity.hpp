#pragma once
// The agent's concern of the curiosity deep dive.
//
// A dive searches the site for a topic, watches and learns from a few videos, and after each batch
// lets the model judge whether the topic deserves more videos and which search comes next. The
// video limit rises with the richness the model reports and never falls. Every failure inside is
// caught: a failed search or judgement ends the dive, a failing video is skipped.

#include "brain/agent_record.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::brain {

class BrainCuriosityMixin : public virtual AgentRecord {
 public:
  // (videos watched, key findings). `trigger_title` and `trigger_bvid` are accepted and not used.
  awaitable<std::pair<int, std::vector<std::string>>> curiosity_deep_dive(std::string topic,
                                                                          std::string trigger_title = "",
                                                                          std::string trigger_bvid = "");

  // The judgement in a model answer: the first balanced {...} span, else the text from the first
  // "{" to the last "}"; {continue_search: false, reason: "AI返回解析失败"} when neither parses.
  // Throws when the balanced span is not valid JSON.
  static Json _read_dive_judgement(std::string_view answer);
};

}  // namespace mirawen::brain
