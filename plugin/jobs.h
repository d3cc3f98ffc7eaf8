#pragma once
// Background threads that settle the power amp into the shared cache, so that neither the
// audio thread nor the editor waits for a settling run.
#include "amp/power_amp/circuit.h"

struct Plugin;

// Raises stopJobs, joins both job threads, then clears curveBusy and stopJobs.
void haltJobs(Plugin* p);
// Starts the warm-up job for base rate fs and mismatch fraction m; false when no thread could
// be started (activation goes on without it).
bool startWarmJob(Plugin* p, double fs, double m);
// Settles one power amp for the editor's response curve and raises curveReady when done; a
// request made while a curve job runs is dropped.
void startCurveJob(Plugin* p, double rate, const vpa::Vals& vals);
