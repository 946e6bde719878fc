/*
 * Sends one text message to Slack, the user's text first and then the application and listing link
 * on their own lines, and returns the client's status unchanged.
 */
#include "slack/slack_client.h"
#include "submit/forward.h"
#include "submit/submit_server.h"

namespace bugdrop::submit {

Status submitSlackNotification(const submitServer& s, std::string_view listing_url, const payload& p) {
  if (s.slack == nullptr) return {};
  std::string text = p.UserText;
  text += "\nApplication: ";
  text += p.AppName;
  text += "\nReport: ";
  text += listing_url;
  return s.slack->Notify(text);
}

}  // namespace bugdrop::submit
