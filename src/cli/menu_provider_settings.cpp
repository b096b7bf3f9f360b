/*
 * Offers three console actions for model providers: applying a built-in preset, listing the models
 * a service reports, and editing the fallback provider. The settings are held in the console
 * document and in variables that the screens read, so each change writes both before it is saved
 * and restores a copy of the document if saving fails. The model listing changes nothing: it
 * builds a request from the unified address and key, collects the ids from the reply and prints
 * them by group, where the groups come from words in the id alone.
 */
#include "cli/menu_provider_settings.hpp"

#include "cli/console_entry.hpp"
#include "cli/settings_question.hpp"
#include "cli/settings_state.hpp"
#include "core/config.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/text.hpp"
#include "utils/truthy.hpp"
#include "vidkit/clients/http_engine.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace mirawen::cli {
namespace {

// Plain substring search at any position; callers pass text already in lower case, as the words
// are.
bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
}
bool has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// Keeps a long error page from filling the console.
std::string cut(const std::string& text) { return utils::cp_cut(text, 300); }

// ---- row P

void print_presets() {
  print("━━━ 选择厂商预设 (内置官方 OpenAI 兼容格式) ━━━", Colour::kCyan);
  const std::string active = shown(config().value("active_preset", Json("")));
  int n = 0;
  for (const core::ProviderPreset& p : core::PROVIDER_PRESETS()) {
    // The printed number is the place in the preset table plus one; `configure_provider_preset()`
    // turns it back into an index, so both must walk the same table in the same order.
    print("  " + std::to_string(++n) + ". " + p.name + (p.id == active ? " ✓当前" : ""));
    print("     地址: " + p.base_url + "  思考: " + p.chat + "  视觉: " + p.vision, Colour::kGrey);
  }
  print("  0. ↩️  取消");
}

// ---- row M

struct GroupStyle {
  ModelGroup group;
  const char* heading;
  Colour colour;
};
// The order is the order of printing. Models are printed through this table, so a new group needs
// a row here or its models would be counted in the total but not listed.
constexpr std::array<GroupStyle, 5> kGroups = {{{ModelGroup::kChat, "📝 对话/思考模型", Colour::kCyan},
                                                {ModelGroup::kVision, "🖼️ 视觉模型", Colour::kCyan},
                                                {ModelGroup::kImage, "🎨 图片生成模型", Colour::kYellow},
                                                {ModelGroup::kEmbedding, "📊 嵌入模型", Colour::kCyan},
                                                {ModelGroup::kOther, "📦 其他模型", Colour::kGrey}}};

std::vector<std::string> model_ids(const Json& list) {
  // The set drops repeated ids and sorts the rest, so the order of the reply is lost.
  std::set<std::string> ids;
  for (const Json& entry : list) {
    std::string id;
    if (entry.is_object()) {
      // One branch yields a reference and the other a temporary, so the result is a temporary
      // copy; binding it to a const reference keeps it alive to the end of the block.
      const Json& v = entry.contains("id") ? entry["id"] : entry.value("model", Json(""));
      id = shown(v);
    } else {
      id = shown(entry);
    }
    if (!id.empty()) ids.insert(id);
  }
  return {ids.begin(), ids.end()};
}

void print_models(const std::vector<std::string>& ids) {
  print("✅ 共获取到 " + std::to_string(ids.size()) + " 个模型:", Colour::kGreen);
  const std::string brain = setting_text("MODEL_BRAIN");
  const std::string vision = setting_text("MODEL_VISION");
  for (const GroupStyle& style : kGroups) {
    std::vector<std::string> members;
    for (const std::string& id : ids) {
      // An id is listed under each of its groups, so the group counts can add up to more than the
      // total above. For example, "gpt-4-vision" appears under both chat and vision.
      auto groups = model_groups(id);
      if (std::find(groups.begin(), groups.end(), style.group) != groups.end()) members.push_back(id);
    }
    if (members.empty()) continue;
    print();
    print(std::string(style.heading) + " (" + std::to_string(members.size()) + "):", style.colour);
    for (const std::string& id : members) {
      std::string mark;
      if (style.group == ModelGroup::kChat) {
        // In the chat group the thinking mark wins when one model serves both roles; the vision
        // mark can still appear in the vision group.
        if (id == brain) {
          mark = " ← 当前思考模型";
        } else if (id == vision) {
          mark = " ← 当前视觉模型";
        }
      } else if (style.group == ModelGroup::kVision && id == vision) {
        mark = " ← 当前视觉模型";
      }
      print("  " + id + mark, style.group == ModelGroup::kOther ? Colour::kGrey : Colour::kGreen);
    }
  }
  print();
  print("💡 提示: 输入选项 3 或 4 修改模型名，复制上面的模型ID即可");
}

