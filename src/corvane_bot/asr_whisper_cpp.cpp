/*
 * Recognises speech by running the whisper.cpp program once per audio file and reading the JSON
 * file it writes. The backend finds the program and the model file and hands their paths, with the
 * language, to a model object. For each recognition that object makes a scratch folder, lets the
 * program write its result there, and parses the text into timed items before the folder is
 * removed. Failures of the program and unreadable results are raised as exceptions, while
 * incomplete entries are filled with defaults.
 */
#include "corvane_bot/asr_whisper_cpp.hpp"

#include "utils/process.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace mirawen::corvane_bot {

namespace fs = std::filesystem;

namespace {

// A private scratch folder for the program's output file, removed with its content.
class ScratchDir {
 public:
  // mkdtemp replaces the X's in place, so it needs a writable string. Each run gets a folder of
  // its own, so parallel recognitions cannot overwrite each other's "out.json".
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "mirawen-whisper-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("无法创建临时目录");
    path_ = tmpl;
  }
  // Also runs when a recognition throws; the error code keeps a failed removal from throwing out
  // of the destructor.
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Keeps the end of a text, counted in characters after trimming: of 800 characters with a count of
// 500, the first 300 are dropped.
std::string last_chars(std::string_view text, std::size_t count) {
  auto stripped = utils::strip(text);
  auto n = utils::cp_len(stripped);
  return n <= count ? std::string(stripped) : utils::cp_substr(stripped, n - count);
}

class WhisperCppModel final : public ASRModel {
 public:
  WhisperCppModel(fs::path program, fs::path model_file, std::string language)
      : program_(std::move(program)), model_file_(std::move(model_file)), language_(std::move(language)) {}

  Json transcribe(const fs::path& wav, const ASRCallOptions& options) override {
    std::error_code ec;
    // The size gives the audio length for the time limit: 1,920,000 bytes of 16 kHz mono 16-bit
    // sound are 60 s, which allows 300 + 1200 = 1500 s.
    auto size = fs::file_size(wav, ec);
    if (ec) throw std::runtime_error("音频文件不存在: " + wav.string());
    // Made after the size check, so missing audio creates no folder. It must outlive the reading
    // of the result below.
    ScratchDir scratch;
    fs::path base = scratch.path() / "out";
    utils::ProcessOptions po;
    // Large models on a CPU run slower than the audio; the limit only guards against a hung program.
    po.timeout = std::chrono::seconds(300 + 20 * static_cast<long long>(size / 32000));
    po.env = options.env;
    // "-of" takes the output path without its extension; the program adds ".json" itself.
    auto r = utils::run_process({program_.string(), "-m", model_file_.string(), "-f", fs::absolute(wav).string(), "-l",
                                 language_, "-oj", "-ojf", "-of", base.string(), "-np"},
                                po);
    if (!r.started) throw std::runtime_error("whisper.cpp 无法启动: " + r.error);
    if (r.timed_out) throw std::runtime_error("whisper.cpp 识别超时");
    if (!r.ok()) {
      throw std::runtime_error("whisper.cpp 识别失败 (退出码 " + std::to_string(r.exit_code) +
                               "): " + last_chars(r.err, 500));
    }
    // A successful exit code does not prove that the file was written, so opening it is checked as
    // well.
    std::ifstream in(base.string() + ".json", std::ios::binary);
    if (!in) throw std::runtime_error("whisper.cpp 未写出结果文件");
    std::ostringstream content;
    content << in.rdbuf();
    return parse_whisper_cpp_json(content.str());
  }

 private:
  fs::path program_;
  fs::path model_file_;
  std::string language_;
};

double number_or(const Json& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; }

}  // namespace

Json parse_whisper_cpp_json(std::string_view text) {
  // The last argument turns parse exceptions off; broken input comes back as a discarded value,
  // tested next.
  Json doc = Json::parse(utils::fix_utf8(text), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw std::runtime_error("whisper.cpp 结果不是有效的 JSON");
  Json items = Json::array();
  auto it = doc.find("transcription");
  // Valid JSON without a transcription list counts as no speech and gives an empty array, not an
  // error.
  if (it == doc.end() || !it->is_array()) return items;
  for (const auto& entry : *it) {
    if (!entry.is_object()) continue;
    Json item = Json::object();
    const Json offsets = entry.value("offsets", Json::object());
    // Offsets are milliseconds: 1500 becomes 1.5. A missing or mistyped offset becomes 0. The
    // object test is needed because value() throws on other types.
    item["start"] = offsets.is_object() ? number_or(offsets.value("from", Json()), 0) / 1000.0 : 0.0;
    item["end"] = offsets.is_object() ? number_or(offsets.value("to", Json()), 0) / 1000.0 : 0.0;
    const Json text_value = entry.value("text", Json());
    item["text"] = text_value.is_string() ? text_value.get<std::string>() : std::string();
    // With "[_BEG_]" at 0.9, " hello" at 0.8 and " world" at 0.6, the first is skipped and the
    // confidence is 1.4 / 2 = 0.7.
    double sum = 0;
    int count = 0;
    const Json tokens = entry.value("tokens", Json::array());
    if (tokens.is_array()) {
      for (const auto& token : tokens) {
        if (!token.is_object()) continue;
        const Json token_text = token.value("text", Json());
        const Json p = token.value("p", Json());
        // Special tokens ("[_BEG_]", "[_TT_150]") carry no words.
        if (!p.is_number() || (token_text.is_string() && token_text.get<std::string>().starts_with("[_"))) continue;
        sum += p.get<double>();
        ++count;
      }
    }
    // The key is also left out when the entry has only special tokens, which avoids a division by
    // zero.
    if (count > 0) item["confidence"] = sum / count;
    items.push_back(std::move(item));
  }
  return items;
}

WhisperCppBackend::WhisperCppBackend(fs::path model_file, std::string model_name, std::vector<std::string> programs)
    : model_file_(std::move(model_file)), model_name_(std::move(model_name)), programs_(std::move(programs)) {}

std::string WhisperCppBackend::name() const { return model_name_; }

// The order of `programs_` is the order of preference; an empty path means that none was found.
fs::path WhisperCppBackend::program() const {
  for (const auto& p : programs_) {
    if (auto found = utils::find_program(p); !found.empty()) return found;
  }
  return {};
}

// The language is ignored, so the answer depends only on the program and the model file.
bool WhisperCppBackend::installed(const std::string&) const {
  std::error_code ec;
  return !program().empty() && fs::is_regular_file(model_file_, ec);
}

// Tests the program and the model file one by one, so that the error names the one that is
// missing.
std::unique_ptr<ASRModel> WhisperCppBackend::load(const ASRLoadOptions& options) const {
  auto prog = program();
  if (prog.empty()) throw std::runtime_error("未找到 whisper.cpp 程序 (whisper-cli)");
  std::error_code ec;
  if (!fs::is_regular_file(model_file_, ec)) throw std::runtime_error("Whisper 模型文件不存在: " + model_file_.string());
  // " ZH " becomes "zh"; an empty setting becomes "auto", which leaves the choice to the program.
  std::string language = utils::ascii_lower(utils::strip(options.language));
  return std::make_unique<WhisperCppModel>(prog, model_file_, language.empty() ? "auto" : language);
}

}  // namespace mirawen::corvane_bot
