#include "platform/github/github_client.h"

namespace bugdrop::github {

struct client::state {};
client::client(std::string, std::string) : state_(std::make_unique<state>()) {}
client::~client() = default;

}  // namespace bugdrop::github