// ---- row D

Json fallback(const char* key) {
  // Supplies the built-in default for a key that is not set, and an empty string when there is no
  // default either.
  const Json& defaults = core::DEFAULT_CONFIG()["fallback_provider"];
  return current("fallback_provider", key, defaults.contains(key) ? defaults[key] : Json(""));
}

std::string fallback_model(const char* role) {
  // Both roles share one variable holding an object. Anything that gives no id, be it a wrong
  // type, a missing role or an empty text, shows as not set.
  const Json models = setting("FALLBACK_PROVIDER_MODELS");
  const std::string id = models.is_object() && models.contains(role) ? shown(models[role]) : "";
  return id.empty() ? "(未设置)" : id;
}

void print_fallback_screen() {
  print();
  print("━━━ [REFRESH] 备用API提供商（跨服务降级）━━━", Colour::kCyan);
  print("当前设置:");
  if (utils::truthy(setting("FALLBACK_PROVIDER_ENABLED"))) {
    print("  • 总开关: 启用", Colour::kGreen);
  } else {
    print("  • 总开关: 停用", Colour::kRed);
  }
  print("  • 名称: " + setting_text("FALLBACK_PROVIDER_NAME"));
  // The key is masked before printing; this screen comes back after each choice.
  print("  • API密钥: " + utils::mask_secret(setting_text("FALLBACK_PROVIDER_API_KEY")));
  print("  • API地址: " + setting_text("FALLBACK_PROVIDER_BASE_URL"));
  print("  • [BRAIN] 思考模型: " + fallback_model("chat"));
  print("  • 👁️  视觉模型: " + fallback_model("vision"));
  print();
  print("提示:");
  print("  备用提供商会使用同一个API地址/密钥，但分别指定思考模型和视觉模型名称。");
  // The 3 failures and 10 minutes are fixed words here, not read from the settings, so a change to
  // the switching rule means changing this line as well.
  print("  主API连续失败3次后自动切换，10分钟后自动尝试恢复主API。");
  print();
  print(std::string("  1. 🔁 ") + (utils::truthy(setting("FALLBACK_PROVIDER_ENABLED")) ? "关闭" : "开启") + "备用提供商");
  print("  2. 🔑 设置API密钥");
  print("  3. [NET] 设置API地址");
  print("  4. [BRAIN] 设置思考模型名称");
  print("  5. 👁️  设置视觉模型名称");
  print("  6. ✏️  修改名称");
  print("  0. ↩️  返回上级");
}

constexpr std::string_view kFallbackSaveFailed = "[ERROR] 备用提供商设置保存失败";

// Writes a fallback key and the variable that shows it.
void set_fallback(const char* key, const char* variable, const Json& value) {
  // Writing both keeps the screen, which reads the variable, in step with the document. Saving and
  // undoing are left to the caller.
  config()["fallback_provider"][key] = value;
  set_setting(variable, value);
}

void set_fallback_model(const char* role, const std::string& id) {
  Json& section = config()["fallback_provider"];
  // Only a value that is no object is replaced, so setting one role keeps the model of the other.
  // The variable then receives the whole object, not just the changed role.
  if (!section["models"].is_object()) section["models"] = Json::object();
  section["models"][role] = id;
  set_setting("FALLBACK_PROVIDER_MODELS", section["models"]);
}

}  // namespace

// Sorts by words in the lower-cased id, and the groups do not exclude each other: "gpt-image-1" is
// chat and image, "text-embedding-3-small" is embedding only. "vision" and "image" in one id
// cancel each other's group, so such an id needs another word to avoid ending up under other. The
// result is never empty.
std::vector<ModelGroup> model_groups(const std::string& id) {
  const std::string lower = utils::ascii_lower(id);
  std::vector<ModelGroup> groups;
  if (contains_any(lower, {"chat", "gpt", "claude", "gemini", "qwen", "deepseek", "glm", "moonshot", "kimi", "yi-", "mistral",
                           "llama", "command"})) {
    groups.push_back(ModelGroup::kChat);
  }
  if (has(lower, "vision") && !has(lower, "image")) groups.push_back(ModelGroup::kVision);
  if (contains_any(lower, {"dall", "stable", "flux", "sd-", "midjourney"}) || (has(lower, "image") && !has(lower, "vision"))) {
    groups.push_back(ModelGroup::kImage);
  }
  if (has(lower, "embed")) groups.push_back(ModelGroup::kEmbedding);
  if (groups.empty()) groups.push_back(ModelGroup::kOther);
  return groups;
}

