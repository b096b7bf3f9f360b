// The research workspace (projects, records, exports, batch archiving and its page) and the
// mind-map pages: export from knowledge notes, list, view and delete. Every path from a request is
// resolved, links included, before it is tested against the folders it must stay in.

#include "core/user_data.hpp"
#include "services/doc_export.hpp"
#include "services/research_archive.hpp"
#include "utils/display.hpp"
#include "utils/net_failure.hpp"
#include "utils/regex.hpp"
#include "utils/storage.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/utils.hpp"
#include "web_panel/content_disposition.hpp"
#include "web_panel/panel_impl.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace mirawen::web_panel {
namespace {

// Reads a list leniently: a missing key or a value that is no array gives an empty list, and an
// item that is no string is kept as its JSON text. For example, [" a ", 7, ""] becomes "a" and
// "7".
std::vector<std::string> text_list(const Json& body, const char* key) {
  std::vector<std::string> out;
  if (auto it = body.find(key); it != body.end() && it->is_array()) {
    for (const Json& item : *it) {
      std::string text(utils::strip(item.is_string() ? item.get<std::string>() : item.dump()));
      if (!text.empty()) out.push_back(std::move(text));
    }
  }
  return out;
}

// The path resolved through its links, or nothing when it cannot be.
std::optional<fs::path> resolved(const fs::path& path) {
  // A path whose last parts do not exist still resolves, since only the existing front of it is
  // looked up on disk. A result therefore says nothing about existence, and callers test that
  // themselves.
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  return out;
}

// Returns the bytes unchanged, thanks to binary mode. A file that cannot be opened gives an empty
// string, not an error.
std::string read_research_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The link carries the page's whole path. The view route checks that path against its folders
// again, so a link opens nothing by itself.
std::string mindmap_view_url(const fs::path& page) {
  return "/api/action/mindmap/view?path=" + vidkit::quote(page.string());
}

// "Optics.mindmap.html" gives "Optics"; a name without that ending is returned whole.
std::string mindmap_display_name(const fs::path& page) {
  std::string name = page.filename().string();
  constexpr std::string_view suffix = ".mindmap.html";
  return name.ends_with(suffix) ? name.substr(0, name.size() - suffix.size()) : name;
}

// The first "BV" and ten letters or digits in an entry, else the entry.
std::string entry_video(const std::string& entry) {
  // Static, so the pattern is compiled once. "see BV1ab2cd3ef4?p=2" gives "BV1ab2cd3ef4".
  static const utils::Regex bvid("BV[0-9A-Za-z]{10}");
  auto m = bvid.search(entry);
  return m ? std::string(m->str()) : entry;
}

}  // namespace

