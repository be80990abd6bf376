/*
 * Turns a finished simulation into a JSON report, and that report into plain text. BuildReport
 * gathers the report from the Simulation, the global board that Board() returns and the memory
 * that guest addresses point to; small helpers each build one section. RenderText works from the
 * JSON alone, so key names and value types are the contract between the two halves, and renaming
 * or dropping a key means changing both. Guest addresses are used directly as host pointers, so
 * the helpers establish that a range is readable before they load from it.
 */
#include "Report.h"

#include <cstring>
#include <sstream>

#include "Arena.h"
#include "Firmware/Guids.h"
#include "Names.h"
#include "DebugAgent.h"
#include "PciBus.h"
#include "PciRootBridgeIo.h"
#include "Platform.h"
#include "S3SaveState.h"
#include "S3SaveTable.h"
#include "Simulation.h"
#include "Smm.h"
#include "StatusCode.h"

namespace boardsim {
namespace {

using Json = nlohmann::ordered_json;
using vp::Board;

// One more than the offset of the last field that RecordJson decodes, the byte at 1510. RecordJson
// checks this many bytes once, up front, so a field added beyond that offset needs a larger size
// here.
constexpr size_t kRecordSize = 1511;
// 32-bit values that open and close a text frame on port 0x80. DebugOutputJson compares them with
// whole 4-byte writes and takes the text from the 1-byte writes in between.
constexpr uint32_t kFrameStart = 0x5F535452;
constexpr uint32_t kFrameEnd = 0x5F444E45;

// Memory that the report may read: the arena and the image.
bool Readable(const Simulation &S, uint64_t Address, uint64_t Length) {
  // The arena is asked about the whole range, the image about its first and last byte. Length must
  // be at least 1, because a length of 0 would make the second image test look at the byte before
  // Address. A range that starts in one region and ends in the other is refused.
  return vp::Arena::Get().Contains(Address, Length) ||
         (S.Image().Contains(Address) && S.Image().Contains(Address + Length - 1));
}

// Reads a T from a guest address. The copy through memcpy permits unaligned addresses, and T must
// be trivially copyable. There is no range check here: the address is dereferenced as it stands,
// so the caller has to establish first that sizeof(T) bytes can be read.
template <class T>
T Load(uint64_t Address) {
  T V;
  std::memcpy(&V, reinterpret_cast<const void *>(Address), sizeof V);
  return V;
}

// Takes a 64-bit type because CallDetail passes raw service arguments. A value outside the list
// gives an empty string, so a report key filled from here still exists but holds no text.
const char *PoolTypeName(uint64_t Type) {
  switch (Type) {
    case EfiBootServicesData:
      return "EfiBootServicesData";
    case EfiRuntimeServicesData:
      return "EfiRuntimeServicesData";
    case EfiACPIMemoryNVS:
      return "EfiACPIMemoryNVS";
    case EfiBootServicesCode:
      return "EfiBootServicesCode";
    case EfiRuntimeServicesCode:
      return "EfiRuntimeServicesCode";
    case EfiACPIReclaimMemory:
      return "EfiACPIReclaimMemory";
    case EfiLoaderData:
      return "EfiLoaderData";
    case EfiLoaderCode:
      return "EfiLoaderCode";
    case EfiReservedMemoryType:
      return "EfiReservedMemoryType";
    default:
      return "";
  }
}

// An unreadable address gives an empty string instead of an error. BuildReport leaves out the
// detail of a call when the whole text is empty.
std::string GuidAt(const Simulation &S, uint64_t Address) {
  if (!Readable(S, Address, 16)) return "";
  return GuidName(Load<EFI_GUID>(Address));
}

// Reads a zero-terminated UTF-16 string from guest memory as ASCII.
std::string Char16At(const Simulation &S, uint64_t Address) {
  std::string Out;
  // The limit of 64 characters bounds a string without a terminator. Each character is checked on
  // its own, so a string that ends right at the edge of readable memory is still read in full; at
  // the first unreadable character, the text gathered so far is returned.
  for (int i = 0; i < 64 && Readable(S, Address + 2 * i, 2); i++) {
    char16_t C = Load<char16_t>(Address + 2 * i);
    if (C == 0) return Out;
    // Code units from 0x80 upwards become a question mark, which keeps the output plain ASCII with
    // one character for each unit.
    Out += C < 0x80 ? (char)C : '?';
  }
  return Out;
}

// What a service call's arguments name, where the report can tell.
std::string CallDetail(const Simulation &S, const vp::ServiceCall &C) {
  // An argument that was not logged counts as 0, so the index is never out of range for a call
  // with a short argument list.
  auto Arg = [&](size_t i) { return i < C.Args.size() ? C.Args[i] : 0; };
  const std::string &N = C.Name;
  // The position of the GUID follows the UEFI signatures: these two services take the protocol
  // first, while the next two take a handle first and the protocol second.
  if (N == "LocateProtocol" || N == "RegisterProtocolNotify") return GuidAt(S, Arg(0));
  if (N == "InstallProtocolInterface" || N == "HandleProtocol") return GuidAt(S, Arg(1));
  if (N == "CreateEventEx") {
    // UEFI defines six parameters for CreateEventEx, with the notify function at index 2 and the
    // event group at index 4. The group is looked up only when all six were logged.
    std::string Group = C.Args.size() >= 6 ? GuidAt(S, Arg(4)) : "";
    return S.Describe(Arg(2)) + (Group.empty() ? "" : ", " + Group);
  }
  if (N == "CreateEvent") return S.Describe(Arg(2));
  // The UEFI service has three parameters: type, size and the pointer that receives the buffer. A
  // fourth logged value, when there is one, is printed as the address of the block.
  if (N == "AllocatePool")
    return PoolTypeName(Arg(0)) + std::string(", ") + std::to_string(Arg(1)) + " bytes" +
           (C.Args.size() > 3 ? ", at " + Hex(C.Args[3]) : "");
  if (N == "GetVariable") return "\"" + Char16At(S, Arg(0)) + "\" " + GuidAt(S, Arg(1));
  return "";
}

// Describes one guest routine's run. The stop keys exist only when the routine did not return.
// RenderText decides by comparing the result with the text "returned" and otherwise reads the
// reason, so the name StopKindName gives to StopKind::Returned has to stay exactly that.
Json RunJson(const Simulation &S, const GuestRun &R) {
  Json J;
  J["routine"] = R.Routine;
  J["address"] = R.Address;
  J["result"] = StopKindName(R.Outcome.Kind);
  J["rax"] = R.Outcome.Rax;
  if (R.Outcome.Kind != StopKind::Returned) {
    J["reason"] = R.Outcome.Reason;
    J["stop_address"] = R.Outcome.Address;
    J["stop_routine"] = S.Describe(R.Outcome.Address);
    J["instruction"] = R.Outcome.Instruction;
  }
  return J;
}

// Decodes the packed configuration record by byte offset. Value reads a field and marks its bytes
// as known; at the end, the bytes that are non-zero but unmarked are listed separately, so data
// that no field covers still shows up in the report.
Json RecordJson(const Simulation &S, uint64_t Record) {
  Json J;
  J["address"] = Record;
  // The pool keys are added only if the address belongs to a tracked pool block. The comma joins
  // both assignments into the one statement that the if governs.
  if (const vp::PoolBlock *B = Board().FindPoolBlock(reinterpret_cast<void *>(Record)))
    J["pool_type"] = PoolTypeName(B->Type), J["pool_size"] = B->Size;
  // With the whole record checked here, the reads below need no checks of their own. RenderText
  // tests for the error key before it touches any decoded field, so this early return may leave
  // the others out.
  if (!Readable(S, Record, kRecordSize)) {
    J["error"] = "the record lies outside the board's memory";
    return J;
  }
  const uint8_t *R = reinterpret_cast<const uint8_t *>(Record);
  // One flag for each record byte, set once some field has covered it.
  std::vector<bool> Known(kRecordSize, false);
  auto Mark = [&](size_t Offset, size_t Width) {
    for (size_t i = 0; i < Width; i++) Known[Offset + i] = true;
  };
  // V starts at zero and Width may be at most 8, so on a little-endian host a narrow field comes
  // out zero-extended. Offset plus Width must stay within kRecordSize, for the copy as well as for
  // the marks.
  auto Value = [&](size_t Offset, size_t Width) {
    uint64_t V = 0;
    std::memcpy(&V, R + Offset, Width);
    Mark(Offset, Width);
    return V;
  };
  J["byte_0"] = Value(0, 1);
  J["field_1"] = Value(1, 4);
  Json Slots = Json::array();
  // Eight unaligned 8-byte addresses follow the 5 bytes before them: slot 0 is at offset 5, slot 7
  // at 5 + 8 * 7 = 61, and the last one ends at byte 68.
  for (int i = 0; i < 8; i++) {
    uint64_t A = Value(5 + 8 * i, 8);
    Json Slot;
    Slot["slot"] = i;
    Slot["offset"] = 5 + 8 * i;
    Slot["address"] = A;
    Slot["routine"] = S.Describe(A);
    Slots.push_back(Slot);
  }
  J["entry_points"] = Slots;
  J["setup_missing"] = Value(1510, 1);
  Json Fields = Json::array();
  // Pairs of offset and width in bytes. The width also selects the name: {136, 1} is reported as
  // RecordByte136 and {313, 4} as Field313.
  const std::pair<size_t, size_t> ConfigBytes[] = {{136, 1}, {310, 1}, {313, 4}, {436, 1}, {523, 1},
                                                   {786, 1}, {790, 1}, {791, 1}, {792, 1}, {989, 1}};
  for (auto [Offset, Width] : ConfigBytes) {
    Json F;
    F["offset"] = Offset;
    F["name"] = Width == 1 ? "RecordByte" + std::to_string(Offset) : "Field" + std::to_string(Offset);
    F["value"] = Value(Offset, Width);
    Fields.push_back(F);
  }
  J["config"] = Fields;
  // This 8-byte pointer occupies bytes 137 to 144, directly after the single byte at 136.
  uint64_t Table = Value(137, 8);
  Json T;
  T["address"] = Table;
  // 112 bytes are 28 entries of 4 bytes, the count the loop below reads. If the pointer is zero or
  // unreadable, the entries key is absent and RenderText prints just the address.
  if (Table && Readable(S, Table, 112)) {
    if (const vp::PoolBlock *B = Board().FindPoolBlock(reinterpret_cast<void *>(Table)))
      T["pool_type"] = PoolTypeName(B->Type), T["pool_size"] = B->Size;
    Json Entries = Json::array();
    for (int i = 0; i < 28; i++) Entries.push_back(Load<uint32_t>(Table + 4 * i));
    T["entries"] = Entries;
  }
  J["data_table"] = T;
  Json Other = Json::array();
  // This has to run after the last call of Value. A field decoded later would still be unmarked
  // here and, if non-zero, be reported twice.
  for (size_t i = 0; i < kRecordSize; i++)
    if (!Known[i] && R[i] != 0) Other.push_back({{"offset", i}, {"value", R[i]}});
  J["other_nonzero_bytes"] = Other;
  return J;
}

// Walks each installed heap buffer list, whoever installed it. The interface is an 8-byte revision
// followed by the list head at offset 8; the head's two pointers bring it to the 24 bytes checked
// below.
Json HeapListJson(const Simulation &S) {
  Json Lists = Json::array();
  for (const vp::InstalledProtocol &P : Board().Protocols) {
    if (!GuidEquals(P.Guid, gHeapBufferListProtocolGuid)) continue;
    uint64_t Interface = reinterpret_cast<uint64_t>(P.Interface);
    Json L;
    L["interface"] = Interface;
    L["installed_by"] = P.ByDriver ? "driver" : "another driver";
    if (!Readable(S, Interface, 24)) {
      L["error"] = "the interface lies outside the board's memory";
      Lists.push_back(L);
      continue;
    }
    L["revision"] = Load<uint64_t>(Interface);
    Json Nodes = Json::array();
    uint64_t Head = Interface + 8;
    // The first pointer of a link leads to the next node, and the list is circular: the last node
    // points back to Head, and an empty list's head points to itself, so the loop does not run.
    uint64_t Node = Load<uint64_t>(Head);
    // The guard ends the walk after 256 nodes, since damaged links could form a ring that does not
    // pass through Head.
    for (int Guard = 0; Node != Head && Guard < 256; Guard++) {
      // Each link is checked before it is followed. On a bad one, the nodes collected so far stay
      // in the report next to the error. The 32 bytes are the node's header: 16 for the links,
      // then the fields read below, with the payload after them.
      if (!Readable(S, Node, 32)) {
        L["error"] = "a link leaves the board's memory at " + Hex(Node);
        break;
      }
      Json N;
      N["node"] = Node;
      N["signature"] = Load<uint32_t>(Node + 16);
      N["handle"] = Load<uint32_t>(Node + 20);
      N["size"] = Load<uint32_t>(Node + 24);
      N["pool_selector"] = Load<uint8_t>(Node + 28);
      N["migrate"] = Load<uint8_t>(Node + 29);
      if (const vp::PoolBlock *B = Board().FindPoolBlock(reinterpret_cast<void *>(Node)))
        N["pool_type"] = PoolTypeName(B->Type);
      uint32_t Size = Load<uint32_t>(Node + 24);
      // A node counts as the debug buffer only if its handle, size and payload signature all fit.
      // The order matters: the size and range tests come before the payload is loaded, and the
      // minimum of 0x201 also covers the fixed fields read below, which end at offset 0x20.
      if (Load<uint32_t>(Node + 20) == 0xA014 && Size >= 0x201 && Readable(S, Node + 32, Size) &&
          Load<uint32_t>(Node + 32) == 0xDB1099CC) {
        Json D;
        D["capacity"] = Load<uint16_t>(Node + 32 + 6);
        uint16_t Count = Load<uint16_t>(Node + 32 + 8);
        D["count"] = Count;
        D["enabled"] = Load<uint8_t>(Node + 32 + 0x0A);
        D["buffered"] = Load<uint8_t>(Node + 32 + 0x12);
        D["filter"] = Load<uint64_t>(Node + 32 + 0x18);
        std::string Text;
        // Count comes from guest memory, so the payload size limits it too. The text starts at
        // payload offset 0x201; with a Size of 0x210, at most 15 characters are read, whatever
        // Count says.
        for (uint16_t i = 0; i < Count && 0x201u + i < Size; i++) Text += (char)Load<uint8_t>(Node + 32 + 0x201 + i);
        D["pending_text"] = Text;
        N["debug_buffer"] = D;
      }
      Nodes.push_back(N);
      Node = Load<uint64_t>(Node);
    }
    L["nodes"] = Nodes;
    Lists.push_back(L);
  }
  return Lists;
}

Json FatalStopsJson(const Simulation &S) {
  Json Out = Json::array();
  for (const FatalStopRecord &F : S.Cpu().FatalStops()) {
    Json J;
    J["code"] = F.Code;
    // The upper 16 bits are the module and the lower 16 the check. Code 0x00030042 gives module 3
    // and check "0042"; the check is kept as text to preserve its leading zeros.
    J["module"] = F.Code >> 16;
    char Check[8];
    std::snprintf(Check, sizeof Check, "%04X", F.Code & 0xFFFF);
    J["check"] = Check;
    J["probe_answered"] = F.Returned;
    J["returned"] = F.Returned;
    J["scrolled"] = F.Scrolled;
    Out.push_back(J);
  }
  return Out;
}

// Rebuilds text frames by replaying the logged port writes in order, then adds what the UART and
// the debug agent captured. The replay depends on the log being in the order of execution.
Json DebugOutputJson(const Simulation &S) {
  Json J;
  std::vector<std::string> Frames;
  bool InFrame = false;
  std::string Frame;
  for (const vp::PortAccess &A : Board().Cpu.Ports) {
    if (!A.Write) continue;
    if (A.Port == 0x80) {
      // Widths are in bytes here. A start marker inside an open frame discards the text collected
      // so far, and a frame whose end marker does not arrive is not reported.
      if (A.Width == 4 && A.Value == kFrameStart) {
        InFrame = true;
        Frame.clear();
      } else if (A.Width == 4 && A.Value == kFrameEnd && InFrame) {
        Frames.push_back(Frame);
        InFrame = false;
      } else if (A.Width == 1 && InFrame) {
        Frame += (char)A.Value;
      }
    }
  }
  J["uart_0x3F8"] = S.Com1().Capture.Text();
  J["uart_status_reads"] = S.Com1().Capture.StatusReads;
  Json Transfers = Json::array();
  for (const vp::DebugTransfer &T : S.Agent().Transfers)
    Transfers.push_back(
        {{"address", T.Address}, {"length", T.Length}, {"tag", T.Tag}, {"readable", T.Readable}, {"text", T.Bytes}});
  J["debug_agent"] = Transfers;
  J["debug_agent_text"] = S.Agent().Text();
  J["debug_marker_writes"] = S.Agent().MarkerWrites;
  J["post_code_frames"] = Frames;
  return J;
}

// Lists every logged call, including those that failed or were not recorded; the status and
// recorded keys tell them apart.
Json BootScriptJson() {
  Json Out = Json::array();
  for (const vp::BootScriptEntry &E : vp::S3SaveState().Calls()) {
    Json J;
    J["opcode"] = E.OpCode;
    J["name"] = vp::OpCodeName(E.OpCode);
    // Converted to bits: a width of 4 bytes is reported as 32.
    J["width"] = 8 * vp::BootScriptWidthBytes(E.Width);
    J["address"] = E.Address;
    // Read-modify-write entries carry data and mask, the others count and value. RenderText
    // chooses its format by the presence of the mask key, so the two sets must not be mixed.
    if (E.OpCode == EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE || E.OpCode == EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE) {
      J["data"] = E.Data;
      J["mask"] = E.Mask;
    } else {
      J["count"] = E.Count;
      J["value"] = E.Value;
    }
    J["status"] = StatusName(E.Status);
    J["recorded"] = E.Recorded;
    Out.push_back(J);
  }
  return Out;
}

Json SmmMessagesJson() {
  Json Out = Json::array();
  for (const vp::SmmMessage &M : vp::SmmCommunication().Messages) {
    Json J;
    J["buffer"] = M.Buffer;
    J["comm_size"] = M.CommSize;
    J["status"] = StatusName(M.Status);
    const std::vector<uint8_t> &B = M.Bytes;
    // The communicate header takes 24 bytes: a 16-byte GUID and an 8-byte message length. A
    // shorter message keeps its raw sizes and status but gets no header keys.
    if (B.size() >= 24) {
      EFI_GUID G;
      std::memcpy(&G, B.data(), 16);
      uint64_t Length;
      std::memcpy(&Length, B.data() + 16, 8);
      J["header_guid"] = GuidName(G);
      J["message_length"] = Length;
    }
    // The payload fields end at 24 + 4 + 4 + 8 = 40 bytes. This limit lies above the header's, so
    // a message with a command key also has the header keys. The fields are copied out because the
    // byte vector promises no alignment for them.
    if (B.size() >= 40) {
      uint32_t Command, Reserved;
      uint64_t Private;
      std::memcpy(&Command, B.data() + 24, 4);
      std::memcpy(&Reserved, B.data() + 28, 4);
      std::memcpy(&Private, B.data() + 32, 8);
      J["command"] = Command;
      J["reserved"] = Reserved;
      J["private_data"] = Private;
    }
    Out.push_back(J);
  }
  return Out;
}

// Follows the shared data to the save table and on to its terminator. Each level adds its keys
// only if the one before could be read, so the deepest key present shows how far the chain held.
Json S3LibraryJson() {
  Json J;
  uint64_t Shared = vp::S3PrivateDataPcd();
  J["shared_data"] = Shared;
  if (Shared && vp::Arena::Get().Contains(Shared, vp::kS3PrivateDataSize)) {
    J["locked"] = Load<uint8_t>(Shared);
    J["closed"] = Load<uint8_t>(Shared + 1);
    uint64_t Table = Load<uint64_t>(Shared + vp::kS3PrivateDataTableOffset);
    J["table"] = Table;
    // A table address of zero is not looked up. A freed block can still be found here, which is
    // why its contents are read only after the Freed test.
    if (const vp::PoolBlock *B = Table ? Board().FindPoolBlock(reinterpret_cast<void *>(Table)) : nullptr) {
      J["table_freed"] = B->Freed;
      if (!B->Freed && B->Size >= vp::kS3SaveTableHeaderSize) {
        // The value at 0x28 is a byte offset from the start of the table, not an address. The
        // header size tested above must be at least 0x30 to cover these 8 bytes.
        uint64_t End = Load<uint64_t>(Table + 0x28);
        if (End + 2 <= B->Size) J["terminator"] = Load<uint16_t>(Table + End);
      }
    }
  }
  return J;
}

// The two lists differ in units: root bridge reads keep the width value of the call, while
// configuration window accesses are converted from bytes to bits.
Json PciJson() {
  Json J;
  Json Reads = Json::array();
  for (const vp::PciReadCall &R : vp::PciRootBridgeIo().Reads())
    Reads.push_back({{"address", R.Address},
                     {"width", R.Width},
                     {"count", R.Count},
                     {"value", R.Value},
                     {"status", StatusName(R.Status)}});
  J["root_bridge_reads"] = Reads;
  Json Ecam = Json::array();
  for (const vp::EcamAccess &A : vp::PciBus().Accesses())
    Ecam.push_back({{"address", A.Address},
                    {"bus", A.Bus},
                    {"device", A.Device},
                    {"function", A.Function},
                    {"register", A.Register},
                    {"width", 8 * A.Width},
                    {"write", A.Write},
                    {"value", A.Value}});
  J["ecam_accesses"] = Ecam;
  return J;
}

Json StatusCodesJson() {
  Json Out = Json::array();
  for (const vp::StatusCodeReport &R : vp::StatusCode().Reports()) {
    Json J;
    J["type"] = R.Type;
    J["value"] = R.Value;
    J["instance"] = R.Instance;
    // The caller id is optional. An empty string stands for a missing one, and RenderText then
    // leaves out the caller part.
    J["caller_id"] = R.CallerId ? GuidText(*R.CallerId) : "";
    J["data"] = R.HasData;
    J["status"] = StatusName(R.Status);
    Out.push_back(J);
  }
  return Out;
}

}  // namespace

// Reads two sources that must describe the same run: S and the global board. Call it while the
// board still holds that run's logs and memory, because the helpers go back to both.
Json BuildReport(const Simulation &S) {
  vp::Platform &P = Board();
  Json R;
  Json Image;
  Image["path"] = S.Image().Path;
  Image["loaded_at"] = S.Image().LoadedBase;
  Image["preferred_base"] = S.Image().PreferredBase;
  Image["size"] = S.Image().SizeOfImage;
  Image["subsystem"] = S.Image().Subsystem;
  Image["entry"] = S.Image().Entry();
  Image["entry_routine"] = S.Describe(S.Image().Entry());
  Image["relocations"] = S.Image().RelocationsApplied;
  Image["map"] = S.Map().has_value();
  R["image"] = Image;
  R["board"] = {{"name", S.Board().Name}, {"description", S.Board().Description}};

  Json Outcome;
  const Machine &M = S.Cpu();
  // LastStop is consulted only if the machine has stopped. The reason key then exists together
  // with the address, routine and instruction, and RenderText tests for the reason alone to print
  // all four.
  Outcome["result"] = M.Stopped() ? StopKindName(M.LastStop().Kind) : "completed";
  if (M.Stopped()) {
    Outcome["reason"] = M.LastStop().Reason;
    Outcome["address"] = M.LastStop().Address;
    Outcome["routine"] = S.Describe(M.LastStop().Address);
    Outcome["instruction"] = M.LastStop().Instruction;
    // OnInvalidMemory sets this for memory faults. It appears in the JSON but not in the text.
    if (M.LastStop().HasDataAddress) Outcome["data_address"] = M.LastStop().DataAddress;
  }
  Outcome["instructions"] = M.Instructions();
  R["outcome"] = Outcome;
  R["entry"] = {
      {"returned", S.EntryReturned()}, {"status", StatusName(S.EntryStatus())}, {"status_value", S.EntryStatus()}};

  Json Steps = Json::array();
  // Maps the index of each service call to the name of the step that made it. Calls that belong to
  // no step keep an empty name.
  std::vector<std::string> StepOfCall(P.Calls.size());
  for (const StepResult &Step : S.Steps()) {
    Json J;
    J["step"] = Step.What;
    J["ran"] = Step.Ran;
    if (!Step.Note.empty()) J["note"] = Step.Note;
    Json Runs = Json::array();
    for (const GuestRun &G : Step.Runs) Runs.push_back(RunJson(S, G));
    J["runs"] = Runs;
    // Two numbers in braces become a JSON array, the half-open range of call indexes.
    J["calls"] = {Step.FirstCall, Step.EndCall};
    // The comparison is with the step's exact name, so renaming that step would silently drop this
    // section. RenderText prints it only when the key exists.
    if (Step.What == "slot 7" && !Step.Runs.empty()) {
      Json W = Json::array();
      for (auto [Offset, Value] : Step.Written) W.push_back({{"offset", Offset}, {"value", Value}});
      J["written"] = W;
    }
    // EndCall is exclusive: with FirstCall 3 and EndCall 5, calls 3 and 4 get this name. If two
    // ranges overlapped, the later step would win. The size test keeps the index inside the call
    // log.
    for (size_t i = Step.FirstCall; i < Step.EndCall && i < StepOfCall.size(); i++) StepOfCall[i] = Step.What;
    Steps.push_back(J);
  }
  R["steps"] = Steps;

  Json Calls = Json::array();
  for (size_t i = 0; i < P.Calls.size(); i++) {
    const vp::ServiceCall &C = P.Calls[i];
    Json J;
    J["step"] = StepOfCall[i];
    J["service"] = C.Name;
    J["args"] = C.Args;
    J["status"] = StatusName(C.Status);
    // CallerOf takes the same index as the call log, so the two must stay in step. A result of 0
    // means that no caller is known, and the key is left out.
    if (uint64_t Caller = S.Cpu().CallerOf(i)) J["caller"] = S.Describe(Caller);
    std::string Detail = CallDetail(S, C);
    if (!Detail.empty()) J["detail"] = Detail;
    Calls.push_back(J);
  }
  R["services"] = Calls;

  Json Protocols = Json::array();
  for (const vp::InstalledProtocol &E : P.DriverProtocols())
    Protocols.push_back({{"protocol", GuidName(E.Guid)},
                         {"guid", GuidText(E.Guid)},
                         {"interface", reinterpret_cast<uint64_t>(E.Interface)},
                         {"handle", reinterpret_cast<uint64_t>(E.Handle)}});
  R["protocols"] = Protocols;

  // Null means that the driver published no configuration protocol, and RenderText tests for it.
  // If several instances match, the last one is reported.
  R["record"] = nullptr;
  for (const vp::InstalledProtocol &E : P.DriverProtocols())
    if (GuidEquals(E.Guid, gPlatformConfigProtocolGuid))
      R["record"] = RecordJson(S, reinterpret_cast<uint64_t>(E.Interface));

  R["heap_buffer_lists"] = HeapListJson(S);
  R["s3_library"] = S3LibraryJson();
  R["boot_script"] = BootScriptJson();
  R["status_codes"] = StatusCodesJson();
  R["smm_messages"] = SmmMessagesJson();
  R["pci"] = PciJson();

  Json Events = Json::array();
  for (const auto &E : P.Events) {
    Json J;
    J["event"] = reinterpret_cast<uint64_t>(E->Handle);
    J["type"] = E->Type;
    J["tpl"] = E->NotifyTpl;
    J["notify"] = S.Describe(reinterpret_cast<uint64_t>(E->Notify));
    if (E->Group) J["group"] = GuidName(*E->Group);
    J["notifications"] = E->Notifications;
    J["closed"] = E->Closed;
    Events.push_back(J);
  }
  R["events"] = Events;

  Json Pcds = Json::array();
  // The search is confined to position 0, which makes it a prefix test: operations whose name
  // starts with "Set" are kept, the rest of the log is skipped.
  for (const vp::PcdCall &C : P.PcdLog)
    if (C.Op.rfind("Set", 0) == 0) Pcds.push_back({{"op", C.Op}, {"token", C.Token}, {"value", C.Value}});
  R["pcd_writes"] = Pcds;

  Json Ports = Json::array();
  // Raw writes to the two post-code ports, in log order. The bytes and markers of the text frames
  // on port 0x80 appear here again, one by one.
  for (const vp::PortAccess &A : P.Cpu.Ports)
    if (A.Write && (A.Port == 0x80 || A.Port == 0xE0))
      Ports.push_back({{"port", A.Port}, {"width", A.Width}, {"value", A.Value}});
  R["post_code_writes"] = Ports;
  R["debug_output"] = DebugOutputJson(S);
  R["fatal_stops"] = FatalStopsJson(S);

  Json Msrs = Json::array();
  for (const vp::MsrWrite &W : P.Cpu.MsrWrites) Msrs.push_back({{"msr", W.Index}, {"value", W.Value}});
  R["msr_writes"] = Msrs;
  R["registers"] = {{"dr2", P.Cpu.Dr2}, {"dr3", P.Cpu.Dr3}, {"dr7", P.Cpu.Dr7}, {"cr4", P.Cpu.Cr4}};
  return R;
}

// ---- text ----------------------------------------------------------------------------------

namespace {

// The value must be a JSON number: get throws on a string or null, so optional values need a test
// before they come here.
std::string H(const Json &V) { return Hex(V.get<uint64_t>()); }

// Escapes control and non-ASCII bytes so that captured output stays on one line: byte 0x1B becomes
// \x1B. The loop variable is unsigned because a negative char would fail the range tests and print
// as a sign-extended number. Quotes and backslashes pass through unchanged.
std::string Printable(const std::string &Text) {
  std::string Out;
  for (unsigned char C : Text) {
    if (C == '\n')
      Out += "\\n";
    else if (C == '\r')
      Out += "\\r";
    else if (C >= 0x20 && C < 0x7F)
      Out += (char)C;
    else {
      char T[8];
      std::snprintf(T, sizeof T, "\\x%02X", C);
      Out += T;
    }
  }
  return Out;
}

}  // namespace

// Prints the sections in a fixed order from the JSON alone. R is const, so looking up a key does
// not create it: a key that BuildReport adds conditionally has to be tested with contains first.
std::string RenderText(const Json &R) {
  std::ostringstream O;
  const Json &I = R["image"];
  O << "Image " << I["path"].get<std::string>() << ": " << I["size"].get<uint64_t>() << " bytes in memory, loaded at "
    << H(I["loaded_at"]) << " (linked for " << H(I["preferred_base"]) << ", " << I["relocations"].get<uint64_t>()
    << " relocations), entry " << I["entry_routine"].get<std::string>() << "\n";
  O << "Board " << R["board"]["name"].get<std::string>();
  if (!R["board"]["description"].get<std::string>().empty()) O << ": " << R["board"]["description"].get<std::string>();
  O << "\n\n";

  const Json &Out = R["outcome"];
  O << "Outcome: " << Out["result"].get<std::string>();
  if (Out.contains("reason"))
    O << " - " << Out["reason"].get<std::string>() << " (at " << Out["routine"].get<std::string>() << ", "
      << H(Out["address"]) << ": " << Out["instruction"].get<std::string>() << ")";
  O << "; " << Out["instructions"].get<uint64_t>() << " instructions\n";
  O << "Entry: "
    << (R["entry"]["returned"].get<bool>() ? "returned " + R["entry"]["status"].get<std::string>() : "did not return")
    << "\n\nSteps:\n";
  for (const Json &S : R["steps"]) {
    O << "  " << S["step"].get<std::string>() << ":";
    if (S.contains("note")) O << " " << S["note"].get<std::string>();
    O << "\n";
    for (const Json &G : S["runs"]) {
      O << "    " << G["routine"].get<std::string>() << " -> " << G["result"].get<std::string>();
      if (G["result"] == "returned")
        O << ", RAX " << H(G["rax"]);
      else
        O << ": " << G["reason"].get<std::string>();
      O << "\n";
    }
    if (S.contains("written")) {
      O << "    destination bytes written:";
      for (const Json &W : S["written"]) O << " [" << W["offset"].get<uint64_t>() << "]=" << H(W["value"]);
      O << "\n";
    }
  }

  O << "\nServices called (" << R["services"].size() << "):\n";
  std::string Step;
  for (const Json &C : R["services"]) {
    if (C["step"].get<std::string>() != Step) {
      Step = C["step"].get<std::string>();
      O << "  [" << (Step.empty() ? "outside the steps" : Step) << "]\n";
    }
    O << "    " << C["service"].get<std::string>() << "(";
    bool First = true;
    for (const Json &A : C["args"]) {
      O << (First ? "" : ", ") << H(A);
      First = false;
    }
    O << ") = " << C["status"].get<std::string>();
    if (C.contains("detail")) O << "   " << C["detail"].get<std::string>();
    if (C.contains("caller")) O << "   <- " << C["caller"].get<std::string>();
    O << "\n";
  }

  O << "\nProtocols published by the driver:\n";
  if (R["protocols"].empty()) O << "  none\n";
  for (const Json &P : R["protocols"])
    O << "  " << P["protocol"].get<std::string>() << " {" << P["guid"].get<std::string>() << "} at "
      << H(P["interface"]) << "\n";

  O << "\nPlatform configuration record:";
  if (R["record"].is_null()) {
    O << " not published\n";
  } else {
    const Json &Rec = R["record"];
    O << " at " << H(Rec["address"]);
    if (Rec.contains("pool_type"))
      O << " (" << Rec["pool_type"].get<std::string>() << ", " << Rec["pool_size"].get<uint64_t>() << " bytes)";
    O << "\n";
    // A record with an error has no decoded fields, so this test must come before the lookups in
    // the other branch.
    if (Rec.contains("error")) {
      O << "  " << Rec["error"].get<std::string>() << "\n";
    } else {
      O << "  [0] " << H(Rec["byte_0"]) << "  [1..4] " << H(Rec["field_1"]) << "\n";
      for (const Json &Slot : Rec["entry_points"])
        O << "  slot " << Slot["slot"].get<int>() << " [" << Slot["offset"].get<int>() << "] " << H(Slot["address"])
          << "  " << Slot["routine"].get<std::string>() << "\n";
      // The offsets 1510 and 137 in the printed labels are typed out here and have to follow any
      // change of the offsets in RecordJson.
      O << "  SetupMissing [1510] " << Rec["setup_missing"].get<uint64_t>() << "\n";
      for (const Json &F : Rec["config"])
        O << "  " << F["name"].get<std::string>() << " [" << F["offset"].get<uint64_t>() << "] " << H(F["value"])
          << "\n";
      const Json &T = Rec["data_table"];
      O << "  PlatformDataTable [137] " << H(T["address"]);
      if (T.contains("pool_type")) O << " (" << T["pool_type"].get<std::string>() << ")";
      if (T.contains("entries")) {
        O << ":";
        int n = 0;
        // Starts a new line before every seventh value, so the 28 entries fill four rows.
        for (const Json &E : T["entries"]) O << (n++ % 7 == 0 ? "\n    " : " ") << H(E);
      }
      O << "\n  other non-zero bytes: " << (Rec["other_nonzero_bytes"].empty() ? "none" : "");
      for (const Json &B : Rec["other_nonzero_bytes"])
        O << " [" << B["offset"].get<uint64_t>() << "]=" << H(B["value"]);
      O << "\n";
    }
  }

  O << "\nHeap buffer lists:\n";
  if (R["heap_buffer_lists"].empty()) O << "  none published\n";
  for (const Json &L : R["heap_buffer_lists"]) {
    O << "  " << L["installed_by"].get<std::string>() << "'s list at " << H(L["interface"]) << ":";
    if (L["nodes"].empty()) O << " empty";
    O << "\n";
    for (const Json &N : L["nodes"]) {
      O << "    handle " << H(N["handle"]) << ", " << N["size"].get<uint64_t>() << " bytes";
      if (N.contains("pool_type")) O << ", " << N["pool_type"].get<std::string>();
      if (N.contains("debug_buffer")) {
        const Json &D = N["debug_buffer"];
        O << ", debug buffer (capacity " << D["capacity"].get<uint64_t>() << ", count " << D["count"].get<uint64_t>()
          << ", pending \"" << Printable(D["pending_text"].get<std::string>()) << "\")";
      }
      O << "\n";
    }
  }

  const Json &L3 = R["s3_library"];
  O << "\nS3 save-table library: shared data " << H(L3["shared_data"]);
  if (L3.contains("locked"))
    O << ", Locked " << L3["locked"].get<int>() << ", Closed " << L3["closed"].get<int>() << ", Table "
      << H(L3["table"]);
  if (L3.contains("table_freed")) O << (L3["table_freed"].get<bool>() ? " (freed)" : " (not freed)");
  if (L3.contains("terminator")) O << ", terminator " << H(L3["terminator"]);
  O << "\n";

  O << "\nBoot script (" << R["boot_script"].size() << " Write calls):\n";
  for (const Json &E : R["boot_script"]) {
    O << "  " << E["name"].get<std::string>() << " " << E["width"].get<int>() << "-bit " << H(E["address"]);
    if (E.contains("mask"))
      O << " data " << H(E["data"]) << " mask " << H(E["mask"]);
    else
      O << " value " << H(E["value"]) << " count " << E["count"].get<uint64_t>();
    // The outcome is printed only if it is out of the ordinary; a call that succeeded and was
    // recorded ends after its values.
    if (E["status"] != "EFI_SUCCESS" || !E["recorded"].get<bool>())
      O << " -> " << E["status"].get<std::string>() << (E["recorded"].get<bool>() ? "" : ", not recorded");
    O << "\n";
  }

  O << "\nStatus codes:";
  if (R["status_codes"].empty()) O << " none";
  O << "\n";
  for (const Json &C : R["status_codes"])
    O << "  type " << H(C["type"]) << " value " << H(C["value"]) << " instance " << C["instance"].get<uint64_t>()
      << (C["caller_id"].get<std::string>().empty() ? "" : " caller " + C["caller_id"].get<std::string>())
      << (C["data"].get<bool>() ? " with data" : "") << "\n";

  O << "\nSMM messages:";
  if (R["smm_messages"].empty()) O << " none";
  O << "\n";
  for (const Json &M : R["smm_messages"]) {
    O << "  Communicate(buffer " << H(M["buffer"]) << ", size " << M["comm_size"].get<uint64_t>() << ")";
    if (M.contains("header_guid"))
      O << ": " << M["header_guid"].get<std::string>() << ", MessageLength " << M["message_length"].get<uint64_t>();
    if (M.contains("command"))
      O << ", Command " << M["command"].get<uint64_t>() << ", reserved " << H(M["reserved"]) << ", PrivateData "
        << H(M["private_data"]);
    O << "\n";
  }

  // Root bridge reads are given here as a count; their details are in the JSON only. Configuration
  // window accesses are also listed one by one.
  O << "\nPCI: " << R["pci"]["root_bridge_reads"].size() << " root bridge reads, " << R["pci"]["ecam_accesses"].size()
    << " configuration window accesses\n";
  for (const Json &A : R["pci"]["ecam_accesses"])
    O << "  " << (A["write"].get<bool>() ? "write " : "read  ") << A["width"].get<int>() << "-bit "
      << A["bus"].get<int>() << ":" << A["device"].get<int>() << "." << A["function"].get<int>() << " reg "
      << H(A["register"]) << " = " << H(A["value"]) << "\n";

  O << "\nEvents:\n";
  if (R["events"].empty()) O << "  none\n";
  for (const Json &E : R["events"]) {
    O << "  " << E["notify"].get<std::string>() << " at TPL " << E["tpl"].get<uint64_t>();
    if (E.contains("group")) O << ", group " << E["group"].get<std::string>();
    O << ": notified " << E["notifications"].get<int>() << " times" << (E["closed"].get<bool>() ? ", closed" : ", open")
      << "\n";
  }

  O << "\nPCD writes (" << R["pcd_writes"].size() << "):\n";
  for (const Json &P : R["pcd_writes"])
    O << "  " << P["op"].get<std::string>() << "(" << P["token"].get<uint64_t>() << ", " << H(P["value"]) << ")\n";

  O << "\nPost-code port 0x80 and port 0xE0 writes:";
  if (R["post_code_writes"].empty()) O << " none";
  O << "\n";
  // Port widths are stored in bytes and turned into bits here, unlike the widths of the boot
  // script and PCI sections, which are already in bits.
  for (const Json &P : R["post_code_writes"])
    O << "  port " << H(P["port"]) << " " << 8 * P["width"].get<int>() << "-bit " << H(P["value"]) << "\n";

  O << "\nDebug output:\n";
  const Json &D = R["debug_output"];
  O << "  UART 0x3F8: \"" << Printable(D["uart_0x3F8"].get<std::string>()) << "\"\n";
  for (const Json &F : D["post_code_frames"]) O << "  post-code frame: \"" << Printable(F.get<std::string>()) << "\"\n";
  for (const Json &T : D["debug_agent"])
    O << "  debug agent: " << T["length"].get<uint64_t>() << " bytes at " << H(T["address"]) << ", tag " << H(T["tag"])
      << ": \"" << Printable(T["text"].get<std::string>()) << "\"\n";
  if (!D["debug_marker_writes"].empty()) {
    O << "  port 0xFFED:";
    for (const Json &M : D["debug_marker_writes"]) O << " " << H(M);
    O << "\n";
  }

  O << "\nFatal stops:";
  if (R["fatal_stops"].empty()) O << " none";
  O << "\n";
  for (const Json &F : R["fatal_stops"]) {
    O << "  code " << H(F["code"]) << ": module " << F["module"].get<uint64_t>() << ", check "
      << F["check"].get<std::string>() << ", "
      << (F["returned"].get<bool>() ? "the probe answered and the stop returned" : "the probe was silent");
    // The list holds the values seen on the display, and the label is left out if there were none.
    if (!F["scrolled"].empty()) {
      O << "; display:";
      for (const Json &V : F["scrolled"]) O << " " << H(V);
    }
    O << "\n";
  }

  O << "\nMSR writes:";
  if (R["msr_writes"].empty()) O << " none";
  O << "\n";
  for (const Json &W : R["msr_writes"]) O << "  " << H(W["msr"]) << " <- " << H(W["value"]) << "\n";
  const Json &G = R["registers"];
  O << "Registers at the end: DR2 " << H(G["dr2"]) << ", DR3 " << H(G["dr3"]) << ", DR7 " << H(G["dr7"]) << ", CR4 "
    << H(G["cr4"]) << "\n";
  return O.str();
}

}  // namespace boardsim
