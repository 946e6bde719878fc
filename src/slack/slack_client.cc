/*
 * Completes the state type before the constructor and destructor are defined, because the
 * unique_ptr that owns it needs the full type to delete it.
 */
#include "slack/slack_client.h"

namespace bugdrop::slack {

// Placeholder until the notifier lands.
struct slackClient::state {};
slackClient::slackClient(std::string, std::string, std::string) : state_(std::make_unique<state>()) {}
slackClient::~slackClient() = default;
Status slackClient::Notify(const std::string&) const { return {}; }

std::unique_ptr<slackClient> newSlackClient(std::string web_hook) {
  return std::make_unique<slackClient>(std::move(web_hook), "Notifier", "robot_face");
}

}  // namespace bugdrop::slack
