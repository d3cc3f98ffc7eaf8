#pragma once
// The audio road: one host block from parameter events to output samples and meters.
#include "plugin/clap_ext.h"

// Always CLAP_PROCESS_CONTINUE; a failure inside silences the block.
clap_process_status pl_process(const clap_plugin* plugin, const clap_process* process);
// Every channel of every output port silenced for the block's length.
void zeroOut(const clap_process* process);
