// Hands a result to the desktop: open it, show it in the file manager, a terminal in its
// folder, the help page.
#pragma once

#include <QString>

namespace shell {

// Opens a local file with the desktop's handler for it. False on failure.
bool open(const QString& localpath);
// Shows the file selected in the file manager (the FileManager1 D-Bus interface); where no file
// manager answers, opens the containing folder instead. False when both fail.
bool showinfolder(const QString& localpath);
// Starts x-terminal-emulator detached in folder, without arguments (Debian's alternative
// promises nothing more). False when it cannot start.
bool terminal(const QString& folder);
// Opens a help page (a local HTML file) in the desktop's browser. False when the page is not
// there or nothing opens it.
bool help(const QString& page);

}  // namespace shell
