#include "submit/forward.h"

namespace bugdrop::submit {

// Placeholder until this destination is built: behaves as "not configured".
Status submitGenericWebhook(const submitServer&, std::string_view, std::string_view, const payload&) { return {}; }

}  // namespace bugdrop::submit
