#pragma once
// The desktop shell: one GTK window "main" with a WebKitGTK view on the embedded page, the bridge
// the page invokes commands on, application-wide events to the page, native dialogs and opening URLs.
// Configured step by step like the start-up asks for, then run on the calling (main) thread.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "shell/shell_context.h"

namespace velmora {
// The application handle (core/app.h): callers hand it over by reference, only the shell's own code uses it.
class App;
}  // namespace velmora

namespace velmora::shell {

// One reply of the bridge: the JSON text of the result, or the error text. May be called on any thread.
using Reply = std::function<void(Result<std::string>)>;
// The handler of the page's command invocations (names that are not shell calls).
// The arguments are handed over: a mail sent back by the page is not copied again.
using Dispatcher = std::function<void(App&, std::string_view name, nlohmann::json args, Reply reply)>;
// Runs once on the main thread after the window exists and before the main loop runs.
using SetupHook = std::function<Result<void>(App&)>;

struct RunOptions {
  // Test-only automation mode: WebDriver may drive the view; test hooks become callable.
  bool automation = false;
};

class Builder {
 public:
  Builder& opener();                  // opening URLs with the desktop's default application
  Builder& dialogs();                 // native message, ask, confirm, open and save dialogs
  Builder& invoke_handler(Dispatcher dispatcher);
  Builder& manage(App& app);          // the application handle commands and services receive
  Builder& setup(SetupHook hook);

  // Builds the window from `context`, runs the setup hook and then the main loop. Returns once the
  // window "main" has closed; fails when the display, the window or the web view cannot be made.
  Result<void> run(AppContext context, RunOptions options);

 private:
  bool opener_ = false;
  bool dialogs_ = false;
  Dispatcher dispatcher_;
  App* app_ = nullptr;
  SetupHook setup_;
};

// The test hooks of the automation mode, answered by the shell itself and refused outside that mode.
inline constexpr std::string_view kTestEmitCall = "plugin:test|emit";                // {event, payload}
inline constexpr std::string_view kTestRespondDialogCall = "plugin:test|respond_dialog";  // {accept}
inline constexpr std::string_view kTestDialogLabelsCall = "plugin:test|dialog_labels";  // the newest dialog's labels
inline constexpr std::string_view kTestReplyCall = "plugin:test|reply";  // {result} or {error}: the text in Base64

}  // namespace velmora::shell
