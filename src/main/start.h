// Start-up: options, configuration, destination clients, routes, then serving.
#pragma once

#include <memory>

#include "config/config.h"

namespace bugdrop::httpclient {
class httpClient;
}

namespace bugdrop::start {

// Runs the service: parses the command line, loads the configuration, builds the
// clients of the configured destinations and the routes, and serves. Returns only
// the option parser's exit status (0 after -h, 2 for a bad option); every other end
// is a fatal log line with exit status 1.
int run(int argc, char** argv);

// Yields the HTTP client for the generic webhooks (5-minute limit per request), or
// null when cfg has no generic_webhook_urls; prints the matching start-up notice.
std::unique_ptr<httpclient::httpClient> configureGenericWebhookClient(const config& cfg);

}  // namespace bugdrop::start
