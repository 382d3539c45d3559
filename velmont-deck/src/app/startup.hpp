#pragma once
// Desktop start-up and the set-up step.
//
// The desktop entry builds the platform and the AppContext, then calls `run`
// with the platform's event loop. `run` gives the platform the shell's
// handlers and starts the loop, which creates the hidden main window and,
// once it runs, calls `setup_app` on the main thread. deck-ipc --setup calls
// `setup_app` itself on the headless platform.

#include <functional>

#include "app/app_context.hpp"
#include "platform/platform.hpp"

namespace velmont_deck {

// Runs the event loop with the main window to create first and the step to
// call once it runs; returns the exit status when the loop has ended.
using EventLoop = std::function<int(const platform::WindowConfig& main_window, std::function<void()> ready)>;

int run(AppContext& app, const EventLoop& loop);

// Once per desktop process, on the main thread, after the main window
// exists: loads and fixes up the settings (never writing a file that could
// not be read), makes the vdeck link, applies the colour scheme, starts the
// watcher when it is switched on, has the blocking pool start the usage
// collector and sync the tracer hooks when tracing is on (not on the
// defaults of a file that does not load), starts the collector's health
// checker and spool drainer, sets
// the analytics switch and sends "app_started", sets up
// the palette, registers its hot keys (the defaults when the user's fail)
// and restores the main window's geometry.
// Every failure is dropped; the step always succeeds.
void setup_app(AppContext& app);

// Points ~/.velmont-deck/bin/vdeck at the running executable and says on
// standard error what it did or what blocked it; never fails the start.
void ensure_cli_link();

}  // namespace velmont_deck
