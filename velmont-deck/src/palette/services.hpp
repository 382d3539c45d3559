#pragma once
// What the palette's requests, main-thread steps and hot keys use of the
// application. The application owns each object; they outlive every step
// still queued on the main thread.

#include "platform/platform.hpp"

namespace velmont_deck::telemetry {
class TelemetryState;
}

namespace velmont_deck::palette {

class PaletteShortcutState;
class PalettePresentationState;

struct Services {
    platform::Platform& platform;
    PalettePresentationState& presentation;
    PaletteShortcutState& shortcuts;
    telemetry::TelemetryState& telemetry;
};

}  // namespace velmont_deck::palette
