// The key to the site client's text writes for the tests of those writes (vidkit/text_write_key.hpp).

#include "vidkit/text_write_key.hpp"

namespace mirawen::test {

vidkit::TextWriteKey text_write_key() { return {}; }

}  // namespace mirawen::test
