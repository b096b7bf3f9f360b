// The download header: every name, whatever it holds, gives one well-formed header line whose
// encoded name decodes back to the cleaned name.

#include "web_panel/content_disposition.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirawen::web_panel {
namespace {

// A table row: `name` labels a failure, `filename` is the raw input, and `expected` is the
// complete header value, so both of its name forms are compared exactly.
struct Row {
  const char* name;
  std::string filename;
  std::string expected;
};

TEST(AttachmentDisposition, CleansAndEncodesTheName) {
  // The quoted form replaces each non-ASCII character, not each byte, with one underscore: three
  // Chinese characters give "___". The starred form percent-encodes their UTF-8 bytes. Slashes
  // become underscores in both, line breaks are dropped, and a name left empty becomes "download".
  const Row rows[] = {
      {"plain ASCII", "notes.pdf", "attachment; filename=\"notes.pdf\"; filename*=UTF-8''notes.pdf"},
      {"Chinese", "学习页.docx", "attachment; filename=\"___.docx\"; filename*=UTF-8''%E5%AD%A6%E4%B9%A0%E9%A1%B5.docx"},
      {"quotes and blanks", "a \"b\".pdf", "attachment; filename=\"a _b_.pdf\"; filename*=UTF-8''a%20%22b%22.pdf"},
      {"line breaks inject no header", "x\r\nSet-Cookie: s=1.pdf",
       "attachment; filename=\"xSet-Cookie: s=1.pdf\"; filename*=UTF-8''xSet-Cookie%3A%20s%3D1.pdf"},
      {"separators and backslash", "..\\a/b.pdf", "attachment; filename=\".._a_b.pdf\"; filename*=UTF-8''.._a_b.pdf"},
      {"semicolon stays inside the quotes", "a;b.pdf", "attachment; filename=\"a;b.pdf\"; filename*=UTF-8''a%3Bb.pdf"},
      {"nothing left", "\r\n", "attachment; filename=\"download\"; filename*=UTF-8''download"},
      {"invalid UTF-8 repaired", std::string("a\xff.pdf"), "attachment; filename=\"a_.pdf\"; filename*=UTF-8''a%EF%BF%BD.pdf"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(attachment_disposition(row.filename), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace mirawen::web_panel
