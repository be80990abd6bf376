// The report's parts on what did not happen and why: the Setup variable read against the size
// the driver offered, heap-buffer HOBs the driver left where they were, and the pool the run
// left allocated.
#pragma once
#include "ReportModel.h"

namespace boardsim::report {

// The driver's read of Setup: the size offered, the board's variable, the answer and what it
// meant (null when the driver never read it).
Json SetupReadJson(const Simulation &S);
// Each PCD write the mirroring made gets "from": the Setup offsets and how they were taken
// (and "mapping_value" when the value is not the one the mapping gives).
void AddPcdProvenance(const Simulation &S, Json &PcdWrites);
// The tokens the mirroring left unwritten, each with the reason.
Json PcdSkippedJson(const Simulation &S);
// The Setup offset of a record byte that comes from Setup; -1 for one that does not.
int RecordByteSource(uint64_t RecordOffset);
// Each heap-buffer HOB of the board that is not in the driver's list, with the cause.
Json SkippedHobsJson(const Simulation &S);
// The driver's pool blocks not freed at the end of the run: type, size, address, the call
// that allocated them and its caller.
Json StillAllocatedJson(const Simulation &S);

}  // namespace boardsim::report
