#pragma once
// The console's direct views of the knowledge base (the folder fixed at start): the category
// count (which also prunes the metadata file), the folder tree, a keyword search and the
// clean-up of duplicate files.

#include <iosfwd>
#include <string>

namespace mirawen::knowledge {

// The number of categories with filed notes as decimal text, or "ERR:<error>".
std::string count_knowledge_categories();
void browse_kb_structure(std::ostream& out);
void search_knowledge_content(std::istream& in, std::ostream& out);
void cleanup_duplicates(std::istream& in, std::ostream& out);

}  // namespace mirawen::knowledge
