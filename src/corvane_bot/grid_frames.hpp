#pragma once
// Frame grids: frames sampled from a video at a fixed interval, neighbouring duplicates dropped,
// each frame stamped with its time and composed into grid pictures for one vision request; and the
// replacement of the screenshot and time markers in the model's Markdown note.

#include "utils/json.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirawen::corvane_bot {

struct GridShape {
  int cols = 3;
  int rows = 3;
};

struct CellSize {
  int width = 960;
  int height = 540;
};

// The options read from section `video` of the configuration document.
struct VisualNoteFrameOptions {
  int frame_interval = 6;  // seconds between sampled frames, 1-60
  int max_frames = 240;    // 9-360
  GridShape grid;          // each side 1-4
};

// One composed grid picture, kept as its JPEG encoding (quality 82) so that a long video's grids
// do not sit in memory as raw pixels.
struct GridImage {
  int width = 0;
  int height = 0;
  std::string jpeg;
};

// The four `visual_note_*` keys of `video_config`, each converted to a whole number and clamped;
// a value that does not convert gives the default. A null or non-object config counts as empty.
VisualNoteFrameOptions visual_note_frame_options(const Json& video_config);

// Grids for an illustrated note with the options of `video_config`. Never throws for a missing
// program, file or frame: the list is then shorter or empty.
std::vector<GridImage> extract_visual_note_grids(const std::filesystem::path& video_path, const Json& video_config);

std::vector<GridImage> extract_grid_frames(const std::filesystem::path& video_path, int frame_interval = 6,
                                           GridShape grid = {}, bool dedup = true, CellSize unit = {},
                                           int max_frames = 240);

// The seconds sampled from a video of `duration` seconds (0: unknown), in order.
std::vector<int> grid_sample_times(int duration, int frame_interval, int max_frames);

// The frames at `times` (ascending seconds) as JPEG files "gf_<t>.jpg" in `dir`, scaled to the cell
// size; nullopt where no frame could be cut (past the end of the video, for instance). Each is the
// first frame at or after its time, as an exact seek gives it; several ffmpeg runs work side by
// side, each decoding one stretch of the video once.
std::vector<std::optional<std::filesystem::path>> sample_frames(const std::filesystem::path& video_path,
                                                                const std::vector<int>& times,
                                                                const std::filesystem::path& dir,
                                                                const std::filesystem::path& ffmpeg, CellSize unit);

// One JPEG frame at second `ts` written to `out_path` (through the ffmpeg video filter `filter`
// when given); the path on success, nullopt on any failure.
std::optional<std::filesystem::path> extract_single_frame(const std::filesystem::path& video_path, double ts,
                                                          const std::filesystem::path& out_path,
                                                          const std::filesystem::path& ffmpeg,
                                                          std::string_view filter = {});

// "data:image/jpeg;base64,..." for each grid, in order.
std::vector<std::string> grid_images_to_base64(const std::vector<GridImage>& images);

// "data:image/jpeg;base64,..." of a JPEG file; nullopt when it cannot be read.
std::optional<std::string> jpeg_file_data_url(const std::filesystem::path& file);

std::string visual_note_prompt_suffix(std::string_view custom_prompt);

// Screenshot markers become inline JPEG data images cut from the video at their moment, time
// markers a visible time note. Returns the new text and the number of screenshots embedded.
std::pair<std::string, int> replace_markers_with_screenshots(std::string_view markdown,
                                                             const std::filesystem::path& video_path);

// Every inline data image replaced by "[配图]", for handing a note to a text model.
std::string strip_image_data(std::string_view markdown);

// The ffmpeg and ffprobe programs: the shared finders, else the name on the search path.
std::optional<std::filesystem::path> locate_ffmpeg();
std::optional<std::filesystem::path> locate_ffprobe();

// A video's duration in whole seconds, 0 when it cannot be found: ffprobe's answer within
// `probe_limit`, else the "Duration:" line of a decoding ffmpeg run within `decode_limit`
// (a non-zero fraction rounds up).
int probe_video_duration(const std::filesystem::path& video_path, std::chrono::seconds probe_limit,
                         std::chrono::seconds decode_limit);

}  // namespace mirawen::corvane_bot
