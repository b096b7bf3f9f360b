// The speech-recognition model view: what is installed, the model folder and its usage, and the
// one background job that loads (and where the engine does so, downloads) the configured model.

#include "corvane_bot/asr_engine.hpp"
#include "utils/process.hpp"
#include "utils/truthy.hpp"
#include "web_panel/panel_impl.hpp"

#include <algorithm>
#include <cctype>

namespace mirawen::web_panel {
namespace {

// A missing or non-object section becomes an empty object, so the helpers below can look up keys
// without checking its type.
Json asr_section(const Json& cfg) {
  return cfg.contains("asr") && cfg["asr"].is_object() ? cfg["asr"] : Json::object();
}

// The fallback applies to a missing key alone; a stored value, whatever its type, is judged by
// truthy().
bool asr_flag(const Json& asr, const char* key, bool fallback) {
  return asr.contains(key) ? utils::truthy(asr[key]) : fallback;
}

// A value of another type gives the fallback, but a stored empty string is returned as it is.
std::string text(const Json& asr, const char* key, const char* fallback) {
  return asr.contains(key) && asr[key].is_string() ? asr[key].get<std::string>() : fallback;
}

// Lower-cased as in AsrDownloads::run(), so "Whisper" picks the same engine in the route and in
// the job.
std::string backend_of(const Json& asr) {
  std::string backend = text(asr, "backend", "funasr");
  std::transform(backend.begin(), backend.end(), backend.begin(), [](unsigned char c) { return std::tolower(c); });
  return backend;
}

// The engine of this section, pointed at the panel's model folder.
Json engine_settings(Json asr, const std::filesystem::path& model_dir) {
  // Changes the by-value copy, so the caller's section and the stored settings stay as they were.
  // The folder goes under this key for the Whisper engine as well.
  asr["funasr_model_dir"] = model_dir.string();
  return asr;
}

}  // namespace

// Builds the full status from one read of the settings, a fresh walk of the model folder, the
// engine's reported capabilities and the job record. It includes paths and settings, so a route
// open without a login must strip them itself. It needs asr_downloads, which register_asr_routes()
// creates before adding the routes.
Json Panel::Impl::asr_status_payload() {
  Json asr = asr_section(config());
  std::filesystem::path dir = _asr_model_dir(asr);
  auto [files, bytes] = _asr_disk_usage(dir);
  const corvane_bot::ASREngine engine(engine_settings(asr, dir));
  bool enabled = asr_flag(asr, "enabled", false);
  const corvane_bot::ASRSlotCapability funasr = engine.funasr_capability();
  const corvane_bot::ASRSlotCapability whisper = engine.whisper_capability();
  // Only whisper.cpp and pocketsphinx are built in: no tensor library and no faster Whisper engine.
  Json dependencies = {{"ffmpeg", !text(asr, "ffmpeg_path", "").empty() || !utils::find_program("ffmpeg").empty()},
                       {"funasr", funasr.installed},
                       {"faster_whisper", false},
                       {"whisper", whisper.installed},
                       {"speaker_separation", corvane_bot::ASREngine::speaker_separation_available()},
                       {"torch", false},
                       {"torchaudio", false}};
  // What each engine recognises here, so that the page can say what a language set for it gives.
  auto recognises = [](const corvane_bot::ASRSlotCapability& slot) {
    Json languages = Json::array();
    for (const std::string& code : slot.languages) {
      languages.push_back({{"code", code}, {"name", corvane_bot::asr_language_name(code)}});
    }
    return Json{{"recogniser", slot.recogniser}, {"languages", languages}};
  };
  // The backend is shown as stored, not lower-cased, and "configured" carries the same value as
  // "enabled".
  return {{"enabled", enabled},
          {"backend", text(asr, "backend", "funasr")},
          {"configured", enabled},
          {"model_dir", dir.string()},
          {"model_files", files},
          {"model_bytes", bytes},
          {"job", asr_downloads->job_status()},
          {"dependencies", dependencies},
          {"engines", {{"funasr", recognises(funasr)}, {"whisper", recognises(whisper)}}},
          {"config",
           {{"whisper_model", text(asr, "whisper_model", "base")},
            {"speaker_separation", asr_flag(asr, "speaker_separation", true)},
            {"funasr_vad", asr_flag(asr, "funasr_vad_enabled", true)},
            {"funasr_punc", asr_flag(asr, "funasr_punc_enabled", true)},
            {"device", text(asr, "device", "cpu")}}}};
}

void Panel::Impl::register_asr_routes() {
  // Created before the routes that use it. The reader fetches the section anew for each job, so
  // settings changed since the last job take effect.
  asr_downloads = std::make_unique<AsrDownloads>(
      [this](std::string_view line) { log.log_line(std::string(line)); }, [this] { return asr_section(config()); },
      [this](AsrDownloads& job, const std::string& backend, const Json& asr, const std::filesystem::path& dir) {
        // run() has already rejected names other than funasr and whisper, so the else branch is
        // Whisper.
        if (backend == "funasr") {
          // FunASR is enabled and its folder saved before the load starts, so both settings stay
          // stored even if the load then fails. A failed save throws, which run() records as a
          // failed job.
          const core::ConfigSave saved = core::update_config([&](Json& stored) {
            // Setting a key on a JSON string or number would throw, so a section of the wrong type
            // is replaced first.
            if (!stored["asr"].is_object()) stored["asr"] = Json::object();
            stored["asr"]["enabled"] = true;
            stored["asr"]["funasr_model_dir"] = dir.string();
            return true;
          }, std::nullopt, config_file);
          if (!saved.ok()) throw std::runtime_error("无法保存 ASR 模型目录：" + saved.message);
          // The engine is built from the settings as saved, which already hold the folder set
          // above.
          Json cfg = saved.stored;
          job.downloading("FunASR 正在下载或读取模型文件");
          corvane_bot::ASREngine(cfg["asr"])._load_funasr_model();
        } else {
          job.downloading("Whisper 正在下载或读取模型文件");
          // This branch writes nothing to the configuration; the folder is passed in a copy of the
          // section.
          corvane_bot::ASREngine(engine_settings(asr, dir)).load_whisper_model();
        }
      });

  server.Get("/api/asr/status", [this](const httplib::Request& req, httplib::Response& res) {
    Json payload = asr_status_payload();
    // Open without a login: where the models lie and how the engine is set stay with the user.
    if (!session_of(req).state.panel_authenticated) {
      payload.erase("model_dir");
      payload.erase("config");
      payload["job"].erase("model_dir");
    }
    // Whether a recognition model is loaded now, not merely whether the engine object exists.
    bool loaded = false;
    // If the engine cannot be obtained, the page still gets its status, with engine_loaded false.
    try {
      loaded = !corvane_bot::get_asr_engine(Json::object()).backend_loaded().empty();
    } catch (const std::exception&) {
      loaded = false;
    }
    payload["engine_loaded"] = loaded;
    send_json(res, payload);
  });

  server.Post("/api/asr/download", [this](const httplib::Request&, httplib::Response& res) {
    Json asr = asr_section(config());
    std::string backend = backend_of(asr);
    corvane_bot::ASREngine engine(engine_settings(asr, _asr_model_dir(asr)));
    // Any name other than funasr is tested against Whisper here. With Whisper installed, an
    // unknown name therefore passes this check, and the job itself then fails with the
    // unsupported-backend message.
    bool installed = backend == "funasr" ? engine.funasr_installed() : engine.whisper_installed();
    // Refused before start(), so the record of the previous job is left untouched.
    if (!installed) {
      return send_json(res,
                       {{"ok", false},
                        {"message", "本版本不含 " + std::string(backend == "funasr" ? "FunASR" : "Whisper") +
                                        " 语音识别引擎，未开始下载模型"},
                        {"status", asr_status_payload()}},
                       409);
    }
    // start() itself decides whether a job is running, so two requests at the same moment cannot
    // both launch one; the loser gets 409 with the current status.
    if (!asr_downloads->start()) {
      return send_json(res, {{"ok", false}, {"message", "已有 ASR 下载或加载任务正在运行"}, {"status", asr_status_payload()}}, 409);
    }
    // The status is read after start() has marked the record as running, so this reply does not
    // show the job as idle.
    send_json(res, {{"ok", true}, {"message", "已开始真实的模型下载或加载任务"}, {"status", asr_status_payload()}});
  });
}

}  // namespace mirawen::web_panel
