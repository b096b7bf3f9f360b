#pragma once
// Bullet comments to ASS subtitles: comment files of the site (XML) and of six other sites are read
// into comment entries, laid out on a virtual stage the size of the video so that scrolling
// comments do not run into each other and fixed ones do not cover each other, and written as one
// ASS event each. Broken single comments are skipped with the warning "Invalid comment: ".

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirawen::vidkit {

// Where a comment shows: the four plain kinds, then the two positioned ones whose text is their
// raw description.
enum class CommentKind : int {
  SCROLL = 0,   // right to left
  TOP = 1,      // fixed at the top
  BOTTOM = 2,   // fixed at the bottom
  REVERSE = 3,  // left to right
  BILIPOS = 4,  // the site's positioned comment
  ACFUNPOS = 5,
};

struct CommentEntry {
  double time = 0;              // moment in the video, seconds
  std::int64_t send_time = 0;   // Unix seconds
  std::int64_t index = 0;       // order in its file (Niconico: its comment number)
  std::string text;             // real line breaks; positioned comments: the raw description
  CommentKind kind = CommentKind::SCROLL;
  std::int64_t colour = 0xffffff;
  double size = 0;              // font size in stage pixels
  double height = 0;            // lines × size (0 for positioned comments)
  double width = 0;             // characters of the longest line × size (0 for positioned comments)
};

// (done, total).
using ProgressCallback = std::function<void(std::size_t done, std::size_t total)>;

// A comment file by its path, or a text stream already open (read from its current position).
using CommentInput = std::variant<std::filesystem::path, std::istream*>;

// Every comment of every input, sorted by time, then send time, then index, then the later fields.
// `input_format` is "Bilibili", "Bilibili2", "Niconico", "Acfun", "Tudou", "Tudou2", "MioMio" or
// "autodetect"; an unknown key or an undetectable file throws std::invalid_argument. Progress:
// (file index, file count) before each file and (count, count) at the end.
std::vector<CommentEntry> ReadComments(const std::vector<CommentInput>& input_files, std::string_view input_format,
                                       double font_size = 25.0, const ProgressCallback& progress_callback = {});

// The format key the first characters of a comment file show, or none.
std::optional<std::string> GetCommentProcessor(std::string_view text);

struct Danmaku2ASSOptions {
  int reserve_blank = 0;  // pixels at the bottom that no comment uses
  std::string font_face = "sans-serif";
  double font_size = 25.0;
  double text_opacity = 1.0;
  double duration_marquee = 5.0;  // seconds a scrolling comment takes to cross the stage
  double duration_still = 5.0;    // seconds a fixed comment stays
  std::optional<std::string> comment_filter;  // a regular expression; matching plain comments are dropped
  std::optional<std::filesystem::path> comment_filters_file;  // one expression a line
  bool is_reduce_comments = false;  // drop a comment that finds no free place instead of overlapping
  ProgressCallback progress_callback;  // at comments 0, 1000, 2000, ... and (total, total)
};

// The ASS output: a file path (UTF-8 with a byte-order mark and CR LF line ends), an open stream
// (written as is), or standard output.
using AssOutput = std::variant<std::monostate, std::filesystem::path, std::ostream*>;

// Reads, lays out and writes. An invalid filter expression ("Invalid regular expression: "), an
// unknown or undetectable format, and an unreadable input fail the call before anything is written.
void Danmaku2ASS(const std::vector<CommentInput>& input_files, std::string_view input_format,
                 const AssOutput& output_file, int stage_width, int stage_height,
                 const Danmaku2ASSOptions& options = {});

// ---- pieces of the writer, exposed for their own checks ----

// "\" → "\\", braces escaped, leading and trailing blanks of each line → U+2007, an empty line → " ",
// lines joined with "\N".
std::string ASSEscape(std::string_view text);
// Hours:minutes:seconds.hundredths, e.g. 3725.456 → "1:02:05.46".
std::string ConvertTimestamp(double seconds);
// 0xRRGGBB to the ASS blue-green-red text, converted from BT.601 to BT.709.
std::string ConvertColor(std::int64_t rgb);
// (scale, x offset, y offset) that fit a player of `source` size onto a stage of `target` size.
std::array<double, 3> GetZoomFactor(std::pair<double, double> source, std::pair<double, double> target);
// (x, y, rotation x, rotation y, rotation z, scale x, scale y) of a point of a Flash-style rotated
// object on a `width` × `height` stage.
std::array<double, 7> ConvertFlashRotation(double rot_y, double rot_z, double x, double y, double width,
                                           double height);

}  // namespace mirawen::vidkit
