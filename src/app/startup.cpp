#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "api/server.h"
#include "mail/background_fetch.h"
#include "commands/table.h"
#include "core/store_frame.h"
#include "common/log.h"
#include "shell/shell_app.h"
#include "shell/shell_context.h"
#include "shell/shell_thread.h"

namespace velmora {
namespace {

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  // No shutdown step: tasks, watchers and requests still running end with the process.
  std::_Exit(code);
}

[[noreturn]] void fatal(std::string_view text) {
  log::error(text);
  end_process(101);
}

bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") return true;
  return false;
}

}  // namespace

Result<void> setup(App& app) {
  // Background fetch: its scanner and watchers run on threads of their own; this returns at once.
  start_background_fetch(app);
  // Local HTTP API: binds the loopback port and serves on threads of its own; this returns at once,
  // and a failed bind leaves the application running without the API.
  api::start_api_server(app);
  // The page's first commands each open the current user's store. Opened once now, while the window
  // loads the page, its key (hundreds of milliseconds to derive) is in the key cache when they come.
  app.pool().spawn([&app] { (void)open_current_user_db(app); });
  return {};
}

void run(int argc, char** argv) {
  const bool automation = automation_requested(argc, argv);
  if (!automation) {
    // Outside the test-only automation mode nobody may attach an inspector to the view.
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }

  shell::Builder builder;     // the shell's builder with default settings
  builder.opener();           // opening URLs with the desktop's default application
  // The page gets no file-system access: it works only with what the user picks in a dialog.
  builder.dialogs();          // native message, ask, confirm, open and save dialogs
  builder.invoke_handler([](App& app, std::string_view name, nlohmann::json args, shell::Reply reply) {
    commands::dispatch(app, name, std::move(args), std::move(reply));
  });
  // The one piece of managed state (the current user, empty) lives in the App, kept to the end.
  static App* app = new App();
  builder.manage(*app);
  builder.setup(setup);

  std::optional<Result<shell::AppContext>> context;
  auto started = shell::run_on_own_thread(shell::kContextStackBytes, "app-context", [&context] {
    try {
      context = shell::build_application_context();
    } catch (const std::exception& e) {
      context = fail(e.what());
    } catch (...) {
      context = fail("unknown failure");
    }
  });
  if (!started) fatal("unable to create thread with 8MiB stack: " + started.error());
  if (!context || !*context)
    fatal("building the application context failed: " + (context ? context->error() : std::string("no result")));

  auto ran = builder.run(std::move(**context), shell::RunOptions{automation});
  if (!ran) fatal("running the application failed: " + ran.error());
  end_process(0);
}

}  // namespace velmora
