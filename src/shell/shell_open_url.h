#pragma once
// Hands a URL to the desktop's default application for its scheme (browser, mail program, dialler).
#include <string>

#include "common/result.h"

namespace velmora::shell {

// `url` must have passed check_open_url. Fails with the desktop's reason when no application takes it.
Result<void> open_url_with_default_application(const std::string& url);

}  // namespace velmora::shell
