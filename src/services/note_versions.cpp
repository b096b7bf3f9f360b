/*
 * Keeps dated copies of notes and computes the line diff stored next to them. For a diff, both
 * texts are split into lines, the lines become integers, LineDiff marks those outside the common
 * subsequence, and unified_diff turns the marks into change blocks and then into hunks.
 * save_note_version has to run while the note still holds its old text; afterwards the caller
 * either undoes it with drop_note_version or trims the copies with prune_note_versions, which
 * finds the same folder from the same note path.
 */
#include "services/note_versions.hpp"

#include "core/json_util.hpp"
#include "services/knowledge_tutor.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

namespace mirawen::services {
namespace {

// Lines with their line breaks; a text without a final break ends with a line lacking it.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The pieces are views into text and must not outlive the caller's buffer. An empty text gives
  // no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::size_t len = eol == std::string_view::npos ? text.size() : eol + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

// Myers' linear-space diff over interned lines: marks which lines of each side are not part of
// one longest common subsequence.
class LineDiff {
 public:
  // a_ and b_ must stay declared before deleted_ and inserted_: members are initialised in
  // declaration order, and the sizes are read from the already moved-in vectors.
  LineDiff(std::vector<int> a, std::vector<int> b)
      : a_(std::move(a)), b_(std::move(b)), deleted_(a_.size(), false), inserted_(b_.size(), false) {
    compare(0, 0, static_cast<int>(a_.size()), static_cast<int>(b_.size()));
  }
  const std::vector<bool>& deleted() const { return deleted_; }
  const std::vector<bool>& inserted() const { return inserted_; }

 private:
  struct Point {
    int x, y;
  };

  // Works on the half-open box a_[left, right) against b_[top, bottom). Equal lines at both ends
  // are trimmed first; if one side is then empty, what remains of the other is marked, otherwise
  // the box is split around the middle snake and the parts are compared in turn.
  void compare(int left, int top, int right, int bottom) {
    while (left < right && top < bottom && a_[left] == b_[top]) ++left, ++top;
    while (left < right && top < bottom && a_[right - 1] == b_[bottom - 1]) --right, --bottom;
    if (left == right) {
      for (int y = top; y < bottom; ++y) inserted_[y] = true;
    } else if (top == bottom) {
      for (int x = left; x < right; ++x) deleted_[x] = true;
    } else {
      // The middle snake is one edit next to a diagonal, which the trimming above settles.
      auto [start, finish] = middle_snake(left, top, right, bottom);
      compare(left, top, start.x, start.y);
      compare(start.x, start.y, finish.x, finish.y);
      compare(finish.x, finish.y, right, bottom);
    }
  }

  // Searches from both corners at once, d edits deep on each side, until the two paths meet. k is
  // the diagonal (x - left) - (y - top); vf keeps the furthest x per forward diagonal and vb the
  // smallest y per backward diagonal c = k - delta. The result is the edit and its run of equal
  // lines, as start and end point.
  std::pair<Point, Point> middle_snake(int left, int top, int right, int bottom) const {
    const int width = right - left, height = bottom - top, delta = width - height;
    const bool odd = (delta & 1) != 0;
    // off lifts negative diagonals to valid indexes. For a box of 3 by 4, max is 4 and off is 5,
    // so indexes reach 10 in vectors of 11.
    const int max = (width + height + 1) / 2, off = max + 1;
    std::vector<int> vf(2 * max + 3, 0), vb(2 * max + 3, 0);
    vf[off + 1] = left;
    vb[off + 1] = bottom;
    for (int d = 0; d <= max; ++d) {
      for (int k = d; k >= -d; k -= 2) {
        int x = 0, px = 0;
        if (k == -d || (k != d && vf[off + k - 1] < vf[off + k + 1])) {
          px = x = vf[off + k + 1];
        } else {
          px = vf[off + k - 1];
          x = px + 1;
        }
        int y = top + (x - left) - k;
        // (px, py) is the point before the edit: a step along x leaves y alone, a step along y
        // came from y - 1, and the round d = 0 has no edit.
        int py = (d == 0 || x != px) ? y : y - 1;
        while (x < right && y < bottom && a_[x] == b_[y]) ++x, ++y;
        vf[off + k] = x;
        int c = k - delta;
        // With an odd delta the paths can first meet in the forward pass. vb holds round d - 1 at
        // this moment, hence the narrower range for c.
        if (odd && c >= -(d - 1) && c <= d - 1 && y >= vb[off + c]) return {{px, py}, {x, y}};
      }
      for (int c = d; c >= -d; c -= 2) {
        int y = 0, py = 0;
        if (c == -d || (c != d && vb[off + c - 1] > vb[off + c + 1])) {
          py = y = vb[off + c + 1];
        } else {
          py = vb[off + c - 1];
          y = py - 1;
        }
        int k = c + delta;
        int x = left + (y - top) + k;
        int px = (d == 0 || y != py) ? x : x + 1;
        while (x > left && y > top && a_[x - 1] == b_[y - 1]) --x, --y;
        vb[off + c] = y;
        // With an even delta they meet here, after the forward pass of this same round, so k may
        // span the full -d to d.
        if (!odd && k >= -d && k <= d && x <= vf[off + k]) return {{x, y}, {px, py}};
      }
    }
    throw std::logic_error("diff: no middle snake");  // unreachable for a non-empty box
  }

