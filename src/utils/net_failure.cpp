#include "utils/net_failure.hpp"

namespace mirawen::utils {

std::optional<std::string> connection_failure_cause(std::string_view detail) {
  constexpr std::string_view kPrefix = "curl: (";
  const auto at = detail.find(kPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  int code = 0;
  for (std::size_t i = at + kPrefix.size(); i < detail.size() && detail[i] >= '0' && detail[i] <= '9'; ++i) {
    code = code * 10 + (detail[i] - '0');
  }
  switch (code) {
    case 5: return "无法解析代理服务器的地址";
    case 6: return "无法解析服务器地址，可能没有联网或域名有误";
    case 7: return "无法连接到服务器，对方可能没有运行或端口不对";
    case 28: return "连接超时，网络太慢或服务器没有回应";
    case 35: case 51: case 53: case 54: case 58: case 59: case 60: case 77: case 83: case 90: case 91:
      return "安全连接（TLS）建立失败";
    case 47: return "重定向次数过多";
    case 52: case 55: case 56: return "连接被中途断开";
    case 97: return "代理服务器拒绝了连接";
    default: return "网络请求失败";
  }
}

}  // namespace mirawen::utils
