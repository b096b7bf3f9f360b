#pragma once
// Makes a file name drawn at random collide with a file that is already there, as when another
// writer drew the same name: while a NameClash lives, the first open(2) of this process that may
// create a file whose path holds `marker` finds a file of that name in its way, written by the
// clash with `content` just before the open goes on. The functions are linked only into test
// programs that use this class.

#include <filesystem>
#include <string>

namespace mirawen::test {

class NameClash {
 public:
  NameClash(std::string marker, std::string content);  // one at a time
  ~NameClash();
  NameClash(const NameClash&) = delete;
  NameClash& operator=(const NameClash&) = delete;

  // The file put in the way; empty while no open has met the marker.
  std::filesystem::path path() const;
};

}  // namespace mirawen::test
