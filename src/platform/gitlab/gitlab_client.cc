#include "platform/gitlab/gitlab_client.h"

namespace bugdrop::gitlab {

struct client::state {};
client::client(std::unique_ptr<state> s) : state_(std::move(s)) {}
client::~client() = default;

Result<std::unique_ptr<client>> client::create(std::string, std::string_view) {
  return std::unique_ptr<client>(new client(std::make_unique<state>()));
}

}  // namespace bugdrop::gitlab
