// Progress on the program's launcher icon, for docks and panels that listen for the
// com.canonical.Unity.LauncherEntry signal; where none listens, the signal goes nowhere.
#pragma once

namespace taskbar {

// Shows fraction (0...1, clamped) of the work done.
void progress(double fraction);
// Hides the progress.
void off();

}  // namespace taskbar
