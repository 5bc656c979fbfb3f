#pragma once

#include <QString>

// What the bench tells of the machine it runs on: processors, their model, memory, how busy it
// is with other work, and the versions of the libraries that do the work.
QString machineDescription();
// The load average over 1, 5 and 15 minutes ("5.62 7.76 7.95"); empty where unknown.
QString loadAverage();

// The process's peak resident memory in kilobytes, as Linux reports it in /proc/self/status;
// -1 where the system does not tell.
qint64 peakResidentKb();
// Starts the peak anew from what the process holds now, where Linux lets it.
void restartPeakResident();
