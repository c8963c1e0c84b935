// Program entry and start-up.
#pragma once

namespace palvex {

// Builds the shell, runs start-up and the event loop; returns the process's
// exit status when the application has quit.
int run(int argc, char** argv);

}  // namespace palvex