void configure_provider_preset() {
  print_presets();
  const std::string answer = ask("选择厂商 (序号, 回车取消): ");
  if (answer.empty() || answer == "0") return;
  auto number = parse_whole(answer);
  if (!number) {
    print("[ERROR] 无效序号", Colour::kRed);
    return;
  }
  const auto& presets = core::PROVIDER_PRESETS();
  // Checked as a signed number before the cast, so 0 or a negative answer cannot turn into a huge
  // index. After that, answer 1 is index 0.
  if (*number < 1 || *number > static_cast<long long>(presets.size())) {
    print("[ERROR] 序号超出范围", Colour::kRed);
    return;
  }
  const core::ProviderPreset& preset = presets[static_cast<std::size_t>(*number - 1)];
  // Must precede `apply_provider_preset`, which is given the live document to change and reports
  // whether it was saved.
  Json before = config();
  const bool saved = core::apply_provider_preset(config(), preset);
  // Refers into the live document. The variables are set from it before the result is looked at,
  // as the undo below deals with a failure; that branch returns without reading `api` again.
  const Json& api = config()["api"];
  set_setting("UNIFIED_BASE_URL", api["unified_base_url"]);
  set_setting("MODEL_BRAIN", api["model_brain"]);
  set_setting("MODEL_VISION", api["model_vision"]);
  set_setting("MODEL_HTML", api["model_html"]);
  if (!saved) {
    undo_console_change(std::move(before));
    print("[ERROR] 配置保存失败！", Colour::kRed);
    return;
  }
  print("[OK] 已应用预设: " + preset.name, Colour::kGreen);
  print("  Base URL : " + shown(api["unified_base_url"]));
  print("  思考模型 : " + shown(api["model_brain"]));
  print("  视觉模型 : " + shown(api["model_vision"]));
  print("  HTML模型 : " + shown(api["model_html"]));
  print("[提示] 请确认已配置对应厂商的 API Key（选项 1）", Colour::kYellow);
}

void _fetch_available_models() {
  // Spaces and trailing slashes are removed so that appending "/models" gives a single slash. An
  // address of nothing but slashes ends up empty and is refused like a missing one.
  std::string base(utils::strip(setting_text("UNIFIED_BASE_URL")));
  while (base.ends_with("/")) base.pop_back();
  if (base.empty()) {
    print("[ERROR] 请先配置统一API地址", Colour::kRed);
    return;
  }
  const std::string key(utils::strip(setting_text("UNIFIED_API_KEY")));
  vidkit::HttpRequest request;
  request.url = base + "/models";
  // In seconds; the timeout message below spells out 15s, so the two have to change together.
  request.timeout = 15.0;
  // Without a key the request goes out with no Authorization header, for services that list their
  // models openly.
  if (!key.empty()) request.headers.emplace_back("Authorization", "Bearer " + key);
  print("[LIST] 正在请求: " + request.url, Colour::kCyan);
  print("  (部分中转/代理可能不支持此接口)", Colour::kGrey);

  try {
    vidkit::HttpResponse response = _run_async(vidkit::http_request(std::move(request)));
    // Repaired before use because the JSON parser rejects invalid UTF-8, and the text may also be
    // printed.
    const std::string body = utils::fix_utf8(response.body);
    if (response.status != 200) {
      print("[ERROR] HTTP " + std::to_string(response.status) + ": " + cut(body), Colour::kRed);
      return;
    }
    // With exceptions turned off, a bad body gives a discarded value, which allows the hint about
    // the address instead of a general error.
    Json reply = Json::parse(body, nullptr, false);
    if (reply.is_discarded()) {
      print("[ERROR] 响应不是JSON: " + cut(body), Colour::kRed);
      print("  请确认 API 地址通常需要以 /v1 结尾，例如 https://api.openai.com/v1", Colour::kYellow);
      return;
    }
    // Caught by the last handler of this function, which prints it as a failed listing.
    if (!reply.is_object()) throw std::runtime_error("响应不是 JSON 对象");
    // Gives a pointer into `reply` only for a non-empty array. An empty "data" is thus passed over
    // and "models" is tried next.
    auto listed = [&](const char* member) {
      auto it = reply.find(member);
      return it != reply.end() && it->is_array() && !it->empty() ? &*it : nullptr;
    };
    const Json* list = listed("data");
    if (!list) list = listed("models");
    const std::vector<std::string> ids = list ? model_ids(*list) : std::vector<std::string>{};
    if (ids.empty()) {
      print("[WARN] 接口返回空模型列表", Colour::kYellow);
      return;
    }
    print_models(ids);
  } catch (const vidkit::HttpError& e) {
    // 28 is libcurl's code for an operation that timed out.
    if (e.curl_code() == 28) {
      print("[ERROR] 请求超时 (15s)，请检查网络", Colour::kRed);
    } else {
      print("[ERROR] 连接失败: 无法访问 " + base + "，请检查API地址和网络", Colour::kRed);
    }
  } catch (const Interrupted&) {
    // Passed on so that an interruption reaches the caller; this handler has to stand before the
    // one for `std::exception` to keep it from being reported as a failed listing.
    throw;
  } catch (const std::exception& e) {
    print(std::string("[ERROR] 获取模型列表异常: ") + utils::failure_words(e), Colour::kRed);
  }
}