  std::vector<int> a_, b_;
  std::vector<bool> deleted_, inserted_;
};

// start counts from 0 and the output from 1: (4, 3) gives "5,3", (4, 1) gives "5" and (0, 0) gives
// "0,0".
std::string hunk_range(std::size_t start, std::size_t length) {
  if (length == 1) return std::to_string(start + 1);
  // An empty range names the line before it.
  return std::to_string(length == 0 ? start : start + 1) + "," + std::to_string(length);
}

void append_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

std::string local_stamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// The `version_history` section of `cfg`; an empty one when it has none.
Json version_settings(const Json& cfg) {
  const Json section = cfg.is_object() ? cfg.value("version_history", Json::object()) : Json::object();
  return section.is_object() ? section : Json::object();
}

// Missing, unreadable or zero gives 5, and so does 0.5, which truncates to zero; -3 gives 1. At
// least one copy is therefore kept.
int max_versions_of(const Json& section) {
  const Json v = section.value("max_versions", Json());
  long long n = 0;
  if (v.is_number()) n = static_cast<long long>(v.get<double>());
  else if (v.is_string()) n = std::atoll(v.get<std::string>().c_str());
  if (n == 0) return 5;
  return n < 0 ? 1 : static_cast<int>(std::min<long long>(n, 1'000'000));
}

// Keeps the newest `keep` ".md" copies; a copy that cannot be removed stays.
void prune_versions(const fs::path& folder, int keep) {
  std::vector<std::pair<fs::file_time_type, fs::path>> copies;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->path().extension() != ".md") continue;
    copies.emplace_back(it->last_write_time(type_ec), it->path());
  }
  // Newest first; copies of the same instant by name, the later stamp first.
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a > b; });
  for (std::size_t i = static_cast<std::size_t>(keep); i < copies.size(); ++i) fs::remove(copies[i].second, ec);
}

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view from_label,
                         std::string_view to_label, int context) {
  const auto a = split_lines(old_text), b = split_lines(new_text);
  std::unordered_map<std::string_view, int> ids;
  auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    // A repeated line gets the number it already has. Both texts share ids, so equal numbers mean
    // equal lines, whichever text is numbered first.
    for (auto line : lines) out.push_back(ids.emplace(line, static_cast<int>(ids.size())).first->second);
    return out;
  };
  LineDiff diff(intern(a), intern(b));

  // The changed blocks: [a1, a2) of the old lines replaced by [b1, b2) of the new ones.
  struct Change {
    std::size_t a1, a2, b1, b2;
  };
  std::vector<Change> changes;
  for (std::size_t i = 0, j = 0; i < a.size() || j < b.size();) {
    if (i < a.size() && j < b.size() && !diff.deleted()[i] && !diff.inserted()[j]) {
      ++i, ++j;
      continue;
    }
    // One side may be empty, as in a pure insertion. Both texts have equally many unmarked lines,
    // so at least one side is marked here and the loop moves on.
    Change c{i, i, j, j};
    while (c.a2 < a.size() && diff.deleted()[c.a2]) ++c.a2;
    while (c.b2 < b.size() && diff.inserted()[c.b2]) ++c.b2;
    changes.push_back(c);
    i = c.a2, j = c.b2;
  }
  if (changes.empty()) return "";

  const auto ctx = static_cast<std::size_t>(std::max(0, context));
  std::string out = "--- " + std::string(from_label) + "\n+++ " + std::string(to_label) + "\n";
  for (std::size_t first = 0; first < changes.size();) {
    // Changes separated by at most twice the context share one hunk.
    std::size_t last = first;
    while (last + 1 < changes.size() && changes[last + 1].a1 - changes[last].a2 <= 2 * ctx) ++last;
    // Lines before the first change pair up on both sides, so the same lead fits a and b without
    // going below zero. With ten lines, context 3 and only the fifth replaced, the header reads
    // "@@ -2,7 +2,7 @@".
    const std::size_t lead = std::min(ctx, changes[first].a1);
    const std::size_t a_start = changes[first].a1 - lead, b_start = changes[first].b1 - lead;
    const std::size_t trail = std::min(ctx, a.size() - changes[last].a2);
    const std::size_t a_end = changes[last].a2 + trail, b_end = changes[last].b2 + trail;
    out += "@@ -" + hunk_range(a_start, a_end - a_start) + " +" + hunk_range(b_start, b_end - b_start) + " @@\n";
    std::size_t i = a_start;
    for (std::size_t n = first; n <= last; ++n) {
      for (; i < changes[n].a1; ++i) append_line(out, ' ', a[i]);
      for (std::size_t x = changes[n].a1; x < changes[n].a2; ++x) append_line(out, '-', a[x]);
      for (std::size_t y = changes[n].b1; y < changes[n].b2; ++y) append_line(out, '+', b[y]);
      i = changes[n].a2;
    }
    for (; i < a_end; ++i) append_line(out, ' ', a[i]);
    first = last + 1;
  }
  return out;
}

