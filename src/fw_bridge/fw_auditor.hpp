#pragma once
// Two in-memory score keepers that tell whether Feedwright's recommendations serve the agent
// better than the native home feed: FWAuditor counts per source of a target and writes the hourly
// report; ABComparisonTracker keeps Feedwright against everything else and names a winner. Nothing
// is stored: counts start from zero with every run. Used from the agent's event loop only.

#include "utils/json.hpp"

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace mirawen::fw_bridge {

// A number as the reports print it: shortest form with at least one decimal (7.0, 7.25, 25.0).
std::string number_text(double v);
// Rounded half away from zero to `digits` decimals.
double round_to(double v, int digits);

// Topic counts in order of first appearance.
class TopicCounts {
 public:
  void add(const std::string& topic);
  // The `n` most frequent, most frequent first, ties in order of first appearance.
  std::vector<std::pair<std::string, int>> top(std::size_t n) const;

 private:
  std::vector<std::pair<std::string, int>> counts_;
};

class FWAuditor {
 public:
  static constexpr double kReportInterval = 3600;

  FWAuditor();

  // One recommended item of `source`.
  void record(const std::string& event_type, const std::string& source = "native");
  void record_decision(const std::string& source, const std::string& bvid, const std::string& title, double score,
                       bool learned, const std::string& topic = "", const std::string& skip_reason = "");
  Json summary() const;
  std::string format_report() const;
  bool should_report() const;
  void mark_reported();
  std::string get_evolution_context() const;
  void reset();

 private:
  struct Source {
    std::string name;
    int total = 0, watched = 0, learned = 0, skipped = 0;
    std::deque<double> scores;
    double avg_score = 0;
    TopicCounts topics;
  };
  Source& source(const std::string& name);
  const Source* find(const std::string& name) const;

  std::chrono::system_clock::time_point created_;
  std::chrono::steady_clock::time_point last_report_;
  std::chrono::steady_clock::time_point started_;
  std::vector<Source> sources_;  // in order of first appearance
};

class ABComparisonTracker {
 public:
  explicit ABComparisonTracker(int window_size = 200);

  void record_recommend(const std::string& group, int count = 1);
  void record_decision(const std::string& group, const std::string& bvid, const std::string& title, double score,
                       bool learned, const std::string& up_name = "", double duration = 0,
                       const std::string& topic = "");
  Json compare() const;
  std::string evolution_context() const;
  void reset();

 private:
  struct Group {
    int recommended = 0, watched = 0, learned = 0;
    std::deque<double> scores, durations;
    TopicCounts topics;
    std::set<std::string> ups;
  };
  Group& group(const std::string& name) { return name == "fw" ? fw_ : native_; }
  Json figures(const Group& g) const;

  std::size_t window_;
  std::chrono::steady_clock::time_point started_;
  Group fw_, native_;
};

}  // namespace mirawen::fw_bridge
