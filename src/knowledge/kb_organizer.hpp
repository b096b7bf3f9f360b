#pragma once
// The console job that brings the knowledge base to three category levels: deletes shallow copies
// of notes that exist at depth three and re-files every other shallow note where the model says,
// all at once or with a confirmation per file that can hand the decision to a model review.

#include "utils/awaitable.hpp"

#include <iosfwd>
#include <string>

namespace mirawen::knowledge {

// What a run did: notes re-filed, copies deleted, notes skipped (refused, unclassifiable or too
// uncertain), and the steps that failed (a copy that could not be deleted, a classification that
// failed, a metadata write) with the last failure's text. All zero when there was nothing to do or
// the run was cancelled at its prompt.
struct OrganizeSummary {
  int moved = 0;
  int deleted = 0;
  int skipped = 0;
  int failed = 0;
  std::string last_failure;
};

awaitable<OrganizeSummary> organize_knowledge_base(std::istream& in, std::ostream& out);
// The same run without a console: nothing is asked, everything is organised at once; the report
// goes to `out`.
awaitable<OrganizeSummary> organize_whole_knowledge_base(std::ostream& out);

}  // namespace mirawen::knowledge
