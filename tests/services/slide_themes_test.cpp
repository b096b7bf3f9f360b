/*
 * Pins the slide theme table, the art-direction sentences, theme-name normalisation, colour
 * conversion and the style overrides to expected values. The cases share no state: each walks a
 * local table and streams the row's id or input into the failure message, so a mismatch names its
 * row. Expected overrides are assembled from the accent sheets read as resources, so the case
 * tests which sheets are joined and in what order, not their full text.
 */
#include "services/video_to_ppt.hpp"

#include <gtest/gtest.h>

#include "utils/resources.hpp"

#include <optional>
#include <string>
#include <vector>

namespace mirawen::services {
namespace {

std::string accent_sheet(const std::string& name) {
  return std::string(*utils::resource("services/data/video_to_ppt/accents/" + name + ".css"));
}

TEST(SlideThemes, TableKeepsItsOrderAndRowsVerbatim) {
  std::vector<std::string> ids;
  // Collected in iteration order, so the comparison below covers position as well as membership:
  // adding, removing or moving a theme needs the same change in the expected list.
  for (const auto& [id, theme] : THEMES) ids.emplace_back(id);
  const std::vector<std::string> expected = {
      "dark",  "purple",    "cyan",   "claude_slides", "light",       "slide",        "card",
      "bento", "glass",     "aurora", "neobrutal",     "oled",        "cyberpunk",    "neumorphism",
      "liquid_glass", "nostalgic", "linear", "gradient_new", "soft_pop", "promptport"};
  EXPECT_EQ(ids, expected);

  // A sample of five themes. The order of `fields` must match the order in which `got` is filled
  // below, since the two are compared as plain lists.
  struct Row {
    std::string_view id;
    std::vector<std::string_view> fields;  // name, bg_start, bg_end, primary, accent, cyan, purple, card_bg, card_border
  };
  const Row rows[] = {
      {"dark", {"暗夜粒子", "#0a0a1a", "#050510", "#e94560", "#feca57", "#00d2d3", "#7b61ff",
                "rgba(255,255,255,0.05)", "rgba(233,69,96,0.3)"}},
      {"claude_slides", {"Claude 幻灯片", "#FFFFFF", "#F5F5F5", "#D97757", "#E8916A", "#4dabf7", "#da77f2",
                         "rgba(250,250,250,0.9)", "rgba(229,229,229,0.6)"}},
      {"neobrutal", {"新野蛮主义", "#fef08a", "#fca5a5", "#111827", "#2563eb", "#0891b2", "#7c3aed",
                     "#ffffff", "#111827"}},
      {"liquid_glass", {"液态玻璃", "#0f172a", "#164e63", "#e0f2fe", "#67e8f9", "#22d3ee", "#c4b5fd",
                        "rgba(255,255,255,.13)", "rgba(255,255,255,.30)"}},
      {"promptport", {"PromptPort", "#020617", "#071a1a", "#00e5a8", "#67e8f9", "#22d3ee", "#a78bfa",
                      "rgba(15,23,42,.84)", "rgba(0,229,168,.30)"}},
  };
  for (const auto& row : rows) {
    const SlideTheme* t = find_theme(row.id);
    // Ends the case here on a missing row, because the next statement dereferences the pointer.
    ASSERT_NE(t, nullptr) << row.id;
    const std::vector<std::string_view> got = {t->name, t->bg_start, t->bg_end, t->primary, t->accent,
                                               t->cyan, t->purple,   t->card_bg, t->card_border};
    EXPECT_EQ(got, row.fields) << row.id;
  }
  for (const auto& [id, theme] : THEMES) {
    // Seven characters is "#" plus six digits: "#e94560" passes, while "#FFF" or an rgba() value
    // fails.
    EXPECT_EQ(theme.primary.size(), 7u) << id;
    EXPECT_EQ(theme.primary.find_first_not_of("#0123456789abcdefABCDEF"), std::string_view::npos) << id;
  }
  EXPECT_EQ(find_theme("claude"), nullptr) << "legacy ids are not rows";
}

TEST(SlideThemes, ArtDirectionFallsBackToDark) {
  EXPECT_EQ(STYLE_ART_DIRECTION.front().first, "dark");
  EXPECT_EQ(art_direction_for("neobrutal"), "粗边框、硬阴影、强对比，但文字必须清晰可读。");
  EXPECT_EQ(art_direction_for("promptport"), "黑底绿青开发者产品界面，模块清晰，禁止营销空话。");
  // The first three ids are rows of the theme table and still get dark's sentence, so a theme may
  // exist without a sentence of its own; the last is no theme at all.
  for (std::string_view id : {"purple", "cyan", "claude_slides", "no_such_theme"}) {
    EXPECT_EQ(art_direction_for(id), "深色研究界面，红金点缀和克制粒子；内容以章节和数据卡片组织。") << id;
  }
  for (const auto& [id, sentence] : STYLE_ART_DIRECTION) {
    EXPECT_NE(find_theme(id), nullptr) << id;
  }
}

TEST(SlideThemes, NormalisationAndColourConversion) {
  struct Row {
    std::optional<std::string_view> in;
    std::string out;
  };
  // Trimming and lower-casing come before the alias: " Claude " becomes "claude", then
  // "claude_slides". A name without an alias, such as "My-Theme", is only trimmed and lower-cased,
  // not rejected.
  const Row names[] = {
      {" Claude ", "claude_slides"}, {"CLAUDE_SLIDES_V2", "claude_slides"}, {"claude_slides", "claude_slides"},
      {"Dark", "dark"},              {"", ""},                              {std::nullopt, ""},
      {"  My-Theme ", "my-theme"},   {"\tBENTO\n", "bento"},
  };
  for (const auto& row : names) {
    EXPECT_EQ(normalize_theme_name(row.in), row.out) << (row.in ? std::string(*row.in) : "(absent)");
  }

  // "#D97757" splits into D9, 77 and 57, giving 217,119,87. Leading "#" signs are optional and may
  // repeat; a wrong length or a non-hex digit yields 233,69,96, which is dark's primary #e94560.
  const std::pair<std::string_view, std::string_view> colours[] = {
      {"#e94560", "233,69,96"}, {"#D97757", "217,119,87"}, {"D97757", "217,119,87"},
      {"##00d4ff", "0,212,255"}, {"#000000", "0,0,0"},     {"#FFF", "233,69,96"},
      {"", "233,69,96"},         {"#12345", "233,69,96"},  {"#zzzzzz", "233,69,96"},
  };
  for (const auto& [in, out] : colours) EXPECT_EQ(_hex_to_rgb(in), out) << in;
}

TEST(SlideThemes, AccentsAreTheLightBaseThenTheThemesOwnRules) {
  const std::string base = accent_sheet("light_family");
  // With an empty base the rows below could not show whether it had been put in front.
  ASSERT_NE(base.find("145deg"), std::string::npos);
  struct Row {
    std::string_view id;
    std::string expected;
  };
  // Covers the base alone, the base followed by a theme's own sheet, a sheet without the base, one
  // sheet shared by two themes, and no override, which is also the answer for an unknown id.
  const Row rows[] = {
      {"light", base},
      {"neobrutal", base + accent_sheet("neobrutal")},
      {"neumorphism", base + accent_sheet("neumorphism")},
      {"soft_pop", base + accent_sheet("soft_pop")},
      {"bento", accent_sheet("bento")},
      {"glass", accent_sheet("glass")},
      {"liquid_glass", accent_sheet("glass")},
      {"cyberpunk", accent_sheet("cyberpunk")},
      {"dark", ""},
      {"aurora", ""},
      {"gradient_new", ""},
      {"unknown_theme", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(_style_css_override(row.id), row.expected) << row.id;
  EXPECT_NE(accent_sheet("neobrutal").find("5px 5px 0 #111827 !important"), std::string::npos);
}

}  // namespace
}  // namespace mirawen::services
