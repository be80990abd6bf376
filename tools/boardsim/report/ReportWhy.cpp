#include "ReportWhy.h"

#include "BoardFile.h"
#include "Firmware/Hob.h"
#include "HeapBufferHobs.h"
#include "HeapBufferList/HeapBufferListInterface.h"
#include "Names.h"
#include "Platform.h"
#include "ReportMarks.h"
#include "SetupMapping.h"
#include "Simulation.h"

namespace boardsim::report {

using vp::Board;

Json SetupReadJson(const Simulation &S) {
  const vp::Platform &P = Board();
  for (size_t i = 0; i < P.Calls.size(); i++) {
    const vp::ServiceCall &C = P.Calls[i];
    if (C.Id != vp::Service::GetVariable || C.Args.size() < 5) continue;
    Json Detail = CallDetail(S, C);
    if (!Detail.is_string() || Detail.get<std::string>().rfind("\"Setup\"", 0) != 0) continue;
    const std::optional<std::vector<uint8_t>> &Variable = S.Description().Setup;
    uint64_t Offered = C.Args[4];
    Json J;
    J["call"] = i;
    J["offered"] = Offered;
    J["variable_size"] = Variable ? Json(Variable->size()) : Json();
    J["status"] = StatusName(C.Status);
    J["read"] = !EFI_ERROR(C.Status);
    std::string Why;
    if (C.FaultRule >= 0) {
      J["fault_rule"] = C.FaultRule;
      Why = "fault rule " + std::to_string(C.FaultRule) + " answered";
    } else if (!Variable) {
      Why = "the board has no Setup variable";
    } else if (C.Status == EFI_BUFFER_TOO_SMALL) {
      Why = "the variable is " + std::to_string(Variable->size()) + " bytes, more than the " + std::to_string(Offered) +
            " the driver offers";
    } else if (!EFI_ERROR(C.Status) && Variable->size() < Offered) {
      Why = "the variable is " + std::to_string(Variable->size()) + " bytes, fewer than the " +
            std::to_string(Offered) + " the driver reads: the bytes from " + std::to_string(Variable->size()) +
            " on are not the board's";
    } else if (!EFI_ERROR(C.Status)) {
      Why = "the variable is the " + std::to_string(Offered) + " bytes the driver reads";
    } else {
      Why = "GetVariable answered " + StatusName(C.Status);
    }
    J["why"] = Why;
    return J;
  }
  return Json();
}

namespace {

// The Setup bytes the driver read, when it read them.
const std::vector<uint8_t> *SetupRead(const Simulation &S) {
  Json Read = SetupReadJson(S);
  if (Read.is_null() || !Read["read"].get<bool>() || !S.Description().Setup) return nullptr;
  return &*S.Description().Setup;
}

Json Offsets(const vp::PcdMapping &M) {
  Json Out = Json::array();
  for (uint16_t O : vp::SourceOffsets(M)) Out.push_back(O);
  return Out;
}

}  // namespace

void AddPcdProvenance(const Simulation &S, Json &PcdWrites) {
  const std::vector<uint8_t> *Setup = SetupRead(S);
  if (!Setup) return;
  std::vector<vp::ExpectedPcdWrite> Expected = vp::ExpectedPcdWrites(*Setup);
  std::erase_if(Expected, [](const vp::ExpectedPcdWrite &W) { return !W.Written; });
  size_t Next = 0;
  for (Json &W : PcdWrites) {
    if (Next == Expected.size()) break;
    const vp::ExpectedPcdWrite &E = Expected[Next];
    if (W["token"].get<uint64_t>() != E.Mapping->Token) continue;
    Next++;
    W["from"] = {{"setup", Offsets(*E.Mapping)}, {"how", vp::DescribeSource(*E.Mapping)}};
    if (W["value"].get<uint64_t>() != E.Value) W["mapping_value"] = E.Value;
  }
}

Json PcdSkippedJson(const Simulation &S) {
  Json Out = Json::array();
  Json Read = SetupReadJson(S);
  if (Read.is_null()) return Out;  // the entry never came to the Setup read
  const std::vector<uint8_t> *Setup = SetupRead(S);
  if (!Setup) {
    for (const vp::PcdMapping &M : vp::PcdMappings())
      Out.push_back(
          {{"token", M.Token}, {"why", "Setup was not read (SetupMissing 1): the mirroring writes no token"}});
    return Out;
  }
  for (const vp::ExpectedPcdWrite &W : vp::ExpectedPcdWrites(*Setup))
    if (!W.Written)
      Out.push_back(
          {{"token", W.Mapping->Token},
           {"from", {{"setup", Offsets(*W.Mapping)}, {"how", vp::DescribeSource(*W.Mapping)}}},
           {"why", "the 64-bit value at " + vp::DescribeSource(*W.Mapping) + " is 0xFF: the token keeps its value"}});
  return Out;
}

int RecordByteSource(uint64_t RecordOffset) {
  for (const vp::RecordMapping &M : vp::RecordMappings())
    if (M.RecordOffset == RecordOffset) return M.SetupOffset;
  return -1;
}

namespace {

// Why the driver leaves a heap-buffer HOB where it is; empty when it moves it.
std::string HobSkipCause(const HeapBufferSpec &Spec) {
  const vp::HeapBuffer &B = Spec.Buffer;
  size_t Natural = sizeof(EFI_HOB_GUID_TYPE) + vp::HeapBufferHobData(B).size();
  size_t Length = Spec.HobLength ? *Spec.HobLength : Natural;
  if (Length < sizeof(EFI_HOB_GUID_TYPE) + sizeof(HEAP_BUFFER_HEADER))
    return "the HOB (" + std::to_string(Length) + " bytes) is too short for a heap buffer's header";
  if (B.Signature != vp::kHeapBufferSignature) return "its signature is " + Hex(B.Signature) + ", not \"HEAP\"";
  if (B.Migrate != 1) return "it is not marked to move (migrate " + std::to_string(B.Migrate) + ")";
  uint64_t Size = B.HeaderSize ? *B.HeaderSize : B.Data.size();
  uint64_t Holds = Length - sizeof(EFI_HOB_GUID_TYPE) - sizeof(HEAP_BUFFER_HEADER);
  if (Size > Holds)
    return "its header's size (" + std::to_string(Size) + ") is more than the HOB holds (" + std::to_string(Holds) +
           ")";
  return "";
}

}  // namespace

Json SkippedHobsJson(const Simulation &S) {
  const BoardDescription &B = S.Description();
  // The nodes of the driver's own list, in order (another driver's list holds none of the HOBs).
  // Without a list of its own published, the report cannot tell which HOBs it moved.
  std::vector<uint64_t> Moved;
  bool Known = false;
  if (!B.HeapBufferListOfAnotherDriver)
    for (const Json &L : HeapListJson(S)) {
      if (L["installed_by"] != "driver" || !L.contains("nodes")) continue;
      for (const Json &N : L["nodes"]) Moved.push_back(N["handle"].get<uint64_t>());
      Known = true;
      break;
    }
  Json Out = Json::array();
  size_t Next = 0;
  for (size_t i = 0; i < B.HeapBuffers.size(); i++) {
    const HeapBufferSpec &H = B.HeapBuffers[i];
    std::string Cause;
    if (B.HeapBufferListOfAnotherDriver) {
      Cause = "another driver's list was adopted: the driver reads no HOB";
    } else {
      Cause = HobSkipCause(H);
      if (Cause.empty()) {
        if (!Known) continue;
        if (Next < Moved.size() && Moved[Next] == H.Buffer.Handle) {
          Next++;
          continue;
        }
        Cause = "no pool for its node";
      }
    }
    Out.push_back({{"hob", i}, {"handle", H.Buffer.Handle}, {"why", Cause}});
  }
  return Out;
}

Json StillAllocatedJson(const Simulation &S) {
  const vp::Platform &P = Board();
  Json Out = Json::array();
  for (const vp::PoolBlock &B : P.Pool) {
    if (!B.ByDriver || B.Freed) continue;
    Json J;
    J["address"] = Address(S, B.Address);
    J["type"] = PoolTypeName(B.Type);
    J["size"] = B.Size;
    for (size_t i = 0; i < P.Calls.size(); i++) {
      const vp::ServiceCall &C = P.Calls[i];
      if (C.Id != vp::Service::AllocatePool || C.Args.size() < 4 || C.Args[3] != B.Address) continue;
      J["call"] = i;
      if (uint64_t Caller = S.Runner().CallerOf(i)) {
        J["caller"] = BuildSpecific(S.Describe(Caller));
        if (std::string Line = S.CallSourceAt(Caller); !Line.empty()) J["caller_source"] = BuildSpecific(Line);
      }
    }
    Out.push_back(J);
  }
  return Out;
}

}  // namespace boardsim::report
