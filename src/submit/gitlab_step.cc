#include "submit/forward.h"

namespace bugdrop::submit {

// Placeholder until this destination is built: behaves as "not configured".
Status submitGitlabIssue(const submitServer&, std::string_view, submitResponse&, const payload&) { return {}; }

}  // namespace bugdrop::submit
