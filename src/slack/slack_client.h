// The Slack incoming-webhook notifier.
#pragma once

#include <memory>
#include <string>

#include "platform/core/error.h"

namespace bugdrop::slack {

class slackClient {
 public:
  slackClient(std::string web_hook, std::string user_name, std::string icon_emoji);
  ~slackClient();

  // Posts text as one message; any answer status counts as delivered.
  [[nodiscard]] Status Notify(const std::string& text) const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Makes the notifier with the name "Notifier" and the face "robot_face".
std::unique_ptr<slackClient> newSlackClient(std::string web_hook);

}  // namespace bugdrop::slack
