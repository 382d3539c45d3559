// The desktop application's entry, in libvelmont-deck-desktop.so: the
// executable loads this library only for the desktop, so headless runs never
// pay for GTK and WebKit.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/app_context.hpp"
#include "app/entry_args.hpp"
#include "app/lifecycle.hpp"
#include "app/single_instance.hpp"
#include "app/startup.hpp"
#include "commands/commands.hpp"
#include "commands/dispatch.hpp"
#include "platform/gtk/gtk_platform.hpp"
#include "windows/menu.hpp"

namespace {

using velmont_deck::AppContext;

struct Build {
    std::unique_ptr<velmont_deck::platform::Platform> platform;
    std::unique_ptr<AppContext> app;
};

// The context is built on a thread of its own with an 8 MiB stack, as the
// desktop start-up prescribes, while the main thread waits.
std::unique_ptr<AppContext> build_context(std::unique_ptr<velmont_deck::platform::Platform> platform) {
    Build build{std::move(platform), nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* b = static_cast<Build*>(p);
            try {
                b->app = std::make_unique<AppContext>(std::move(b->platform));
            } catch (...) {
                // Reported below: no context came out.
            }
            return nullptr;
        },
        &build);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::fflush(stderr);
        _exit(101);
    }
    pthread_join(thread, nullptr);
    if (!build.app) {
        std::fprintf(stderr, "the generated application context failed during creation\n");
        std::fflush(stderr);
        _exit(101);
    }
    return std::move(build.app);
}

// A second launch hands over to the running instance and ends here; a
// WebDriver session (--automation) always runs an instance of its own.
std::unique_ptr<velmont_deck::single_instance::Primary> claim_instance() {
    namespace single_instance = velmont_deck::single_instance;
    single_instance::Claim claim = single_instance::claim_for_user();
    switch (claim.outcome) {
        case single_instance::Claim::Outcome::Primary:
            return std::move(claim.primary);
        case single_instance::Claim::Outcome::HandedOver:
            std::fflush(nullptr);
            _exit(0);
        case single_instance::Claim::Outcome::NoAnswer:
            std::fprintf(stderr, "velmont-deck: %s\n", claim.message.c_str());
            std::fflush(nullptr);
            _exit(1);
        case single_instance::Claim::Outcome::Unavailable:
            std::fprintf(stderr, "velmont-deck: %s; a second launch will not find this one\n", claim.message.c_str());
            return nullptr;
    }
    return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int deck_desktop_main(int argc, char** argv) {
    velmont_deck::gtk::GtkPlatform::Options options;
    for (auto& arg : velmont_deck::headless::process_arguments(argc, argv)) {
        if (arg == "--automation") options.automation = true;
    }
    for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);

    std::unique_ptr<velmont_deck::single_instance::Primary> instance;
    if (!options.automation) instance = claim_instance();

    auto platform = std::make_unique<velmont_deck::gtk::GtkPlatform>(std::move(options));
    velmont_deck::gtk::GtkPlatform* gtk = platform.get();
    auto app = build_context(std::move(platform));
    if (instance) {
        AppContext* shell = app.get();
        instance->serve([shell] {
            (void)shell->platform().post_main(
                [shell] { velmont_deck::handle_run_event(*shell, velmont_deck::platform::RunEvent::Reopen); });
        });
    }
    velmont_deck::dispatch::Dispatcher dispatcher(*app, velmont_deck::commands::all());
    gtk->set_command_handler([&dispatcher](velmont_deck::platform::CommandCall call,
                                         velmont_deck::platform::CommandResponder respond) {
        dispatcher.dispatch(std::move(call), std::move(respond));
    });
    gtk->set_menu(velmont_deck::menu::build_menu());
    gtk->set_tray_menu(velmont_deck::menu::build_tray_menu());

    int status = velmont_deck::run(*app, [gtk](const velmont_deck::platform::WindowConfig& main_window,
                                              std::function<void()> ready) { return gtk->run(main_window, std::move(ready)); });
    // Handlers still running are dropped with the process, as the exit
    // handling (geometry, the last analytics event) has already run.
    std::fflush(nullptr);
    _exit(status);
}
