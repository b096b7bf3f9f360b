#pragma once
// The key every text write of the client takes (a private message, a reply to a comment, a bullet
// comment, a dynamic): only the outbox's site makes one, so that each text of the account reaches
// the site once, through the outbox (brain/outbox.hpp), and a call from anywhere else does not
// compile, however it is spelled.

namespace mirawen::vidkit {
class TextWriteKey;
}

namespace mirawen::brain {
class SiteOutbox;
}

namespace mirawen::test {
// The key for the tests of the writes themselves. It is defined in tests/support only, so a call
// from the program's own code leaves the program unlinked.
vidkit::TextWriteKey text_write_key();
}  // namespace mirawen::test

namespace mirawen::vidkit {

class TextWriteKey {
  TextWriteKey() = default;

  friend class brain::SiteOutbox;
  friend TextWriteKey test::text_write_key();
};

}  // namespace mirawen::vidkit
