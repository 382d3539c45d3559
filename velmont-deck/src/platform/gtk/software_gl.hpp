#pragma once
// On a machine without a GPU, all the GL this process could get is Mesa's
// software renderer, and nothing here would draw with it: GTK loads it when
// it opens the display only to choose visuals, and WebKit's side of the views
// only to find that it has no GPU to share buffers with. Kept out, the
// process is spared the driver and LLVM (some 55 MiB resident) and the
// renderer's threads; the views are drawn as they are without a GPU anyway.

#include <filesystem>

namespace velmont_deck::gtk::software_gl {

// True when no GPU is there for GL to use: no DRM render node in `dev`/dri
// and no NVIDIA control device in `dev`.
bool only_software(const std::filesystem::path& dev = "/dev");

// Keeps GTK and EGL in this process from ever loading a GL driver; the
// processes it starts (WebKit's web processes among them) inherit nothing of
// it. A user's own choice of EGL drivers or of GTK's GL is left as it is.
// Call before any other thread starts and before GTK or EGL is first used.
void keep_out_of_process();

}  // namespace velmont_deck::gtk::software_gl
