// Stopping on SIGTERM or SIGINT without cutting work in flight.
#pragma once

#include <chrono>

#include "platform/http/server.h"

namespace bugdrop::start {

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts from
// then on, so that only the signal watcher of serveUntilStopped sees them. Call it
// before any thread is started.
void blockStopSignals();

// Serves s until SIGTERM or SIGINT. Then: stop accepting (new connections are
// refused), close idle keep-alive connections, let requests in flight and background
// work (webhook sends) finish for up to grace, cut off what is still running as if
// its clients had gone away (a submission's report directory is removed), log one
// line naming what was still in flight, and end the process with status 0. A second
// signal ends the process at once with status 1, after cutting off what runs and
// giving its handlers up to a second to remove what they started. A listener that fails ends
// start-up with its error.
[[noreturn]] void serveUntilStopped(http::server& s, const http::handler& h,
                                    const http::serverLimits& limits, std::chrono::seconds grace);

}  // namespace bugdrop::start
