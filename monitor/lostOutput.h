// Standard output carries the tracker's lines, for whoever reads them. When
// that reader goes away the gate is still watched: the run goes on, and the
// loss is said once on standard error (writes to a closed pipe fail with
// EPIPE, since SIGPIPE is ignored).
#ifndef MONITOR_LOSTOUTPUT_H
#define MONITOR_LOSTOUTPUT_H

#include <ostream>

class LostOutput {
public:
    LostOutput(std::ostream& out, std::ostream& errors) : out(out), errors(errors) {}

    // After each frame's lines: says once that out failed. A failure caused
    // by a stop signal (a write interrupted at the end) is not a loss.
    void check();

private:
    std::ostream& out;
    std::ostream& errors;
    bool said = false;
};

#endif
