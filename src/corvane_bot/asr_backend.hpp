#pragma once
// The recognisers behind the two slots of the speech-recognition engine: the Paraformer slot
// ("funasr") and the general slot ("whisper"). Each recogniser answers whether it is installed for a
// language and loads decoders that turn a 16 kHz mono 16-bit PCM WAV file into items.
//
// Items are a JSON array of objects in the shape of the slot:
// - Paraformer slot: "text", "start"/"end" (numbers or lists, milliseconds above 100) or
//   "timestamp" (a list of [start, end] pairs), "confidence" or "score", "spk" or "speaker".
// - General slot: "start" and "end" in seconds, "text", "confidence" (0 to 1) or "avg_logprob".

#include "utils/json.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::corvane_bot {

// Changes to the environment of a recogniser's child processes (a value, or nullopt to unset).
// The engine never changes its own environment: other threads run beside it.
using ASREnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ASRLoadOptions {
  std::string language;             // "zh", "en", "auto", ...
  std::filesystem::path model_dir;  // the folder that holds downloaded model files
  std::string device = "cpu";       // "cpu", "cuda", or "auto" (a CUDA device when there is one)
  bool vad = true;                  // Paraformer slot: voice-activity model
  bool punc = true;                 // Paraformer slot: punctuation model
  bool spk = false;                 // Paraformer slot: speaker model
  ASREnv env;
};

struct ASRCallOptions {
  double batch_size_s = 300;  // Paraformer slot: seconds of audio per batch
  std::string hotword;        // Paraformer slot: hot words
  ASREnv env;
};

// One loaded decoder. It is used by one thread at a time and never shared between threads.
class ASRModel {
 public:
  virtual ~ASRModel() = default;
  // Recognises a WAV file into items; throws on failure.
  virtual Json transcribe(const std::filesystem::path& wav, const ASRCallOptions& options) = 0;
};

class ASRBackend {
 public:
  virtual ~ASRBackend() = default;
  // Names the recogniser and its model in results and messages.
  virtual std::string name() const = 0;
  virtual bool installed(const std::string& language) const = 0;
  // The only languages it recognises, as the settings name them; empty: any its model knows.
  virtual std::vector<std::string> languages() const { return {}; }
  // A fresh decoder; throws when it cannot be loaded.
  virtual std::unique_ptr<ASRModel> load(const ASRLoadOptions& options) const = 0;
};

struct ASRBackends {
  std::vector<std::shared_ptr<const ASRBackend>> funasr;   // first installed one wins
  std::vector<std::shared_ptr<const ASRBackend>> whisper;  // first installed one for the language wins
};

}  // namespace mirawen::corvane_bot
