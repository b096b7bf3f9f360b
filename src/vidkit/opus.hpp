#pragma once
// Picture posts: a handle on one post, named by its id (the same number as its dynamic's id).

#include "vidkit/credential.hpp"

#include <cstdint>
#include <utility>

namespace mirawen::vidkit::opus {

class Opus {
 public:
  explicit Opus(std::int64_t opus_id, Credential credential = {})
      : opus_id_(opus_id), credential_(std::move(credential)) {}

  std::int64_t get_opus_id() const { return opus_id_; }
  const Credential& credential() const { return credential_; }

 private:
  std::int64_t opus_id_;
  Credential credential_;
};

}  // namespace mirawen::vidkit::opus
