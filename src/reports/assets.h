// The style sheet and script of the report pages, compiled into the service so that
// nothing is loaded from elsewhere.
#pragma once

#include <string_view>

namespace bugdrop::reports {

extern const std::string_view kStyleSheet;
extern const std::string_view kScript;

}  // namespace bugdrop::reports
