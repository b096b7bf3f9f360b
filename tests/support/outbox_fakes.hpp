#pragma once
// The outbox (brain/outbox.hpp) in tests: a site that answers as a test scripts it, and ways to bring
// an item of the record into a state through the outbox itself, as the program would.

#include "brain/outbox.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace mirawen::test {

// A site whose writes and looks answer as scripted, in order; what is not scripted fails as a site
// that cannot be reached.
class ScriptedOutboxSite : public brain::OutboxSite {
 public:
  enum class Write {
    kAccepted,       // stored, and the site says so
    kRefused,        // the site's refusal (code 21024)
    kGone,           // the site's refusal: the comment is gone (12006)
    kNeverLeft,      // no connection
    kLostAfter,      // stored, the answer lost
    kLostBefore,     // not stored, the answer lost
  };
  std::deque<Write> writes;
  bool prepare_fails = false;
  // The newest text at the destination as the read before a write finds it (its place in the site's
  // order).
  std::int64_t newest = 0;
  // What a look finds; a look fails while `looks_fail` is above 0 (counting down).
  std::vector<brain::SeenText> seen;
  int looks_fail = 0;
  bool look_refused = false;  // the site refuses every look: the comment is gone (12006)
  // What was stored, and how many writes began.
  std::vector<std::string> stored;
  int began = 0;

  awaitable<brain::PreparedWrite> prepare(brain::Destination to) override;
  awaitable<Json> write(brain::Destination to, Json args, std::string text) override;
  std::string text_id(const brain::Destination&, const Json& answer) const override;
  bool can_look(const brain::Destination& to) const override;
  awaitable<std::vector<brain::SeenText>> ours(brain::Destination to, brain::ReadBack back) override;
};

// An outbox over the record in the Data folder whose site is scripted.
struct ScriptedOutbox {
  ScriptedOutbox();
  std::shared_ptr<ScriptedOutboxSite> site;
  std::unique_ptr<brain::WorkItems> items;
  std::unique_ptr<brain::Outbox> outbox;
};

// The item claimed through the outbox; fails the test when it cannot be.
brain::Held hold(ScriptedOutbox& box, const std::string& key, const std::string& channel,
                 brain::WorkItems::ClaimOptions options = {});

// The item's text marked sending (`newest`: the newest text's place at its destination then) and
// its answer lost, with no look to tell: it is left sending (its claim given back), as by a process
// that ended while the request was out.
void leave_sending(const std::string& key, const brain::Destination& to, const std::string& text,
                   brain::WorkItems::ClaimOptions options = {}, std::int64_t newest = 0);

// The record's clock, which the test moves on past the settle window of the texts left sending until
// then, as any process counts it (a text a look does not show counts as not there afterwards:
// brain/outbox.hpp); back to the system's clock when it goes.
class RecordClock {
 public:
  RecordClock();
  ~RecordClock();
  RecordClock(const RecordClock&) = delete;
  RecordClock& operator=(const RecordClock&) = delete;
  void past_the_settle_window();

 private:
  std::shared_ptr<std::chrono::seconds> ahead_ = std::make_shared<std::chrono::seconds>(0);
};

}  // namespace mirawen::test
