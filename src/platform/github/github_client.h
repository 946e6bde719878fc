// GitHub REST API client: create an issue.
#pragma once

#include <memory>
#include <string>

namespace bugdrop::github {

class client {
 public:
  // token: sent as "Authorization: Bearer TOKEN"; api_url: base of the REST API,
  // "https://api.github.com/" by default (a missing trailing "/" is added).
  client(std::string token, std::string api_url);
  ~client();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace bugdrop::github
