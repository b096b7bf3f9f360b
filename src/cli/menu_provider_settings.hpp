#pragma once
// Three rows of the AI parameter menu: a vendor preset copied into the `api` section, the model
// service's model list grouped by kind, and the fallback provider (section `fallback_provider`).

#include "utils/json.hpp"

#include <string>
#include <vector>

namespace mirawen::cli {

void configure_provider_preset();
void _fetch_available_models();
void configure_fallback_provider();

// The groups of the model list, in the order they are printed.
enum class ModelGroup { kChat, kVision, kImage, kEmbedding, kOther };
// The groups an id belongs to (one or more).
std::vector<ModelGroup> model_groups(const std::string& id);

}  // namespace mirawen::cli
