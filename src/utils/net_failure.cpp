#include "utils/net_failure.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <cstddef>
#include <string>
#include <utility>

namespace mirawen::utils {
namespace {

constexpr std::string_view kTransportPrefix = "curl: (";
constexpr std::string_view kParserPrefix = "[json.exception.";

struct ArchiveText {
  std::string_view text;  // as the archive library writes it
  std::string_view cause;
};

constexpr std::string_view kDamagedArchive = "压缩包已损坏，其中的数据无法读取";
constexpr std::array<ArchiveText, 11> kArchiveTexts{{
    {"Not a zip archive", "文件不是有效的 zip 压缩包（可能是空文件、没有下载完整，或根本不是压缩包）"},
    {"Premature end of file", "压缩包不完整，文件在中途被截断了"},
    {"Unexpected length of data", "压缩包不完整，文件在中途被截断了"},
    {"Zip archive inconsistent", kDamagedArchive},
    {"CRC error", kDamagedArchive},
    {"Compressed data invalid", kDamagedArchive},
    // libzip's text for a failure of the deflate stream, followed by zlib's own ("data error").
    {"Zlib error", kDamagedArchive},
    {"Compression method not supported", "压缩包使用了不支持的压缩方式"},
    {"No password provided", "压缩包已加密，无法读取"},
    {"Wrong password provided", "压缩包已加密，无法读取"},
    {"Multi-disk zip archives not supported", "不支持分卷压缩包"},
}};

// A number written in `text` right after `label` (0 when there is none).
int number_after(std::string_view text, std::string_view label) {
  const auto at = text.find(label);
  if (at == std::string_view::npos) return 0;
  int n = 0;
  for (std::size_t i = at + label.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

// The archive library's text that starts first in `detail`.
std::optional<std::pair<std::size_t, const ArchiveText*>> first_archive_text(std::string_view detail) {
  std::optional<std::pair<std::size_t, const ArchiveText*>> first;
  for (const ArchiveText& t : kArchiveTexts) {
    const auto at = detail.find(t.text);
    if (at != std::string_view::npos && (!first || at < first->first)) first.emplace(at, &t);
  }
  return first;
}

enum class Family { kConnection, kArchive, kData };

struct Found {
  std::size_t at;  // where the library's text starts
  Family family;
};

// The library text that starts first in `detail`.
std::optional<Found> find_failure(std::string_view detail) {
  std::optional<Found> first;
  auto consider = [&](std::size_t at, Family family) {
    if (at != std::string_view::npos && (!first || at < first->at)) first = Found{at, family};
  };
  consider(detail.find(kTransportPrefix), Family::kConnection);
  consider(detail.find(kParserPrefix), Family::kData);
  if (auto archive = first_archive_text(detail)) consider(archive->first, Family::kArchive);
  return first;
}

std::string cause_of(std::string_view detail, Family family) {
  switch (family) {
    case Family::kConnection: return *connection_failure_cause(detail);
    case Family::kArchive: return *archive_failure_cause(detail);
    case Family::kData: return *data_failure_cause(detail);
  }
  return {};
}

std::string_view advice_for(Family family) {
  switch (family) {
    case Family::kConnection: return "请检查网络和代理设置后重试";
    case Family::kArchive: return "请换一个完整的文件再试";
    case Family::kData: return "请稍后重试，或检查对应的文件";
  }
  return {};
}

}  // namespace

std::optional<std::string> connection_failure_cause(std::string_view detail) {
  if (detail.find(kTransportPrefix) == std::string_view::npos) return std::nullopt;
  switch (number_after(detail, kTransportPrefix)) {
    case 5: return "无法解析代理服务器的地址";
    case 6: return "无法解析服务器地址，可能没有联网或域名有误";
    case 7: return "无法连接到服务器，对方可能没有运行或端口不对";
    case 28: return "连接超时，网络太慢或服务器没有回应";
    case 35: case 51: case 53: case 54: case 58: case 59: case 60: case 77: case 83: case 90: case 91:
      return "安全连接（TLS）建立失败";
    case 47: return "重定向次数过多";
    case 18: case 52: case 55: case 56: return "连接被中途断开";
    case 97: return "代理服务器拒绝了连接";
    default: return "网络请求失败";
  }
}

std::optional<std::string> archive_failure_cause(std::string_view detail) {
  const auto first = first_archive_text(detail);
  if (!first) return std::nullopt;
  return std::string(first->second->cause);
}

std::optional<std::string> data_failure_cause(std::string_view detail) {
  const auto at = detail.find(kParserPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = detail.substr(at + kParserPrefix.size());
  if (!rest.starts_with("parse_error")) return "数据的格式与预期不符（缺少某一项或某一项的类型不对）";
  if (rest.find("empty input") != std::string_view::npos) return "内容为空，不是有效的 JSON";
  const int line = number_after(rest, "at line "), column = number_after(rest, ", column ");
  if (line > 0 && column > 0) {
    return "内容不是有效的 JSON（第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列附近有误）";
  }
  return "内容不是有效的 JSON";
}

namespace {

// The status of the first "HTTP <3 digits>" in `detail`; 0 when there is none.
int http_status_in(std::string_view detail) {
  for (auto at = detail.find("HTTP "); at != std::string_view::npos; at = detail.find("HTTP ", at + 1)) {
    const std::string_view rest = detail.substr(at + 5);
    if (rest.size() >= 3 && std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) &&
        (rest.size() == 3 || !(rest[3] >= '0' && rest[3] <= '9'))) {
      return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    }
  }
  return 0;
}

bool mentions_any(std::string_view detail, std::initializer_list<std::string_view> words) {
  std::string lower(detail);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

}  // namespace

std::optional<std::string> model_failure_words(std::string_view detail) {
  const int status = http_status_in(detail);
  const std::string code = "HTTP " + std::to_string(status);
  // A 429 that says the quota is used up is no passing rate limit: waiting does not help.
  const bool quota = mentions_any(detail, {"insufficient_quota", "insufficient quota", "insufficient balance",
                                           "quota exceeded", "exceeded your current quota", "余额不足", "欠费"});
  if (status == 402 || (quota && (status == 429 || status == 403 || status == 0))) {
    return "AI 账户余额或额度已用完（" + (status ? code : std::string("额度不足")) +
           "），请充值，或在「配置编辑」中换用其他 API Key";
  }
  if (status == 401 || status == 403) {
    return "AI 服务不接受当前的 API Key（" + code + "），请在「配置编辑」中检查 API Key 是否正确、是否已过期";
  }
  if (status == 429) return "AI 服务限流：请求过于频繁（HTTP 429），请稍等几分钟再试";
  if (status >= 500 && status <= 599) {
    return "AI 服务暂时不可用（" + code + "，服务方出了故障），与 API Key 无关，请稍后再试";
  }
  if (status == 404 || mentions_any(detail, {"model_not_found", "model is not found", "unsupported model"})) {
    return "AI 服务找不到所选的模型（" + (status ? code : std::string("模型不存在")) +
           "），请在「配置编辑」中检查模型名称和接口地址";
  }
  if (status >= 400 && status <= 499) {
    return "AI 服务拒绝了这次请求（" + code + "），请检查「配置编辑」中的模型名称和接口地址";
  }
  if (const auto cause = connection_failure_cause(detail)) {
    if (number_after(detail, kTransportPrefix) == 28) {
      return "AI 服务没有在时限内回应（连接超时），服务可能暂时不可用，请稍后再试";
    }
    return "无法连接 AI 服务（" + *cause + "），请检查网络和「配置编辑」中的接口地址";
  }
  return std::nullopt;
}

std::optional<std::string> failure_cause(std::string_view detail) {
  const std::optional<Found> found = find_failure(detail);
  if (!found) return std::nullopt;
  return cause_of(detail, found->family);
}

std::string readable_failure_line(std::string_view line) {
  const std::optional<Found> found = find_failure(line);
  if (!found) return std::string(line);
  const std::string_view library_text = line.substr(found->at);
  return std::string(line.substr(0, found->at)) + cause_of(library_text, found->family) + "，" +
         std::string(advice_for(found->family));
}

}  // namespace mirawen::utils
