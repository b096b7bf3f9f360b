#pragma once
// The general-slot recogniser for any language: a user-installed whisper.cpp command-line program
// ("whisper-cli" or "whisper-cpp" on PATH) with a ggml model file that the user placed. Nothing is
// downloaded; without both the program and the model file it reports itself not installed.

#include "corvane_bot/asr_backend.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::corvane_bot {

class WhisperCppBackend final : public ASRBackend {
 public:
  // `model_name` is the configured Whisper model name, shown as the model in results.
  WhisperCppBackend(std::filesystem::path model_file, std::string model_name,
                    std::vector<std::string> programs = {"whisper-cli", "whisper-cpp"});

  std::string name() const override;
  bool installed(const std::string& language) const override;
  std::unique_ptr<ASRModel> load(const ASRLoadOptions& options) const override;

 private:
  std::filesystem::path program() const;

  std::filesystem::path model_file_;
  std::string model_name_;
  std::vector<std::string> programs_;
};

// The program's full JSON output ("-ojf") as general-slot items: one item per transcription entry
// with its offsets in seconds, its text, and the mean probability of its text tokens as confidence
// (absent when the entry lists no tokens). Invalid UTF-8 from split tokens is replaced, not fatal.
Json parse_whisper_cpp_json(std::string_view text);

}  // namespace mirawen::corvane_bot
