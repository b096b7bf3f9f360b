#pragma once
// The console fronts of the learning tools: the deep-dive and quiz mode choosers, the learning
// agent's session menu with its chat loop, and the multi-topic deep-dive dialogue. InputClosed
// and Interrupted pass to the caller.

#include "services/learning_agent.hpp"
#include "utils/awaitable.hpp"

#include <string>

namespace mirawen::cli {

awaitable<void> deep_dive_with_mode();
awaitable<void> quiz_with_mode();

// The session menu of one agent type ("deep_dive" or "quiz"), until the user leaves.
awaitable<void> learning_agent_menu_cli(std::string agent_type = "deep_dive");

// The chat loop of one session.
awaitable<void> _continue_chat_loop(services::LearningAgentSession& session);

awaitable<void> _multi_agent_menu_cli();

}  // namespace mirawen::cli
