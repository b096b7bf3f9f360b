#pragma once
// The settings of the agent's learning concern that are read once, when the program starts.

namespace mirawen::brain {

struct LearnSettings {
  double learn_min_score = 6.0;        // interaction.learn_min_score
  bool subtitle_verify = true;         // ai_subtitle_verify.enabled
  bool mindmap = true;                 // mindmap.enabled
  bool mindmap_auto = true;            // mindmap.auto_generate
  bool document_export = true;         // document_export.enabled
  bool highlights = false;             // dry_goods.enabled
  double highlights_min_score = 7.5;   // dry_goods.min_score
  bool verify = true;                  // knowledge_verify.enabled
  bool verify_use_web = true;          // knowledge_verify.use_web_search
  double verify_min_score = 0.7;       // knowledge_verify.min_reliability_score
  bool verify_auto_fix = true;         // knowledge_verify.auto_fix

  // The process's frozen settings.
  static LearnSettings at_start();
};

}  // namespace mirawen::brain
