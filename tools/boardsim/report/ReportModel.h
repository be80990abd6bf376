// The report's model: each part of the board's state after a run, read from the board's memory
// and from the platform models' logs, as a JSON value. BuildReport puts the parts in order.
#pragma once
#include <string>

#include "CodeRunner.h"
#include "Json.h"
#include "Platform.h"

namespace boardsim {

class Simulation;
struct GuestRun;

namespace report {

using Json = nlohmann::ordered_json;

const char *PoolTypeName(uint64_t Type);
// A PCI configuration address (bus, device, function, register) as "0:17.0 reg 0x2C".
std::string PciAddressName(uint64_t Address);
// What a service call's arguments name, where the report can tell (null where it cannot).
Json CallDetail(const Simulation &S, const vp::ServiceCall &C);
// Why a run stopped; a fault's words are the processor's own (the emulator's or the host's),
// so they are not compared.
Json StopReason(const RunOutcome &O);
Json RunJson(const Simulation &S, const GuestRun &R);
Json RecordJson(const Simulation &S, uint64_t Record);
Json HeapListJson(const Simulation &S);
Json FatalStopsJson(const Simulation &S);
Json DebugOutputJson(const Simulation &S);
Json BootScriptJson();
Json SmmMessagesJson();
// The board's fault rules as written, each with the calls that fitted it and those it answered.
Json FaultRulesJson(const Simulation &S);
Json S3LibraryJson(const Simulation &S);
Json PciJson();
Json StatusCodesJson();
// The memory checker's findings: kind, access, address and width, instruction and routine,
// region and offset.
Json MemoryCheckJson(const Simulation &S);

}  // namespace report
}  // namespace boardsim