NoteVersionInfo save_note_version(const fs::path& note_path, std::string_view new_text, const Json& cfg,
                                  std::chrono::system_clock::time_point now) {
  const Json settings = version_settings(cfg);
  if (!core::detail::truthy(settings.value("enabled", Json(false)))) return {};
  // Resolved after the enabled test, so with versions off no path is checked.
  const fs::path note = knowledge_base_note_path(note_path);

  const fs::path folder = note.parent_path() / ".versions" / note.stem();
  fs::create_directories(folder);
  const std::string stamp = local_stamp(now);
  NoteVersionInfo info;
  if (fs::exists(note)) {
    const std::string old_text = core::detail::read_file_bytes(note);
    const fs::path previous = folder / (stamp + "_previous.md");
    fs::copy_file(note, previous, fs::copy_options::overwrite_existing);
    // Gives the copy the note's own modification time, because prune_versions sorts by that time
    // first and not by the stamp in the name.
    fs::last_write_time(previous, fs::last_write_time(note));
    info["previous"] = previous;
    if (core::detail::truthy(settings.value("diff_on_regenerate", Json(true)))) {
      const fs::path diff = folder / (stamp + ".diff");
      utils::atomic_write_file(diff, unified_diff(old_text, new_text));
      info["diff"] = diff;
    }
  } else {
    const fs::path initial = folder / (stamp + "_initial.md");
    utils::atomic_write_file(initial, new_text);
    info["initial"] = initial;
  }
  return info;
}

void drop_note_version(const NoteVersionInfo& info) {
  std::error_code ec;
  for (const auto& [kind, file] : info) fs::remove(file, ec);
}

void prune_note_versions(const fs::path& note_path, const Json& cfg) {
  const Json settings = version_settings(cfg);
  if (!core::detail::truthy(settings.value("enabled", Json(false)))) return;
  const fs::path note = knowledge_base_note_path(note_path);
  prune_versions(note.parent_path() / ".versions" / note.stem(), max_versions_of(settings));
}

}  // namespace mirawen::services
