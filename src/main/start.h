// Start-up: options, configuration, destination clients, routes, then serving.
#pragma once

namespace bugdrop::start {

// Runs the service; returns only through a fatal exit or the option parser's exit.
int run(int argc, char** argv);

}  // namespace bugdrop::start
