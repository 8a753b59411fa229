#include "lostOutput.h"

#include "stopSignal.h"

void LostOutput::check()
{
    if (said || out.good() || stopSignalReceived() != 0)
        return;
    said = true;
    errors << "lpr_monitor: standard output cannot be written any more (its reader went away); the tracker's "
              "lines are lost from here on, and the run goes on\n";
}
