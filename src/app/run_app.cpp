// The only program file that knows the GTK shell's entry; everything it configures is
// built by make_shell_config, which the unit tests run against the fake shell.
#include "app/run_app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app/build_config.hpp"
#include "context/app_context.hpp"
#include "desktop/command_line.hpp"
#include "desktop/shell_config.hpp"
#include "desktop/startup_values.hpp"
#include "downloads/download_table.hpp"
#include "platform/fs/open_files.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/http/curl_library.hpp"
#include "platform/runtime/runtime.hpp"

namespace mirvale {

namespace {

// Building the context parses the grants and decodes the embedded assets, which needs
// more stack than some threads get by default; give it 8 MiB on a thread of its own.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void die(const std::string& message) {
  std::string line = message + "\n";
  std::fputs(line.c_str(), stderr);
  std::exit(EXIT_FAILURE);
}

struct ContextJob {
  std::string origin;
  std::optional<std::expected<context::ApplicationContext, std::string>> result;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = context::build_application_context(context::built_in_assets(), job->origin);
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  }
  return nullptr;
}

context::ApplicationContext build_context_on_own_thread(std::string origin) {
  ContextJob job{std::move(origin), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int error = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (error == 0) error = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    die("unable to create thread with 8MiB stack: " +
        io_error_text(std::error_code(error, std::system_category())));
  }
  pthread_join(thread, nullptr);
  if (!job.result) die("the application context was not built");
  if (!*job.result) die(job.result->error());
  return std::move(**job.result);
}

// Help, version and unknown options are answered here, before the display or the session
// bus is touched, so that they work anywhere and never reach a running instance.
void answer_command_line(const std::vector<std::string>& args) {
  CommandLineAnswer answer = read_command_line(args);
  std::string program = program_name(args.empty() ? std::string_view() : std::string_view(args.front()));
  switch (answer.kind) {
    case CommandLineAnswer::Kind::Run:
      return;
    case CommandLineAnswer::Kind::Help:
      std::fputs(usage_text(program).c_str(), stdout);
      std::exit(EXIT_SUCCESS);
    case CommandLineAnswer::Kind::Version: {
      auto context = build_context_on_own_thread(std::string(built_in_origin()));
      std::string line = context.config.product_name + " " + context.config.version + "\n";
      std::fputs(line.c_str(), stdout);
      std::exit(EXIT_SUCCESS);
    }
    case CommandLineAnswer::Kind::Error: {
      std::string text = program + ": " + answer.error + "\n\n" + usage_text(program);
      std::fputs(text.c_str(), stderr);
      std::exit(2);
    }
  }
}

}  // namespace

void run_app(std::vector<std::string> args) {
  answer_command_line(args);
  // Before any thread or descriptor of the program's own: what descriptors remain once
  // the limit is reached are shared with GLib and WebKit, which abort without them.
  fs::raise_open_file_limit();
  // Still the only thread: the one moment the environment may be changed.
  http::skip_gnutls_setup_on_load();
  // The bus connection's round trips run beside the context's build; the shell asks on it
  // first whether this is a second launch.
  shell::gtk::connect_session_bus();
  SetupCaptures captures = startup_values(built_in_origin(), first_host_name(), second_host_name());
  auto context = std::make_shared<const context::ApplicationContext>(
      build_context_on_own_thread(std::string(built_in_origin())));
  // The shared HTTP client (loading libcurl and its libraries, the proxy look-up) and the
  // runtime's two dozen threads are built on threads of their own while the shell starts.
  // They start once the display is open: begun earlier, they compete with GTK's own start
  // for the address space and the dynamic loader, which made opening the display about
  // 15 ms slower; beside registration, which mostly waits for the session bus, they cost
  // it little. Setup, the first to hand either of them work (nothing before it can),
  // waits for them. The shell holds the only client factory, so a build still under way
  // is waited for when the shell goes, also when it fails to start.
  EarlyHttpClient client = early_http_client(captures.user_agent);
  ContextHooks hooks = context_hooks(context, captures.origin);
  shell::ShellConfig config =
      make_shell_config(std::move(captures), std::move(hooks), std::move(client.factory));

  // The asynchronous runtime lives as long as the event loop: command tasks and downloads
  // run on its workers.
  std::optional<runtime::Runtime> runtime;
  std::thread runtime_builder;
  bool runtime_started = false;
  auto start_runtime = [&runtime, &runtime_builder, &runtime_started] {
    if (runtime_started) return;
    runtime_started = true;
    runtime_builder = std::thread([&runtime] { runtime.emplace(); });
  };
  auto runtime_ready = [&runtime_builder] {
    if (runtime_builder.joinable()) runtime_builder.join();
  };
  config.on_display_open = [start_client = std::move(client.start), &start_runtime] {
    start_client();
    start_runtime();
  };
  config.setup = [setup = std::move(config.setup), &start_runtime,
                  &runtime_ready](shell::Shell& shell) {
    start_runtime();
    runtime_ready();
    return setup(shell);
  };
  // Command tasks and downloads reach the shell from the runtime's workers (the UI bridge,
  // the windows through it): when the loop has ended the runtime stops, dropping the tasks
  // still waiting, and its threads are joined while the shell still exists.
  config.on_run_event = [on_run_event = std::move(config.on_run_event), &runtime,
                         &runtime_ready](shell::Shell& shell, shell::RunEvent event) {
    if (on_run_event) on_run_event(shell, event);
    if (event != shell::RunEvent::Exit) return;
    runtime_ready();
    if (runtime) runtime->shutdown();
  };
  auto status = shell::gtk::run(std::move(config), std::move(args));
  runtime_ready();
  if (!status) {
    // The line goes to standard error first; a user who started the program from the
    // desktop sees it in a dialog too, and the program ends once it is closed.
    const std::string message = "không khởi động được Mirvale: " + status.error();
    std::fputs((message + "\n").c_str(), stderr);
    std::fflush(stderr);
    shell::gtk::show_fatal_error(context->config.product_name, message);
    std::exit(EXIT_FAILURE);
  }
  // A loop that never ran (a second instance that handed over) has no Exit event.
  if (runtime) runtime->shutdown();
  std::exit(*status);
}

}  // namespace mirvale
