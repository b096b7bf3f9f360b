#pragma once
// The general-slot recogniser for English: Debian's pocketsphinx decoder with its US English model,
// run as a child process per recognition. It is installed for English only, so Chinese audio is
// never transcribed as English words.

#include "corvane_bot/asr_backend.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::corvane_bot {

// Whether a configured language names English ("en", "en-US", "en_gb", "english").
bool is_english_language(const std::string& language);

class PocketsphinxBackend final : public ASRBackend {
 public:
  // `model_dir` holds the acoustic model folder `en-us`, `en-us.lm.bin` and `cmudict-en-us.dict`.
  explicit PocketsphinxBackend(std::filesystem::path model_dir = "/usr/share/pocketsphinx/model/en-us",
                               std::string program = "pocketsphinx_continuous");

  std::string name() const override;
  bool installed(const std::string& language) const override;
  std::vector<std::string> languages() const override;
  std::unique_ptr<ASRModel> load(const ASRLoadOptions& options) const override;

 private:
  std::filesystem::path model_dir_;
  std::string program_;
};

// The decoder's output with word times ("-time yes") as general-slot items: one item per utterance
// with its words (fillers and silences left out), the first word's start, the last word's end and
// the mean word posterior as confidence. Utterances without words give no item.
Json parse_pocketsphinx_output(std::string_view out);

}  // namespace mirawen::corvane_bot
