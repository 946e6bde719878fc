// GitLab REST API (v4) client: create an issue, with retries and pacing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace bugdrop::gitlab {

class client {
 public:
  ~client();

  // Makes a client authenticated with token as a private token, its base address
  // derived from gitlab_url ("/" added, parsed as a URL, "api/v4/" added to the
  // path); fails with the URL parser's error.
  [[nodiscard]] static Result<std::unique_ptr<client>> create(std::string token,
                                                              std::string_view gitlab_url);

 private:
  struct state;
  explicit client(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

}  // namespace bugdrop::gitlab
