// Temporary files that a signal ending the process must not leave behind.
// Every signal whose default action ends the process (bar SIGKILL, which
// cannot be caught) removes the registered files and then takes its default
// action. SIGPIPE and SIGXFSZ are ignored instead: a reader that went away or
// a file-size limit shows as a failed write, reported with the file's name.
#pragma once

namespace zaltruvmix::cli {

// Installs the handlers; called once at start-up.
void install_signal_cleanup();

// Registers a path (kept alive by the caller until released); -1 when every
// slot is taken, and the file is then merely not cleaned up after a signal.
int register_temporary(const char* path);
void release_temporary(int slot);

}  // namespace zaltruvmix::cli
