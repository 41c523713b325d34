// Checks of a plan shared by the fuzz targets: its shards tile the object's code.
#pragma once

#include <vector>

#include "shard/elf.h"
#include "shard/plan.h"

// Ends the run with a finding unless the shards' own parts hold every code byte once, in file
// order, each shard's warm-up shown whole. Judges the list of shards alone, however it was made,
// so that it follows changes to the plan's interface.
void check_tiling(const Telf& elf, const std::vector<Tshard>& shards);
