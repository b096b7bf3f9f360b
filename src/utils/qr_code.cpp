/*
 * Turns text into a QR code, either as a PNG image or as lines of block characters for a terminal.
 * Both outputs start from encode, which lays the symbol into a square grid with its quiet border
 * already included, and then only scale or pair up the cells of that grid. Text that cannot be
 * encoded ends in an exception.
 */
#include "utils/qr_code.hpp"

#include <qrencode.h>
#include <vips/vips8>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace mirawen::utils {
namespace {

void ensure_vips() {
  static std::once_flag once;
  // When the start throws, call_once does not count it as done and the next call tries again.
  std::call_once(once, [] {
    if (VIPS_INIT("mirawen") != 0) throw std::runtime_error("libvips could not start");
  });
}

QRecLevel ec_level(QrLevel level) {
  switch (level) {
    case QrLevel::L: return QR_ECLEVEL_L;
    case QrLevel::M: return QR_ECLEVEL_M;
    case QrLevel::Q: return QR_ECLEVEL_Q;
    case QrLevel::H: return QR_ECLEVEL_H;
  }
  return QR_ECLEVEL_L;
}

// The modules with the quiet border, row by row: true for dark.
struct Modules {
  int size = 0;
  std::vector<bool> dark;
  // Anything outside the grid counts as light.
  bool at(int x, int y) const { return x >= 0 && y >= 0 && x < size && y < size && dark[y * size + x]; }
};

Modules encode(std::string_view text, QrLevel level, int border) {
  // The length is passed along, so zero bytes in the text are encoded too. Version 0 lets the
  // library choose the smallest symbol that fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        ec_level(level)),
      &QRcode_free);
  if (!code) throw std::runtime_error("二维码生成失败: 内容过长或无法编码");
  Modules m;
  m.size = code->width + 2 * border;
  // All cells start light, so the border needs no drawing. A 21-wide symbol with border 4 gives
  // size 29, and its first module lands at 4 * 29 + 4 = 120.
  m.dark.assign(static_cast<std::size_t>(m.size) * m.size, false);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Bit 0 of each byte is the module's colour.
      m.dark[(y + border) * m.size + x + border] = code->data[y * code->width + x] & 1;
    }
  }
  return m;
}

}  // namespace

std::string qr_png(std::string_view text, QrLevel level, int module_px, int border) {
  const Modules m = encode(text, level, border);
  const int side = m.size * module_px;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side);
  for (int y = 0; y < side; ++y) {
    // The integer division repeats each module: at 8 pixels per module, pixels 8 to 15 show module
    // 1.
    for (int x = 0; x < side; ++x) pixels[static_cast<std::size_t>(y) * side + x] = m.at(x / module_px, y / module_px) ? 0 : 255;
  }
  ensure_vips();
  // The image uses `pixels` without copying it, so the vector must live until the PNG is written.
  vips::VImage image = vips::VImage::new_from_memory(pixels.data(), pixels.size(), side, side, 1, VIPS_FORMAT_UCHAR);
  VipsBlob* blob = image.pngsave_buffer();
  std::size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  // Copied out before the blob is released.
  std::string png(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return png;
}

std::string qr_terminal(std::string_view text, QrLevel level, int border, bool invert) {
  const Modules m = encode(text, level, border);
  std::string out;
  // Each character covers two rows, so size 29 gives 15 lines.
  for (int y = 0; y < m.size; y += 2) {
    for (int x = 0; x < m.size; ++x) {
      // Comparing with `invert` flips the colour when it is set, border included.
      const bool top = m.at(x, y) != invert;
      // Below the last row lies more quiet border.
      const bool bottom = (y + 1 < m.size ? m.at(x, y + 1) : false) != invert;
      out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace mirawen::utils
