#pragma once
// The console's AI parameter menu: the model service's key, base URL and models, a separate key and
// base URL for the vision model, and the hub to the presets, the model list, the fallback provider,
// the recommendation-service link and the other settings screens. Each of its own rows saves at
// once; keys are only ever shown masked.

namespace mirawen::cli {

void show_config_menu();

void configure_api_key();
void configure_api_url();
void configure_brain_model();
void configure_vision_model();
void configure_html_model();
void configure_vision_api_key();
void configure_vision_api_url();
void clear_vision_independent_config();

}  // namespace mirawen::cli
