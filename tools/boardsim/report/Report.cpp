// The report as one document: the image, the outcome, the steps, the service calls and then
// each part of the board's state in a fixed order (what --json prints).
#include "Report.h"

#include "Firmware/Guids.h"
#include "Names.h"
#include "Platform.h"
#include "ReportMarks.h"
#include "ReportModel.h"
#include "ReportResume.h"
#include "ReportWhy.h"
#include "Simulation.h"

namespace boardsim {

using namespace report;
using vp::Board;

// The form set here lasts until the function returns, so the builders under BuildReportModel hand
// back bare printed values and no marks need taking off. The result is built before Printed is
// destroyed, and its destructor then puts the earlier form back.
Json BuildReport(const Simulation &S) {
  BuildingForm Printed(Form::Printed);
  return BuildReportModel(S);
}

namespace {

// The code under test: its file, layout and entry differ between the image and the host build.
Json ImageJson(const Simulation &S) {
  // Members wrapped in BuildSpecific are dropped when two reports are compared, while the plain
  // ones (map, stack) are compared. A new member that changes with the build therefore needs the
  // wrapper too.
  Json Image;
  if (const HostBuild *H = S.Host()) {
    Image["host_build"] = BuildSpecific(true);
    Image["path"] = BuildSpecific(H->Path);
    Image["loaded_at"] = BuildSpecific(H->Base);
    Image["size"] = BuildSpecific(H->Size);
    Image["entry"] = BuildSpecific(H->Entry);
    Image["entry_routine"] = BuildSpecific(S.Describe(H->Entry));
  } else {
    Image["path"] = BuildSpecific(S.Image().Path);
    Image["loaded_at"] = BuildSpecific(S.Image().LoadedBase);
    Image["preferred_base"] = BuildSpecific(S.Image().PreferredBase);
    Image["size"] = BuildSpecific(S.Image().SizeOfImage);
    Image["subsystem"] = BuildSpecific(S.Image().Subsystem);
    Image["entry"] = BuildSpecific(S.Image().Entry());
    Image["entry_routine"] = BuildSpecific(S.Describe(S.Image().Entry()));
    Image["relocations"] = BuildSpecific(S.Image().RelocationsApplied);
  }
  // Only the presence of a map is recorded, not its path, so the value can be compared between
  // builds.
  Image["map"] = S.Map().has_value();
  if (const SymbolFile *Symbols = S.Symbols()) Image["symbols"] = BuildSpecific(Symbols->Path());
  Image["stack"] = {{"base", S.StackBase()}, {"top", S.StackTop()}};
  return Image;
}

Json OutcomeJson(const Simulation &S) {
  Json Outcome;
  const CodeRunner &M = S.Runner();
  Outcome["result"] = M.Stopped() ? StopKindName(M.LastStop().Kind) : "completed";
  if (M.Stopped()) Outcome["reason"] = StopReason(M.LastStop());
  // A host run stops with a result and a reason only; the address, routine, source and instruction
  // are given for the image alone.
  if (M.Stopped() && !S.Host()) {
    Outcome["address"] = BuildSpecific(M.LastStop().Address);
    Outcome["routine"] = BuildSpecific(S.Describe(M.LastStop().Address));
    // An unknown source line leaves the member out instead of storing "", because the renderer
    // decides by contains("source").
    if (std::string Line = S.SourceAt(M.LastStop().Address); !Line.empty()) Outcome["source"] = BuildSpecific(Line);
    Outcome["instruction"] = BuildSpecific(M.LastStop().Instruction);
    if (M.LastStop().HasDataAddress) Outcome["data_address"] = BuildSpecific(M.LastStop().DataAddress);
  }
  // A runner that does not count leaves the member out, which keeps "not counted" apart from a
  // count of 0.
  if (M.CountsInstructions()) Outcome["instructions"] = BuildSpecific(M.Instructions());
  return Outcome;
}

Json EntryJson(const Simulation &S) {
  // Both status members are written even when the entry did not return, so a reader has to look at
  // "returned" before it trusts them.
  return {{"returned", S.EntryReturned()},
          {"status", StatusName(S.EntryStatus())},
          {"status_value", S.EntryStatus()},
          {"image_unloaded", S.ImageUnloaded()}};
}

// The step each service call was made in ("" outside the steps).
std::vector<std::string> StepOfEachCall(const Simulation &S) {
  // One slot per recorded call, so an index into Board().Calls is also an index here.
  std::vector<std::string> StepOfCall(Board().Calls.size());
  // FirstCall and EndCall form a half-open range: 3 and 5 name calls 3 and 4. The second bound
  // keeps a range that runs past the log inside the vector, and if ranges overlap the later step
  // wins.
  for (const StepResult &Step : S.Steps())
    for (size_t i = Step.FirstCall; i < Step.EndCall && i < StepOfCall.size(); i++) StepOfCall[i] = Step.What;
  return StepOfCall;
}

Json StepsJson(const Simulation &S) {
  Json Steps = Json::array();
  for (const StepResult &Step : S.Steps()) {
    Json J;
    J["step"] = Step.What;
    J["ran"] = Step.Ran;
    // A note is free text that may quote code or stack addresses; these are replaced in the
    // compared value so that a moved image does not count as a difference.
    if (!Step.Note.empty()) J["note"] = TextNamingAddresses(S, Step.Note);
    Json Runs = Json::array();
    for (const GuestRun &G : Step.Runs) Runs.push_back(RunJson(S, G));
    J["runs"] = std::move(Runs);
    // Two numbers in braces become a JSON array [first, end), since the first is not a string; the
    // web page indexes it as [0] and [1].
    J["calls"] = {Step.FirstCall, Step.EndCall};
    // "written" appears only when slot 7 had a guest run. An empty array then means that it ran
    // with nothing recorded, and a missing member that it had no run.
    if (Step.What == "slot 7" && !Step.Runs.empty()) {
      Json W = Json::array();
      for (auto [Offset, Value] : Step.Written) W.push_back({{"offset", Offset}, {"value", Value}});
      J["written"] = std::move(W);
    }
    Steps.push_back(std::move(J));
  }
  return Steps;
}

Json ServicesJson(const Simulation &S) {
  const vp::Platform &P = Board();
  std::vector<std::string> StepOfCall = StepOfEachCall(S);
  Json Calls = Json::array();
  // The index i ties three things together: the call in the log, its step in StepOfCall and its
  // caller in the runner. Filtering or reordering the loop must keep the original index.
  for (size_t i = 0; i < P.Calls.size(); i++) {
    const vp::ServiceCall &C = P.Calls[i];
    Json J;
    J["step"] = StepOfCall[i];
    J["service"] = C.Name;
    Json Args = Json::array();
    // Arguments are raw 64-bit values, so Address judges them by range alone: one that falls in
    // the code or the stack is compared by region, another by its value.
    for (uint64_t A : C.Args) Args.push_back(Address(S, A));
    J["args"] = std::move(Args);
    J["status"] = StatusName(C.Status);
    // A negative rule means that no fault rule answered the call; rule 0 is a real rule.
    if (C.FaultRule >= 0) J["fault_rule"] = C.FaultRule;
    // A caller of 0 stands for none known, and then both caller members are left out.
    if (uint64_t Caller = S.Runner().CallerOf(i)) {
      J["caller"] = BuildSpecific(S.Describe(Caller));
      if (std::string Line = S.CallSourceAt(Caller); !Line.empty()) J["caller_source"] = BuildSpecific(Line);
    }
    if (Json Detail = CallDetail(S, C); !Detail.is_null()) J["detail"] = std::move(Detail);
    Calls.push_back(std::move(J));
  }
  return Calls;
}

Json ProtocolsJson(const Simulation &S) {
  Json Protocols = Json::array();
  for (const vp::InstalledProtocol &E : Board().DriverProtocols())
    Protocols.push_back({{"protocol", GuidName(E.Guid)},
                         {"guid", GuidText(E.Guid)},
                         {"interface", Address(S, reinterpret_cast<uint64_t>(E.Interface))},
                         {"handle", Address(S, reinterpret_cast<uint64_t>(E.Handle))}});
  return Protocols;
}

// The record the driver published, decoded; null when it published none.
Json PublishedRecordJson(const Simulation &S) {
  // Starts as JSON null, which is what remains when no protocol matches. If several match, the
  // last one in the list is reported.
  Json Record;
  for (const vp::InstalledProtocol &E : Board().DriverProtocols())
    if (GuidEquals(E.Guid, gPlatformConfigProtocolGuid))
      Record = RecordJson(S, reinterpret_cast<uint64_t>(E.Interface));
  return Record;
}

Json EventsJson(const Simulation &S) {
  Json Events = Json::array();
  for (const auto &E : Board().Events) {
    Json J;
    J["event"] = Address(S, reinterpret_cast<uint64_t>(E->Handle));
    J["type"] = E->Type;
    J["tpl"] = E->NotifyTpl;
    J["notify"] = RoutineName(S, reinterpret_cast<uint64_t>(E->Notify));
    // Only an event with a group gets the member. Closed events stay in the list and are told
    // apart by "closed".
    if (E->Group) J["group"] = GuidName(*E->Group);
    J["notifications"] = E->Notifications;
    J["closed"] = E->Closed;
    Events.push_back(std::move(J));
  }
  return Events;
}

Json PcdWritesJson(const Simulation &S) {
  Json Pcds = Json::array();
  // The log holds other operations as well; rfind with position 0 tests for a prefix, so an Op of
  // "Get32" is left out.
  for (const vp::PcdCall &C : Board().PcdLog)
    if (C.Op.rfind("Set", 0) == 0) Pcds.push_back({{"op", C.Op}, {"token", C.Token}, {"value", C.Value}});
  // Runs on the finished array, after the last write has been added.
  AddPcdProvenance(S, Pcds);
  return Pcds;
}

Json PostCodeWritesJson() {
  Json Ports = Json::array();
  // Port reads are skipped, as are writes to other ports; the order of the writes is kept.
  for (const vp::PortAccess &A : Board().Cpu.Ports)
    if (A.Write && (A.Port == 0x80 || A.Port == 0xE0))
      Ports.push_back({{"port", A.Port}, {"width", A.Width}, {"value", A.Value}});
  return Ports;
}

Json MsrWritesJson() {
  Json Msrs = Json::array();
  for (const vp::MsrWrite &W : Board().Cpu.MsrWrites) Msrs.push_back({{"msr", W.Index}, {"value", W.Value}});
  return Msrs;
}

Json RegistersJson() {
  const vp::ProcessorModel &Cpu = Board().Cpu;
  return {{"dr2", Cpu.Dr2}, {"dr3", Cpu.Dr3}, {"dr7", Cpu.Dr7}, {"cr4", Cpu.Cr4}};
}

}  // namespace

// The JSON type keeps insertion order, so the order of these assignments is the order of the
// printed document. The form in force on the calling thread decides whether values carry marks; by
// default they do. Much of the state comes from the global Board(), so the call has to come while
// it still holds this run.
Json BuildReportModel(const Simulation &S) {
  Json R;
  R["image"] = ImageJson(S);
  R["board"] = {{"name", S.Description().Name}, {"description", S.Description().Description}};
  R["outcome"] = OutcomeJson(S);
  R["entry"] = EntryJson(S);
  // The checker watches the emulated processor only; a finding still shows in the exit status.
  R["memory_check"] = BuildSpecific(MemoryCheckJson(S));
  R["steps"] = StepsJson(S);
  R["services"] = ServicesJson(S);
  R["fault_rules"] = FaultRulesJson(S);
  R["protocols"] = ProtocolsJson(S);
  R["record"] = PublishedRecordJson(S);
  R["setup_read"] = SetupReadJson(S);
  R["heap_buffer_lists"] = HeapListJson(S);
  R["skipped_hobs"] = SkippedHobsJson(S);
  R["s3_library"] = S3LibraryJson(S);
  R["boot_script"] = BootScriptJson();
  R["s3_resumes"] = S3ResumesJson();
  R["status_codes"] = StatusCodesJson();
  R["smm_messages"] = SmmMessagesJson();
  R["pci"] = PciJson();
  R["events"] = EventsJson(S);
  R["pcd_writes"] = PcdWritesJson(S);
  R["pcd_skipped"] = PcdSkippedJson(S);
  R["post_code_writes"] = PostCodeWritesJson();
  R["debug_output"] = DebugOutputJson(S);
  R["fatal_stops"] = FatalStopsJson(S);
  R["msr_writes"] = MsrWritesJson();
  R["registers"] = RegistersJson();
  R["still_allocated"] = StillAllocatedJson(S);
  return R;
}

}  // namespace boardsim
