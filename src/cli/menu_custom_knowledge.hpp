#pragma once
// The console menu over the knowledge base's custom category (main-menu key N): hand-written
// entries added with a model summary, listed, viewed, edited, deleted and searched, and the AI site
// search that files videos of a study topic as entries with one combined note. Every note written
// here is handed to the agent's vector search.

#include "knowledge/custom_knowledge.hpp"
#include "utils/awaitable.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace mirawen::brain {
class AgentBrain;
}

namespace mirawen::cli {

struct CustomKnowledgeSeams {
  // The agent of one action (its site client, its vector search). Empty: a fresh agent with the
  // account's credential and cookies from the cookie file.
  std::function<std::unique_ptr<brain::AgentBrain>()> make_agent;
};

// The menu loop; returns when the user chooses 0.
awaitable<void> custom_knowledge_menu(CustomKnowledgeSeams seams = {});

awaitable<void> _add_custom_knowledge(CustomKnowledgeSeams seams = {});
awaitable<void> _list_custom_knowledge(std::vector<knowledge::CustomEntry> entries);
awaitable<void> _view_custom_knowledge(std::vector<knowledge::CustomEntry> entries);
awaitable<void> _edit_custom_knowledge(std::vector<knowledge::CustomEntry> entries, CustomKnowledgeSeams seams = {});
awaitable<void> _delete_custom_knowledge(std::vector<knowledge::CustomEntry> entries);
awaitable<void> _search_custom_knowledge();
// Key 7: topic, model keywords, site search, choice, one note per video and the combined note.
awaitable<void> _ai_search_bilibili_and_add(CustomKnowledgeSeams seams = {});

namespace detail {
// The agent of an action as the seams give it.
std::unique_ptr<brain::AgentBrain> make_action_agent(const CustomKnowledgeSeams& seams);
}  // namespace detail

}  // namespace mirawen::cli