// The handlers keep `this`, so the Impl must outlive their use by the server. Each archive request
// builds its own ResearchArchive from the data folder, so no archive object is shared between
// requests. The helper lambdas further down are local, which is why handlers capture them by
// value.
void Panel::Impl::register_research_routes() {
  // ---- research workspace ----------------------------------------------------------------------
  server.Get("/api/research/projects", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, {{"ok", true}, {"projects", services::ResearchArchive(options.data_dir).projects()}});
  });

  server.Post("/api/research/projects", [this](const httplib::Request& req, httplib::Response& res) {
    const Json body = lenient_json_body(req);
    // Only `std::invalid_argument` is answered as the caller's mistake; any other exception leaves
    // this handler.
    try {
      Json project = services::ResearchArchive(options.data_dir)
                         .create_project(trimmed_body_text(body, "name"), trimmed_body_text(body, "description"), text_list(body, "tags"));
      send_json(res, {{"ok", true}, {"project", project}});
    } catch (const std::invalid_argument& e) {
      send_refusal(res, 400, utils::failure_words(e));
    }
  });

  server.Get("/api/research/records", [this](const httplib::Request& req, httplib::Response& res) {
    // A parameter missing from the request arrives here as an empty string, the same as one sent
    // blank.
    auto list = services::ResearchArchive(options.data_dir)
                    .records(req.get_param_value("q"), req.get_param_value("project_id"));
    send_json(res, {{"ok", true}, {"records", list}});
  });

  server.Get(R"(/api/research/export/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string format = req.matches[1].str();
    // Checked before the format goes into the export call and the download's file name. The
    // comparison is exact, so "CSV" is refused.
    if (format != "json" && format != "csv") return send_refusal(res, 400, "仅支持 json 或 csv");
    auto [text, type] = services::ResearchArchive(options.data_dir)
                            .export_records(format, req.get_param_value("q"), req.get_param_value("project_id"));
    res.set_header("Content-Disposition", attachment_disposition("research_records." + format));
    res.set_content(text, type);
  });

  server.Post("/api/research/batch", [this](const httplib::Request& req, httplib::Response& res) {
    const Json body = json_body(req);
    const std::vector<std::string> entries = text_list(body, "bvids");
    if (entries.empty()) return send_refusal(res, 400, "请至少提供一个 BV 号或视频链接");
    // Blank entries were already dropped by `text_list` and do not count, but repeated ones do: 20
    // links and an empty string pass, 21 copies of one link do not.
    if (entries.size() > 20) return send_refusal(res, 400, "单次最多处理 20 个视频");
    const std::string project_id = trimmed_body_text(body, "project_id");
    const std::size_t total = entries.size();
    // The task captures copies of everything it needs from the request, because this handler's
    // locals may be gone while it works. The caller gets only the task id; progress and the final
    // counts go through `tasks`.
    std::string task_id = tasks._start_task(
        "准备归档 " + std::to_string(total) + " 个研究视频...",
        [this, entries, project_id, total, data_dir = options.data_dir, config_file = config_file](const std::string& id) {
          int ok = 0;
          Json unassigned = Json::array();  // archived, but not put into the project
          for (std::size_t i = 0; i < total; ++i) {
            const std::string bvid = entry_video(entries[i]);
            tasks._update_task(id, {{"message", "[" + std::to_string(i + 1) + "/" + std::to_string(total) +
                                                    "] 研究归档中: " + bvid}});
            const Json result = _run_coro(_analyze_visual_note(bvid, "", data_dir, config_file));
            // A failed video does not stop the batch. It shows up only as the gap between `ok` and
            // `total`.
            if (!result.value("ok", false)) continue;
            // Without a project id the assignment is skipped and the archived video counts as
            // done. With one, a video counts only once it is in the project: of three videos, one
            // failing and one archived but not assigned, the task reports ok 1, total 3 and one
            // unassigned id.
            if (!project_id.empty() &&
                !services::ResearchArchive(data_dir).assign_project(result.value("research_record_id", ""), project_id)) {
              unassigned.push_back(bvid);
              continue;
            }
            ++ok;
          }
          Json done = {{"ok", ok}, {"total", total}, {"project_id", project_id}};
          // The key is present only when something is in it, so a reader must take its absence as
          // none.
          if (!unassigned.empty()) done["unassigned"] = std::move(unassigned);
          tasks._finish_task(id, done);
        });
    send_json(res, {{"ok", true}, {"task_id", task_id}});
  });

  server.Get("/research", [this](const httplib::Request&, httplib::Response& res) {
    send_page(res, panel_resource("pages/research.html"));
  });

  // ---- mind maps -------------------------------------------------------------------------------
  // The folders that hold generated pages, resolved: the user-data one, the one beside the program
  // and the configured output folder.
  auto mindmap_roots = [this] {
    // With no folder configured this falls back to the user-data one, which then appears twice in
    // the list; the repeat changes no result.
    const fs::path out = core::configured_folder(config(), core::FolderSetting::kMindMap).value_or(core::MINDMAPS_DIR());
    std::vector<fs::path> roots;
    for (const fs::path& root : {core::MINDMAPS_DIR(), options.base_dir / "MindMaps", out}) {
      // A folder that cannot be resolved is left out, so it allows nothing and the others still
      // count.
      if (auto r = resolved(root)) roots.push_back(*r);
    }
    return roots;
  };
  // The requested page resolved, when it is an existing file inside one of the roots.
  auto allowed_page = [mindmap_roots](const std::string& requested) -> std::optional<fs::path> {
    if (utils::strip(requested).empty()) return std::nullopt;
    auto page = resolved(fs::path(requested));
    // The regular-file test turns away folders and missing paths. The roots are worked out anew on
    // each call, from what `config()` returns then.
    std::error_code ec;
    if (!page || !fs::is_regular_file(*page, ec)) return std::nullopt;
    for (const fs::path& root : mindmap_roots()) {
      // The resolved path is what is returned, so callers read or delete the very path that was
      // compared with the root, not the text of the request.
      if (utils::lies_within(*page, root)) return page;
    }
    return std::nullopt;
  };
  constexpr const char* kNoPage = "思维导图不存在或路径不允许";

  server.Get("/api/mindmaps", [](const httplib::Request&, httplib::Response& res) {
    std::vector<std::pair<fs::file_time_type, fs::path>> pages;
    try {
      const fs::path dir = core::MINDMAPS_DIR();
      // A folder that does not exist yet gives an empty list. Errors during the walk throw and
      // become the 500 below, which still carries an empty `maps` array.
      if (fs::is_directory(dir)) {
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
          if (entry.is_regular_file() && entry.path().filename().string().ends_with(".mindmap.html")) {
            pages.emplace_back(entry.last_write_time(), entry.path());
          }
        }
      }
    } catch (const std::exception& e) {
      return send_json(res, {{"ok", false}, {"message", utils::redact_sensitive_text(utils::failure_words(e))}, {"maps", Json::array()}}, 500);
    }
    // Newest first, by the times collected during the walk, so sorting does not touch the disk.
    // Pages with equal times come in no fixed order.
    std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json maps = Json::array();
    for (const auto& [when, page] : pages) {
      maps.push_back({{"name", mindmap_display_name(page)},
                      {"path", page.string()},
                      {"updated_at", file_mtime_text(page, "%Y-%m-%d %H:%M")},
                      {"url", mindmap_view_url(page)}});
    }
    send_json(res, {{"ok", true}, {"maps", maps}});
  });

  server.Post("/api/mindmaps/delete", [allowed_page](const httplib::Request& req, httplib::Response& res) {
    const Json body = lenient_json_body(req);
    // Only a JSON true confirms; 1, "true" or a missing member is refused.
    if (body.value("confirmed", Json()) != Json(true)) return send_refusal(res, 400, "请先确认删除本地思维导图");
    auto page = allowed_page(body_text(body, "path"));
    // The ending is tested on the resolved name, so a link is judged by the file it points to.
    // This is narrower than the view route, which accepts other .html files in the same folders.
    if (!page || !page->filename().string().ends_with(".mindmap.html")) return send_refusal(res, 404, kNoPage);
    std::error_code ec;
    // A page that vanished since the check sets no error, so the answer is still that it was
    // deleted.
    fs::remove(*page, ec);
    if (ec) return send_refusal(res, 500, utils::redact_sensitive_text(utils::failure_words(ec)));
    send_json(res, {{"ok", true}, {"message", "已删除本地思维导图"}});
  });

  server.Get("/api/action/mindmap/view", [allowed_page](const httplib::Request& req, httplib::Response& res) {
    auto page = allowed_page(req.get_param_value("path"));
    if (!page || utils::ascii_lower(page->extension().string()) != ".html") return send_refusal(res, 404, kNoPage);
    // The page was written by a model: it runs in an opaque origin, so its script cannot use the
    // panel's session. One policy replaces the panel's own, keeping its refusal to be framed.
    res.headers.erase("Content-Security-Policy");
    // `set_header` adds a header without replacing one of the same name, so without the erase
    // above both policies would be sent and the browser would apply both. Adding allow-same-origin
    // here would give the page's script the panel's origin back.
    res.set_header("Content-Security-Policy", "sandbox allow-scripts allow-popups; frame-ancestors 'none'");
    res.set_content(read_research_file(*page), "text/html; charset=utf-8");
  });

  server.Post("/api/action/mindmap", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      const Json body = lenient_json_body(req);
      const Json cfg = config();
      const fs::path kb = active_knowledge_base_dir(config_file);
      // Any mode other than "library" is handled as a single export.
      const std::string mode = trimmed_body_text(body, "mode").empty() ? "single" : trimmed_body_text(body, "mode");
      if (mode == "library") {
        std::vector<fs::path> notes;
        std::error_code ec;
        // The walk reports errors through `ec` instead of throwing: a folder that cannot be opened
        // yields no notes, and a later error ends the walk with the notes found so far.
        for (fs::recursive_directory_iterator it(kb, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code type_ec;
          // A folder named like a note is passed over. If the type cannot be read, the entry stays
          // in, and a failing export then gets its own error row.
          if (it->path().extension() == ".md" && !it->is_directory(type_ec)) notes.push_back(it->path());
        }
        if (notes.empty()) return send_refusal(res, 400, "知识库为空，无法导出");
        // Directory order is unspecified; sorting gives the rows a repeatable order.
        std::sort(notes.begin(), notes.end());
        Json files = Json::array();
        int ok = 0;
        for (const fs::path& note : notes) {
          // Caught per note, so one failure does not end the export. With five notes and two
          // failures the message says 3/5, `files` has five rows and `ok` is still true; callers
          // find failures by a row's "error" member.
          try {
            fs::path page = services::export_mindmap(note, std::nullopt, &cfg);
            files.push_back({{"path", page.string()}, {"title", mindmap_display_name(page)}, {"url", mindmap_view_url(page)}});
            ++ok;
          } catch (const std::exception& e) {
            files.push_back({{"error", utils::failure_words(e)}, {"file", note.string()}});
          }
        }
        return send_json(res, {{"ok", true},
                               {"message", "批量导出完成：成功 " + std::to_string(ok) + "/" + std::to_string(notes.size())},
                               {"mode", "library"},
                               {"files", files}});
      }
      const std::string file = trimmed_body_text(body, "file");
      if (file.empty()) return send_refusal(res, 400, "请选择知识文件");
      auto root = resolved(kb);
      // Dropping the root part keeps an absolute path from replacing `kb` in the join: "/a/b.md"
      // becomes a/b.md under it. A path that climbs out with ".." is caught by the next test.
      auto note = resolved(kb / fs::path(file).relative_path());
      // Both sides are resolved, since a knowledge base reached through a link would otherwise not
      // match its own notes.
      if (!root || !note || !utils::lies_within(*note, *root)) return send_refusal(res, 400, "非法路径");
      std::error_code ec;
      // Asked only after the folder test, so a path outside gets the same refusal whether or not
      // it exists.
      if (!fs::exists(*note, ec)) return send_refusal(res, 400, "文件不存在");
      fs::path page = services::export_mindmap(*note, std::nullopt, &cfg);
      send_json(res, {{"ok", true},
                      {"message", "思维导图已生成"},
                      {"mode", "single"},
                      {"path", page.string()},
                      {"html", read_research_file(page)},
                      {"url", mindmap_view_url(page)}});
    } catch (const std::exception& e) {
      send_refusal(res, caught_failure_status(e), utils::failure_words(e));
    }
  });
}

}  // namespace mirawen::web_panel
