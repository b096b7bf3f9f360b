/*
 * Recognises English speech by running the decoder program once per audio file and turning the
 * word times it prints into timed text items. The backend checks that the program and its model
 * files are there, then builds a model object that holds only their paths. That object starts the
 * child process and hands its standard output to the parser, which gathers words until an
 * utterance ends and then writes one item. Nothing is kept between recognitions, and failures are
 * raised as exceptions.
 */
#include "corvane_bot/asr_pocketsphinx.hpp"

#include "utils/process.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace mirawen::corvane_bot {

namespace fs = std::filesystem;

// A prefix counts only with its separator, so "en-us" is accepted while "eng" and an empty text
// are not.
bool is_english_language(const std::string& language) {
  std::string l = utils::ascii_lower(utils::strip(language));
  return l == "en" || l == "english" || l.starts_with("en-") || l.starts_with("en_");
}

namespace {

struct Word {
  std::string text;
  double start = 0;
  double end = 0;
  double prob = 0;
};

// The whole text must be a number: "1.5s" gives nothing because parsing stops before its end.
std::optional<double> to_number(std::string_view s) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// "word start end posterior"; anything else is a hypothesis line.
std::optional<Word> parse_word_line(std::string_view line) {
  auto parts = utils::split_ws(line);
  // A hypothesis of four words, such as "go to the store", passes this count but fails the number
  // test below.
  if (parts.size() != 4) return std::nullopt;
  auto start = to_number(parts[1]), end = to_number(parts[2]), prob = to_number(parts[3]);
  if (!start || !end || !prob) return std::nullopt;
  return Word{parts[0], *start, *end, *prob};
}

// Sentence marks and silences are "<...>", noise fillers "[...]" or "++...++".
bool is_filler(const std::string& w) {
  return w.empty() || w.front() == '<' || w.front() == '[' || w.starts_with("++");
}

// Alternative pronunciations carry a "(2)" suffix.
std::string base_word(const std::string& w) {
  // "read(2)" becomes "read"; a bracket in first place is left alone, since cutting there would
  // leave an empty word.
  auto p = w.find('(');
  return p == std::string::npos || p == 0 ? w : w.substr(0, p);
}

// Turns the gathered words into at most one item and empties the list. With "<s>", "hello" (0.2 to
// 0.5, posterior 0.9) and "world" (0.5 to 0.9, posterior 0.7) the item runs from 0.2 to 0.9 with
// confidence 0.8.
void flush_utterance(std::vector<Word>& words, Json& items) {
  std::vector<std::string> texts;
  double sum = 0;
  const Word* first = nullptr;
  const Word* last = nullptr;
  for (const auto& w : words) {
    if (is_filler(w.text)) continue;
    if (!first) first = &w;
    last = &w;
    texts.push_back(base_word(w.text));
    sum += w.prob;
  }
  // A first word means that `texts` has at least one entry, so the mean never divides by zero.
  if (first) {
    items.push_back({{"start", first->start},
                     {"end", last->end},
                     {"text", utils::join(texts, " ")},
                     {"confidence", sum / static_cast<double>(texts.size())}});
  }
  // Must come last, because `first` and `last` point into this list. Once it is empty, a second
  // flush adds nothing.
  words.clear();
}

std::string error_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (auto& line : utils::split(err, "\n")) {
    if (line.find("ERROR") != std::string::npos || line.find("FATAL") != std::string::npos) {
      lines.emplace_back(utils::strip(line));
    }
  }
  std::string text = utils::join(lines, " | ");
  // Without a marked line the whole error output is used, so the message still carries what the
  // program said.
  return text.empty() ? std::string(utils::strip(err)) : text;
}

class PocketsphinxModel final : public ASRModel {
 public:
  PocketsphinxModel(fs::path program, fs::path model_dir) : program_(std::move(program)), model_dir_(std::move(model_dir)) {}

  Json transcribe(const fs::path& wav, const ASRCallOptions& options) override {
    std::error_code ec;
    auto size = fs::file_size(wav, ec);
    if (ec) throw std::runtime_error("音频文件不存在: " + wav.string());
    // 16 kHz mono 16-bit PCM is 32000 bytes a second; the limit only guards against a hung decoder.
    auto audio_seconds = static_cast<long long>(size / 32000);
    utils::ProcessOptions po;
    // A ten-minute recording of 19,200,000 bytes counts as 600 s and gets 60 + 2400 = 2460 s.
    po.timeout = std::chrono::seconds(60 + 4 * audio_seconds);
    po.env = options.env;
    // The parser depends on "-time yes", which makes the decoder print the word lines.
    auto r = utils::run_process({program_.string(), "-infile", fs::absolute(wav).string(), "-time", "yes",
                                 "-hmm", (model_dir_ / "en-us").string(), "-lm", (model_dir_ / "en-us.lm.bin").string(),
                                 "-dict", (model_dir_ / "cmudict-en-us.dict").string()},
                                po);
    if (!r.started) throw std::runtime_error("pocketsphinx 无法启动: " + r.error);
    if (r.timed_out) throw std::runtime_error("pocketsphinx 识别超时");
    if (!r.ok()) {
      throw std::runtime_error("pocketsphinx 识别失败 (退出码 " + std::to_string(r.exit_code) +
                               "): " + utils::cp_cut(error_lines(r.err), 500));
    }
    return parse_pocketsphinx_output(r.out);
  }

 private:
  fs::path program_;
  fs::path model_dir_;
};

}  // namespace

Json parse_pocketsphinx_output(std::string_view out) {
  Json items = Json::array();
  std::vector<Word> words;
  for (const auto& line : utils::split(out, "\n")) {
    auto word = parse_word_line(line);
    if (!word) {
      // A hypothesis line opens the next utterance.
      flush_utterance(words, items);
      continue;
    }
    // Read before the move below, which leaves `word->text` unspecified.
    bool closes = word->text == "</s>";
    words.push_back(std::move(*word));
    if (closes) flush_utterance(words, items);
  }
  // Output that ends without "</s>" or a following line still has its last words waiting here.
  flush_utterance(words, items);
  return items;
}

PocketsphinxBackend::PocketsphinxBackend(fs::path model_dir, std::string program)
    : model_dir_(std::move(model_dir)), program_(std::move(program)) {}

std::string PocketsphinxBackend::name() const { return "pocketsphinx en-us"; }

bool PocketsphinxBackend::installed(const std::string& language) const {
  std::error_code ec;
  return is_english_language(language) && !utils::find_program(program_).empty() &&
         fs::is_directory(model_dir_ / "en-us", ec) && fs::is_regular_file(model_dir_ / "en-us.lm.bin", ec) &&
         fs::is_regular_file(model_dir_ / "cmudict-en-us.dict", ec);
}

std::vector<std::string> PocketsphinxBackend::languages() const { return {"en"}; }

// Reads no model data: the child process opens the model files anew in each recognition.
std::unique_ptr<ASRModel> PocketsphinxBackend::load(const ASRLoadOptions& options) const {
  if (!installed(options.language)) {
    throw std::runtime_error("pocketsphinx 未安装或不支持语言: " + options.language);
  }
  return std::make_unique<PocketsphinxModel>(utils::find_program(program_), model_dir_);
}

}  // namespace mirawen::corvane_bot
