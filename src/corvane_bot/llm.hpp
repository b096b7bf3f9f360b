#pragma once
// The role-based model client: picks its model by role (chat, vision, image, fast, embedding),
// moves to the role's fallback model only on a ModelError, and records every successful call in
// the panel-side cost log. Transport failures, time-outs and bodies that are not JSON are not
// ModelErrors: they end the call and reach the caller unchanged.

#include "corvane_bot/settings.hpp"
#include "corvane_bot/state.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirawen::corvane_bot {

// The client's one error type; its text is the message shown to the user.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GeneratedImage {
  std::string model;
  std::string url;             // set when the service answered with an address
  std::filesystem::path path;  // set when it answered with the image itself (a PNG in generated_images)
};

// Generated images are written here (created on demand): Data/generated_images.
std::filesystem::path generated_images_dir();

class ModelClient {
 public:
  ModelClient(BotSettings settings, BotState state);

  const BotSettings& settings() const { return settings_; }
  // Callers may adjust the video fields before handing the client on.
  BotSettings& settings() { return settings_; }

  // The reply text of the role's first model that answers; "html_gen" as purpose lengthens the
  // time-out. `messages` is the service's message list (content may be a list of parts).
  awaitable<std::string> chat(Json messages, std::string role = "chat", std::string purpose = "chat");
  // One request to the role's first model: {"role", "model", "reply"}.
  awaitable<Json> test(std::string role = "chat");
  awaitable<GeneratedImage> generate_image(std::string prompt, std::string size = "1024x1024");
  // The embedding vector of the first 8000 characters of `text`.
  awaitable<std::vector<double>> embedding(std::string text);

 private:
  awaitable<std::string> chat_once(const Json& messages, const std::string& model, const std::string& purpose);
  void require_configured() const;

  BotSettings settings_;
  BotState state_;
};

}  // namespace mirawen::corvane_bot
