#pragma once
// The console job that brings the knowledge base to three category levels: deletes shallow copies
// of notes that exist at depth three and re-files every other shallow note where the model says,
// all at once or with a confirmation per file that can hand the decision to a model review.

#include "utils/awaitable.hpp"

#include <iosfwd>

namespace mirawen::knowledge {

awaitable<void> organize_knowledge_base(std::istream& in, std::ostream& out);

}  // namespace mirawen::knowledge