void configure_fallback_provider() {
  // Fills in missing or null keys from the defaults, so the section is complete before editing.
  // This happens in memory only and reaches the disk with the next successful save.
  for (const auto& [key, value] : core::DEFAULT_CONFIG()["fallback_provider"].items()) {
    if (current("fallback_provider", key, nullptr).is_null()) config()["fallback_provider"][key] = value;
  }
  while (true) {
    print_fallback_screen();
    const std::string choice = ask("请输入选项 (0-6): ");
    if (choice == "0") return;
    // Taken after the defaults were filled in, so undoing a change keeps them.
    Json before = config();
    if (choice == "1") {
      const bool on = !utils::truthy(fallback("enabled"));
      set_fallback("enabled", "FALLBACK_PROVIDER_ENABLED", on);
      if (!save_settings(std::string("[OK] 备用提供商已") + (on ? "启用" : "停用"), kFallbackSaveFailed)) {
        undo_console_change(std::move(before));
      }
      continue;
    }
    struct TextRow {
      const char* choice;
      const char* prompt;
    };
    // Holds only the choices answered with text; 0 and 1 are dealt with above. A new row also
    // needs a branch below, since the last `else` stores whatever is left as the name.
    static constexpr std::array<TextRow, 5> rows = {{{"2", "输入备用API密钥 (回车保持): "},
                                                     {"3", "输入备用API地址 (回车保持): "},
                                                     {"4", "输入备用思考模型名称 (回车保持, 如 deepseek-chat): "},
                                                     {"5", "输入备用视觉模型名称 (回车保持, 如 qwen-vl-max): "},
                                                     {"6", "输入名称 (回车保持): "}}};
    auto row = std::find_if(rows.begin(), rows.end(), [&](const TextRow& r) { return choice == r.choice; });
    if (row == rows.end()) {
      print("[ERROR] 无效选项", Colour::kRed);
      continue;
    }
    // The key goes through `ask_secret`, unlike the other texts, and its success message does not
    // repeat the value.
    const std::string answer = choice == "2" ? ask_secret(row->prompt) : ask(row->prompt);
    // Enter returns to the screen before anything is written, so there is nothing to save or undo.
    if (answer.empty()) continue;
    std::string ok;
    if (choice == "2") {
      set_fallback("api_key", "FALLBACK_PROVIDER_API_KEY", answer);
      ok = "[OK] 备用API密钥已更新";
    } else if (choice == "3") {
      set_fallback("base_url", "FALLBACK_PROVIDER_BASE_URL", answer);
      ok = "[OK] 备用API地址已更新";
    } else if (choice == "4") {
      set_fallback_model("chat", answer);
      ok = "[OK] 备用思考模型已更新: " + answer;
    } else if (choice == "5") {
      set_fallback_model("vision", answer);
      ok = "[OK] 备用视觉模型已更新: " + answer;
    } else {
      set_fallback("name", "FALLBACK_PROVIDER_NAME", answer);
      ok = "[OK] 名称已更新: " + answer;
    }
    if (!save_settings(ok, kFallbackSaveFailed)) undo_console_change(std::move(before));
  }
}

}  // namespace mirawen::cli
