#pragma once
// The unattended agent: one object with one state record (AgentRecord) and the operations of
// thirteen concerns, each concern a mixin of its own. A concern calls another concern's operation
// as an operation of the agent (agent()). The class adds no state and no operation of its own.

#include "brain/agent_record.hpp"
#include "brain/brain_ai.hpp"
#include "brain/brain_auto.hpp"
#include "brain/brain_curiosity.hpp"
#include "brain/brain_history.hpp"
#include "brain/brain_init.hpp"
#include "brain/brain_interact.hpp"
#include "brain/brain_journal.hpp"
#include "brain/brain_learn.hpp"
#include "brain/brain_loop.hpp"
#include "brain/brain_runtime.hpp"
#include "brain/brain_session.hpp"
#include "brain/brain_ups.hpp"
#include "brain/brain_video.hpp"

namespace mirawen::brain {

class AgentBrain : public BrainInitMixin,
                   public BrainAIMixin,
                   public BrainRuntimeMixin,
                   public BrainUpsMixin,
                   public BrainHistoryMixin,
                   public BrainJournalMixin,
                   public BrainAutoMixin,
                   public BrainSessionMixin,
                   public BrainLearnMixin,
                   public BrainCuriosityMixin,
                   public BrainVideoMixin,
                   public BrainInteractMixin,
                   public BrainLoopMixin {
 public:
  // Without seams: the system clock and unseeded dice.
  explicit AgentBrain(AgentSeams seams = {}) : BrainInitMixin(std::move(seams)) {}
};

}  // namespace mirawen::brain
