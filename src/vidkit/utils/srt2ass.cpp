#include "vidkit/utils/srt2ass.hpp"

#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <vector>

namespace mirawen::vidkit {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

constexpr std::string_view kHeader =
    "[Script Info]\n"
    "; This is an Advanced Sub Station Alpha v4+ script.\n"
    "Title: Default Aegisub file\n"
    "ScriptType: v4.00+\n"
    "WrapStyle: 0\n"
    "ScaledBorderAndShadow: yes\n"
    "YCbCr Matrix: TV.709\n"
    "PlayResX: 1920\n"
    "PlayResY: 1080\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,Verdana,60,&H00FFFFFF,&H000000FF,&H00282828,&H00000000,-1,0,0,0,100.2,100,0,0,1,3.75,0,2,0,0,79,1\n"
    "Style: BottomRight,Arial,30,&H00FFFFFF,&H000000FF,&H00282828,&H00000000,0,0,0,0,100,100,0,0,1,2,2,3,10,10,10,1\n"
    "Style: TopLeft,Arial,30,&H00FFFFFF,&H000000FF,&H00282828,&H00000000,0,0,0,0,100,100,0,0,1,2,2,7,10,10,10,1\n"
    "Style: TopRight,Arial,30,&H00FFFFFF,&H000000FF,&H00282828,&H00000000,0,0,0,0,100,100,0,0,1,2,2,9,10,10,10,1\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Actor, MarginL, MarginR, MarginV, Effect, Text";

const utils::Regex& time_line() {
  static const utils::Regex re(R"(^-?\d\d:\d\d:\d\d)");
  return re;
}

bool digits_only(std::string_view line) {
  if (line.empty()) return false;
  for (char c : line) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string srt2ass_from_string(std::string_view srt_string) {
  std::string text(srt_string);
  const bool bom = text.find(kBom) != std::string::npos;
  if (bom) text = utils::replace_all(text, kBom, "");

  std::vector<std::string> lines;
  for (const auto& raw : utils::split(text, "\n")) {
    const auto line = utils::strip(raw);
    if (!line.empty()) lines.emplace_back(line);
  }

  std::string events;
  bool in_cue = false;
  bool first_text = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (digits_only(line) && i + 1 < lines.size() && time_line().match(lines[i + 1])) {
      if (in_cue) events += '\n';
      in_cue = true;
      first_text = false;
    } else if (time_line().match(line)) {
      events += "Dialogue: 0," + utils::replace_all(utils::replace_all(line, "-0", "0"), ",", ".") +
                ",Default,,0,0,0,,";
      in_cue = true;
      first_text = true;
    } else {
      events += (first_text ? "" : "\\N") + line;
      first_text = false;
    }
  }
  if (in_cue) events += '\n';

  static const utils::Regex cut_time(R"(\d(\d:\d{2}:\d{2}),(\d{2})\d)");
  static const utils::Regex arrow(R"(\s+-->\s+)");
  static const utils::Regex font(R"re(<font color="?#([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})"?>)re");
  events = cut_time.replace(events, [](const utils::Regex::Match& m) {
    return std::string(m.str(1)) + "." + std::string(m.str(2));
  });
  events = arrow.replace(events, ",");
  for (const char* tag : {"u", "b", "i"}) {
    events = utils::replace_all(events, std::string("<") + tag + ">", std::string("{\\") + tag + "1}");
    events = utils::replace_all(events, std::string("</") + tag + ">", std::string("{\\") + tag + "0}");
  }
  events = font.replace(events, [](const utils::Regex::Match& m) {
    return "{\\c&H" + std::string(m.str(3)) + std::string(m.str(2)) + std::string(m.str(1)) + "&}";
  });
  events = utils::replace_all(events, "</font>", "");

  return (bom ? std::string(kBom) : std::string()) + std::string(kHeader) + "\n" + events;
}

}  // namespace mirawen::vidkit
