// Temporary files that a signal ending the process must not leave behind.
// Every signal whose default action ends the process (bar SIGKILL, which
// cannot be caught) removes the registered files and then takes its default
// action. SIGPIPE and SIGXFSZ are ignored instead: a reader that went away or
// a file-size limit shows as a failed write, reported with the file's name.
#pragma once
#include <signal.h>

namespace zaltruvmix::cli {

// Installs the handlers; called once at start-up.
void install_signal_cleanup();

// Holds every signal that can be held while it lives: one that arrives is
// delivered when it ends. It holds them for the calling thread, which must
// be the only one (the fits' threads have ended when outputs are put in
// place), or another thread would take the signal.
class HeldSignals {
public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t previous_;
};

// Registers a path (kept alive by the caller until released); -1 when every
// slot is taken, and the file is then merely not cleaned up after a signal.
int register_temporary(const char* path);
void release_temporary(int slot);

}  // namespace zaltruvmix::cli
