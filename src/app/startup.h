#pragma once
// Start-up: configures the shell, builds the application context on a thread of its own and runs the
// window's main loop on the calling thread until the window "main" closes.
#include "core/app.h"
#include "common/result.h"

namespace velmora {

// The program's whole life. `argv` is looked at for one test-only switch, "--automation" (WebDriver may
// then drive the window; see tests/page/README.md); nothing else is read. Never returns: the process
// ends with 0 when the window closes, whatever is still running, and with 101 on a fatal start-up failure.
[[noreturn]] void run(int argc, char** argv);

// The setup hook: runs once on the main thread after the window exists and before the main loop.
Result<void> setup(App& app);

}  // namespace velmora
