/*
 * Fills one plain settings struct from two sources: the frozen settings for most fields, and the
 * in-memory configuration document, read under its lock, for the document export switch. The
 * result is a copy, so whoever holds it sees no later change of either source.
 */
#include "brain/learn_settings.hpp"

#include "core/config.hpp"
#include "core/globals.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <shared_mutex>

namespace mirawen::brain {

LearnSettings LearnSettings::at_start() {
  using S = core::Setting;
  const auto& frozen = core::frozen_settings();
  LearnSettings s;
  s.learn_min_score = frozen.get<S::LEARN_MIN_SCORE>();
  s.subtitle_verify = frozen.get<S::AI_SUBTITLE_VERIFY_ENABLED>();
  s.mindmap = frozen.get<S::MINDMAP_ENABLED>();
  s.mindmap_auto = frozen.get<S::MINDMAP_AUTO_GENERATE>();
  {
    // No settings name covers the Word export: the in-memory document as the agent is built.
    const Json& cfg = core::config();
    // Held only for this block: the iterators below point into the shared document and must not be
    // used once the lock is gone.
    std::shared_lock lock(core::config_mutex());
    auto section = cfg.find("document_export");
    if (section != cfg.end() && section->is_object()) {
      auto enabled = section->find("enabled");
      // A missing section, a missing key or a null keeps the struct's default, true.
      if (enabled != section->end() && !enabled->is_null()) s.document_export = utils::truthy(*enabled);
    }
  }
  s.highlights = frozen.get<S::DRY_GOODS_ENABLED>();
  s.highlights_min_score = frozen.get<S::DRY_GOODS_MIN_SCORE>();
  s.verify = frozen.get<S::KNOWLEDGE_VERIFY_ENABLED>();
  s.verify_use_web = frozen.get<S::KNOWLEDGE_VERIFY_USE_WEB>();
  s.verify_min_score = frozen.get<S::KNOWLEDGE_VERIFY_MIN_SCORE>();
  s.verify_auto_fix = frozen.get<S::KNOWLEDGE_VERIFY_AUTO_FIX>();
  return s;
}

}  // namespace mirawen::brain
