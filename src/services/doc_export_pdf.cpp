// The PDF writer: cairo's PDF surface with pango text at 72 dpi, so point sizes and positions are
// PDF points. Positions follow a bottom-up y axis (as the page layout is given); cairo's axis
// points down, so each line is placed at its baseline on the page height minus y.

#include "services/doc_export.hpp"

#include "services/doc_export_detail.hpp"
#include "utils/text.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>

namespace mirawen::services {

namespace fs = std::filesystem;

namespace {

constexpr double kPageWidth = 595.28;
constexpr double kPageHeight = 841.89;
constexpr double kLeft = 42;
constexpr double kBottom = 42;
constexpr std::size_t kTitleChars = 60;
constexpr std::size_t kPieceChars = 52;

// The family fontconfig picks for Chinese text, or nothing when the font it picks cannot draw
// Chinese (then every Chinese character would come out as an empty box).
std::optional<std::string> chinese_font_family() {
  FcConfig* config = FcConfigReference(nullptr);
  if (!config) return std::nullopt;
  std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config_ref(config, FcConfigDestroy);
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(
      FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn")), FcPatternDestroy);
  if (!pattern) return std::nullopt;
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(FcFontMatch(config, pattern.get(), &result),
                                                                FcPatternDestroy);
  if (!match) return std::nullopt;
  FcCharSet* chars = nullptr;
  FcChar8* family = nullptr;
  if (FcPatternGetCharSet(match.get(), FC_CHARSET, 0, &chars) != FcResultMatch ||
      FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch) {
    return std::nullopt;
  }
  for (FcChar32 c : {0x4E2D, 0x6587, 0x5B57}) {  // 中文字
    if (!FcCharSetHasChar(chars, c)) return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(family));
}

class PdfPages {
 public:
  PdfPages(const fs::path& file, const std::string& family) : family_(family) {
    surface_ = cairo_pdf_surface_create(file.c_str(), kPageWidth, kPageHeight);
    cr_ = cairo_create(surface_);
    layout_ = pango_cairo_create_layout(cr_);
    pango_cairo_context_set_resolution(pango_layout_get_context(layout_), 72);
    pango_layout_context_changed(layout_);
    check();
  }
  ~PdfPages() {
    if (layout_) g_object_unref(layout_);
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
  }
  PdfPages(const PdfPages&) = delete;
  PdfPages& operator=(const PdfPages&) = delete;

  // Draws `text` in `points` with its baseline `y` points above the bottom edge.
  void draw(const std::string& text, double points, double x, double y) {
    std::unique_ptr<PangoFontDescription, decltype(&pango_font_description_free)> font(
        pango_font_description_new(), pango_font_description_free);
    pango_font_description_set_family(font.get(), family_.c_str());
    pango_font_description_set_absolute_size(font.get(), points * PANGO_SCALE);
    pango_layout_set_font_description(layout_, font.get());
    pango_layout_set_text(layout_, text.c_str(), static_cast<int>(text.size()));
    const double baseline = static_cast<double>(pango_layout_get_baseline(layout_)) / PANGO_SCALE;
    cairo_move_to(cr_, x, kPageHeight - y - baseline);
    pango_cairo_show_layout(cr_, layout_);
  }
  void next_page() { cairo_show_page(cr_); }
  void finish() {
    cairo_surface_finish(surface_);
    check();
  }

 private:
  void check() {
    cairo_status_t status = cairo_surface_status(surface_);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_status(cr_);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(std::string("PDF 写入失败: ") + cairo_status_to_string(status));
  }

  std::string family_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  PangoLayout* layout_ = nullptr;
};

}  // namespace

namespace {

fs::path write_pdf(std::string_view text, std::string_view title, const std::optional<fs::path>& output_dir,
                   std::string* content) {
  const std::optional<std::string> family = chinese_font_family();
  if (!family) {
    throw DocumentWriterMissing("PDF 导出组件缺少中文字体（需要 fontconfig 能找到覆盖中文的字体），请安装 fonts-noto-cjk 后重试");
  }
  const fs::path dir = doc_detail::_resolve_out_dir(output_dir);
  const fs::path target = dir / (doc_detail::_safe_title(title) + ".pdf");
  // Written beside the target and renamed over it, so a failure leaves no broken file.
  doc_detail::PartialFile partial(target);
  {
    PdfPages pages(partial.path(), *family);
    const std::string heading = utils::fix_utf8(title.empty() ? std::string_view("note") : title);
    double y = kPageHeight - 48;
    pages.draw(utils::cp_cut(heading, kTitleChars), 16, kLeft, y);
    y -= 32;
    for (const std::string& line : _md_to_plain_lines(utils::fix_utf8(text))) {
      const std::u32string chars = utils::to_u32(line);
      std::size_t start = 0;
      do {
        if (y < kBottom) {
          pages.next_page();
          y = kPageHeight - 42;
        }
        pages.draw(utils::to_utf8(chars.substr(start, kPieceChars)), 10, kLeft, y);
        y -= 15;
        start += kPieceChars;
      } while (start < chars.size());
    }
    pages.finish();
  }
  partial.publish(content);
  return target;
}

}  // namespace

fs::path export_pdf_text(std::string_view text, std::string_view title, const std::optional<fs::path>& output_dir) {
  return write_pdf(text, title, output_dir, nullptr);
}

ExportedDocument export_pdf_text_bytes(std::string_view text, std::string_view title,
                                       const std::optional<fs::path>& output_dir) {
  ExportedDocument document;
  document.path = write_pdf(text, title, output_dir, &document.content);
  return document;
}

}  // namespace mirawen::services
