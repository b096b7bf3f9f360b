#pragma once
// The agent's concern of cover vision, the interest judgement and the comment context.

#include "brain/agent_record.hpp"

namespace mirawen::brain {

class BrainInteractMixin : public virtual AgentRecord {
 public:
  // The live opt-in to image input (`vision.multimodal_enabled`, off by default).
  static bool _multimodal_enabled();
  // True when no image of any kind (cover, comment picture, frame, grid) may be sent.
  static bool _is_vision_globally_disabled();
};

}  // namespace mirawen::brain
