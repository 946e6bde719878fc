#include "submit/forward.h"

namespace bugdrop::submit {

// Placeholder until this destination is built: behaves as "not configured".
Status sendEmail(const submitServer&, const std::string&, const payload&) { return {}; }

}  // namespace bugdrop::submit
