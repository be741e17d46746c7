#pragma once
// The page's thread view of one stored mail.
#include <string>

#include "common/result.h"
#include "core/app.h"

namespace velmora {

// The thread of the mail (the assistant's thread search over the current user's store, sensitive mail
// included) as JSON.
Result<std::string> get_email_thread_from_db(App& app, const std::string& mail_id);

}  // namespace velmora
