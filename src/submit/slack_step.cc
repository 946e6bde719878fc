#include "submit/forward.h"

namespace bugdrop::submit {

// Placeholder until this destination is built: behaves as "not configured".
Status submitSlackNotification(const submitServer&, std::string_view, const payload&) { return {}; }

}  // namespace bugdrop::submit
