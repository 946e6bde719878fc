#include "main/start.h"

#include "platform/core/logger.h"

namespace bugdrop::start {

int run(int, char**) { log::fatal("not built yet"); }

}  // namespace bugdrop::start
