/*
 * Joins the user's text, application name and listing link into one message for the Slack client,
 * whose status becomes the step's result.
 */
#include "forward/forward.h"
#include "platform/slack/slack_client.h"

namespace bugdrop::forward {

Status submitSlackNotification(const slackTarget& t, std::string_view listing_url,
                               const payload& p) {
  if (t.client == nullptr) return {};
  std::string text = p.UserText;
  text += "\nApplication: ";
  text += p.AppName;
  text += "\nReport: ";
  text += listing_url;
  return t.client->Notify(text);
}

}  // namespace bugdrop::forward
