/*
 * Gathers what a run left behind into JSON values, one function for each part of the report. Some
 * parts are read from guest memory through Readable and Load or after an explicit range check,
 * such as the configuration record, the heap buffer lists and the S3 library's shared block;
 * others are copied from the logs of the platform models. The ReportMarks helpers wrap values such
 * as code addresses and routine names as they are built, so one model can be both printed and
 * compared. The functions keep no state between calls and read the simulation and the global
 * board. The text renderer looks the results up by key, so a key's name and the condition under
 * which it is present belong to the contract.
 */
#include "ReportModel.h"

#include <algorithm>
#include <cstring>

#include "Arena.h"
#include "Firmware/Guids.h"
#include "Names.h"
#include "DebugAgent.h"
#include "DebugOutput/DebugOutputInterface.h"
#include "HeapBufferList/HeapBufferListInterface.h"
#include "HeapBufferLists.h"
#include "PlatformConfig/PlatformConfigInterface.h"
#include "ReportMarks.h"
#include "ReportWhy.h"
#include "PciBus.h"
#include "PciRootBridgeIo.h"
#include "Platform.h"
#include "S3SaveState.h"
#include "S3SaveTable.h"
#include "Simulation.h"
#include "Smm.h"
#include "StatusCode.h"

namespace boardsim::report {
namespace {

using vp::Board;

constexpr size_t kRecordSize = PLATFORM_CONFIG_RECORD_SIZE;
// The two 4-byte values that open and close a text frame on port 0x80; DebugOutputJson collects
// the single bytes written between them.
constexpr uint32_t kFrameStart = POST_CODE_START_MARKER;
constexpr uint32_t kFrameEnd = POST_CODE_END_MARKER;

// The report reads guest memory only here: the board's memory (the arena and the image),
// every read checked; outside it a read gives zeros (callers check the range first to say so).
bool Readable(const Simulation &S, uint64_t Address, uint64_t Length) { return S.GuestReadable(Address, Length); }

// Copies the bytes instead of dereferencing the address, so a misaligned guest address does no
// harm. An unreadable range gives a zeroed T, which looks the same as a stored zero, so call
// Readable first where the difference matters.
template <class T>
T Load(const Simulation &S, uint64_t Address) {
  T V{};
  if (Readable(S, Address, sizeof V)) std::memcpy(&V, reinterpret_cast<const void *>(Address), sizeof V);
  return V;
}

// An unreadable GUID gives an empty string, which CallDetail turns into null or leaves out of its
// text.
std::string GuidAt(const Simulation &S, uint64_t Address) {
  if (!Readable(S, Address, 16)) return "";
  return GuidName(Load<EFI_GUID>(S, Address));
}

// Reads a guest string of 16-bit characters up to its terminator. Each character is range-checked
// by itself, so a string that runs to the edge of memory gives the part before the edge. At most
// 64 characters are read, which bounds a string without a terminator, and anything from 0x80 up
// becomes a question mark.
std::string Char16At(const Simulation &S, uint64_t Address) {
  std::string Out;
  for (int i = 0; i < 64 && Readable(S, Address + 2 * i, 2); i++) {
    char16_t C = Load<char16_t>(S, Address + 2 * i);
    if (C == 0) return Out;
    Out += C < 0x80 ? (char)C : '?';
  }
  return Out;
}

}  // namespace

// A type without a case gives an empty name, never null, so callers can put the result straight
// into a string or a JSON value.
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

// Bus, device and function are printed in decimal and the register in hex, the same form that
// PciText uses for its accesses.
std::string PciAddressName(uint64_t Address) {
  vp::PciConfigAddress A = vp::DecodePciAddress(Address);
  return std::to_string(A.Bus) + ":" + std::to_string(A.Device) + "." + std::to_string(A.Function) + " reg " +
         Hex(A.Register);
}

// An opcode missing from the table counts as not PCI, so its address is shown undecoded.
bool PciOpCode(uint64_t OpCode) {
  const vp::BootScriptOpCode *Row = vp::FindBootScriptOpCode(OpCode);
  return Row != nullptr && Row->Space == vp::BootScriptSpace::PciConfig;
}

// Picks the argument that names something for each known service and turns it into text. A null
// result means that there is nothing to name, either because the service has no case or because
// the GUID could not be read.
Json CallDetail(const Simulation &S, const vp::ServiceCall &C) {
  // A call logged with fewer arguments than a case reads gets 0 for the missing ones, so the
  // vector is not read past its end.
  auto Arg = [&](size_t i) { return i < C.Args.size() ? C.Args[i] : 0; };
  // A default-constructed Json is null, which keeps "nothing known" apart from an empty text.
  auto Text = [](const std::string &T) { return T.empty() ? Json() : Json(T); };
  using vp::Service;
  switch (C.Id) {
    case Service::LocateProtocol:
    case Service::RegisterProtocolNotify:
      return Text(GuidAt(S, Arg(0)));
    case Service::InstallProtocolInterface:
    case Service::HandleProtocol:
      return Text(GuidAt(S, Arg(1)));
    case Service::CreateEventEx:
    case Service::CreateEvent: {
      // The event group is the fifth argument of CreateEventEx, which takes six; CreateEvent
      // shares this case but has no group. Then is empty when there is no group, so it can be
      // appended either way.
      std::string Group = C.Id == Service::CreateEventEx && C.Args.size() >= 6 ? GuidAt(S, Arg(4)) : "";
      std::string Then = Group.empty() ? "" : ", " + Group;
      std::string Notify = S.Describe(Arg(2)), Compared = ComparedName(S, Arg(2), Notify);
      // A mark is needed only when the two forms differ. With a notify routine described as
      // "image+0x1189" and a group G, the printed text is "image+0x1189, G" and the compared one
      // "<code>, G"; a properly named routine is stored as plain text.
      return Compared == Notify ? Json(Notify + Then) : Marked(Notify + Then, Compared + Then);
    }
    case Service::AllocatePool:
      // The address is added only when the log holds a fourth argument, so its presence must be
      // tested rather than read through Arg, which would give 0.
      return PoolTypeName(Arg(0)) + std::string(", ") + std::to_string(Arg(1)) + " bytes" +
             (C.Args.size() > 3 ? ", at " + Hex(C.Args[3]) : "");
    case Service::GetVariable:
      return "\"" + Char16At(S, Arg(0)) + "\" " + GuidAt(S, Arg(1));
    case Service::PciRead:
      return PciAddressName(Arg(1));
    case Service::S3SaveStateWrite:
      // The third argument is a PCI address only for opcodes that work on configuration space. For
      // the others it would decode into a meaningless bus and device, so null is given.
      return PciOpCode(Arg(0)) ? Json(PciAddressName(Arg(2))) : Json();
    default:
      return Json();
  }
}

Json StopReason(const RunOutcome &O) { return O.Kind == StopKind::Fault ? BuildSpecific(O.Reason) : Json(O.Reason); }

// Describes one guest routine that was run. StepsText reads "reason" for each result other than
// "returned", so the condition that adds it has to stay in step with that test.
Json RunJson(const Simulation &S, const GuestRun &R) {
  Json J;
  J["routine"] = RoutineName(S, R.Address, R.Routine);
  J["address"] = Address(S, R.Address);
  J["result"] = StopKindName(R.Outcome.Kind);
  if (R.HasResult) J["rax"] = R.Outcome.Rax;
  if (R.Outcome.Kind != StopKind::Returned) {
    J["reason"] = StopReason(R.Outcome);
    // Where it stopped is known on the emulated processor only.
    if (!S.Host()) {
      J["stop_address"] = BuildSpecific(R.Outcome.Address);
      J["stop_routine"] = BuildSpecific(S.Describe(R.Outcome.Address));
      // The source line is added only when it is known; readers test for the key instead of for an
      // empty string.
      if (std::string Line = S.SourceAt(R.Outcome.Address); !Line.empty()) J["stop_source"] = BuildSpecific(Line);
      J["instruction"] = BuildSpecific(R.Outcome.Instruction);
    }
  }
  return J;
}

// Decodes the published record from one local copy of its bytes. Value notes in Known which bytes
// a named field has used, and the last loop lists the non-zero bytes that no field claimed, so
// unexpected data still shows up in the report.
Json RecordJson(const Simulation &S, uint64_t Record) {
  Json J;
  J["address"] = Address(S, Record);
  // The pool lookup comes before the range check, so a record that cannot be read still gets its
  // pool facts if it has a block. The comma joins both assignments under the one condition.
  if (const vp::PoolBlock *B = Board().FindPoolBlock(reinterpret_cast<void *>(Record)))
    J["pool_type"] = PoolTypeName(B->Type), J["pool_size"] = B->Size;
  if (!Readable(S, Record, kRecordSize)) {
    J["error"] = "the record lies outside the board's memory";
    return J;
  }
  std::vector<uint8_t> R(kRecordSize);
  std::memcpy(R.data(), reinterpret_cast<const void *>(Record), kRecordSize);
  std::vector<bool> Known(kRecordSize, false);
  auto Mark = [&](size_t Offset, size_t Width) {
    for (size_t i = 0; i < Width; i++) Known[Offset + i] = true;
  };
  // Copies the field into the low bytes of a zeroed 64-bit value: on this little-endian processor
  // the bytes 78 56 34 12 with Width 4 give 0x12345678. Width must not exceed 8 and the field must
  // end inside the record, since neither is checked here. A new field should be read through
  // Value, or its bytes are reported a second time as unclaimed.
  auto Value = [&](size_t Offset, size_t Width) {
    uint64_t V = 0;
    std::memcpy(&V, R.data() + Offset, Width);
    Mark(Offset, Width);
    return V;
  };
  J["byte_0"] = Value(0, 1);
  J["field_1"] = Value(1, 4);
  Json Slots = Json::array();
  constexpr size_t kEntryPoints = OFFSET_OF(PLATFORM_CONFIG_RECORD, EntryPoint);
  for (int i = 0; i < PLATFORM_CONFIG_ENTRY_POINT_COUNT; i++) {
    // The entry points are 8-byte pointers lying one after another, so slot 2 is 16 bytes after
    // slot 0.
    uint64_t A = Value(kEntryPoints + 8 * i, 8);
    Json Slot;
    Slot["slot"] = i;
    Slot["offset"] = kEntryPoints + 8 * i;
    Slot["address"] = Address(S, A);
    Slot["routine"] = RoutineName(S, A);
    Slots.push_back(Slot);
  }
  J["entry_points"] = Slots;
  J["setup_missing"] = Value(OFFSET_OF(PLATFORM_CONFIG_RECORD, SetupMissing), 1);
  Json Fields = Json::array();
  // Offset and width in bytes of each configuration field to report. The width also chooses the
  // name: {310, 1} becomes "RecordByte310" and {313, 4} becomes "Field313".
  const std::pair<size_t, size_t> ConfigBytes[] = {{136, 1}, {310, 1}, {313, 4}, {436, 1}, {523, 1},
                                                   {786, 1}, {790, 1}, {791, 1}, {792, 1}, {989, 1}};
  for (auto [Offset, Width] : ConfigBytes) {
    Json F;
    F["offset"] = Offset;
    F["name"] = Width == 1 ? "RecordByte" + std::to_string(Offset) : "Field" + std::to_string(Offset);
    F["value"] = Value(Offset, Width);
    // A byte is traced to Setup only if Setup was found, as otherwise it cannot have come from
    // there; a negative source means that none is known. "setup_missing" must already be in J at
    // this point: a lookup of an absent key would insert null, which does not equal 0, and each
    // "from" would silently vanish.
    if (int From = RecordByteSource(Offset); From >= 0 && J["setup_missing"] == 0)
      F["from"] = {{"setup", Json::array({From})}};
    Fields.push_back(F);
  }
  J["config"] = Fields;
  uint64_t Table =
      Value(OFFSET_OF(PLATFORM_CONFIG_RECORD, ConfigData) + OFFSET_OF(PLATFORM_CONFIG_DATA, PlatformDataTable), 8);
  Json T;
  T["address"] = Address(S, Table);
  // A null or unreadable table leaves just its address in the model, and RecordText tests for
  // "entries" before it prints any.
  if (Table && Readable(S, Table, PLATFORM_DATA_TABLE_SIZE)) {
    if (const vp::PoolBlock *B = Board().FindPoolBlock(reinterpret_cast<void *>(Table)))
      T["pool_type"] = PoolTypeName(B->Type), T["pool_size"] = B->Size;
    Json Entries = Json::array();
    for (size_t i = 0; i < PLATFORM_DATA_TABLE_SIZE / 4; i++) Entries.push_back(Load<uint32_t>(S, Table + 4 * i));
    T["entries"] = Entries;
  }
  J["data_table"] = T;
  Json Other = Json::array();
  // Runs after all the Value calls, because a field read later would still count as unclaimed
  // here.
  for (size_t i = 0; i < kRecordSize; i++)
    if (!Known[i] && R[i] != 0) Other.push_back({{"offset", i}, {"value", R[i]}});
  J["other_nonzero_bytes"] = Other;
  return J;
}

// Lists each heap buffer list with its nodes. An unreadable interface gives an error and no
// "nodes" key, while a link that leaves memory gives an error beside the nodes that were
// collected.
Json HeapListJson(const Simulation &S) {
  Json Lists = Json::array();
  vp::HeapBufferListWalk Walk;
  // The walker gets the same range check as the rest of the report, so it follows guest links
  // under the same limits.
  Walk.Readable = [&S](uint64_t Address, uint64_t Length) { return Readable(S, Address, Length); };
  for (const vp::HeapBufferListView &List : vp::WalkHeapBufferLists(Board(), Walk)) {
    Json L;
    L["interface"] = Address(S, List.Interface);
    L["installed_by"] = List.ByDriver ? "driver" : "another driver";
    if (!List.InterfaceReadable) {
      L["error"] = "the interface lies outside the board's memory";
      Lists.push_back(L);
      continue;
    }
    L["revision"] = List.Revision;
    if (List.LinkOutside)
      L["error"] = TextNamingAddresses(S, "a link leaves the board's memory at " + Hex(*List.LinkOutside));
    Json Nodes = Json::array();
    for (const vp::HeapBufferNodeView &View : List.Nodes) {
      uint64_t Node = View.Address;
      const HEAP_BUFFER_HEADER &Header = View.Header;
      Json N;
      N["node"] = Address(S, Node);
      N["signature"] = Header.Signature;
      N["handle"] = Header.Handle;
      N["size"] = Header.Size;
      N["pool_selector"] = Header.PoolSelector;
      N["migrate"] = Header.Migrate;
      if (const vp::PoolBlock *B = Board().FindPoolBlock(reinterpret_cast<void *>(Node)))
        N["pool_type"] = PoolTypeName(B->Type);
      uint32_t Size = Header.Size;
      uint64_t Data = Node + OFFSET_OF(HEAP_BUFFER_NODE, Data);
      // The tests go from cheap to specific: the handle, a size that reaches the text area, the
      // whole buffer readable, and last the signature. A node that fails one is still listed, but
      // without "debug_buffer".
      if (Header.Handle == DEBUG_BUFFER_HANDLE && Size >= DEBUG_BUFFER_DATA_OFFSET && Readable(S, Data, Size) &&
          Load<uint32_t>(S, Data + OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Signature)) == DEBUG_BUFFER_SIGNATURE) {
        Json D;
        D["capacity"] = Load<UINT16>(S, Data + OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Capacity));
        auto Count = Load<UINT16>(S, Data + OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Count));
        D["count"] = Count;
        D["enabled"] = Load<UINT8>(S, Data + OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Enabled));
        D["buffered"] = Load<UINT8>(S, Data + OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Buffered));
        D["filter"] = Load<UINT64>(S, Data + OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Filter));
        std::string Text;
        // Count comes from guest memory and is not trusted beyond the buffer's size. If 10 bytes
        // follow the data offset and Count says 50, 10 characters are taken, while "count" still
        // shows 50.
        for (uint16_t i = 0; i < Count && DEBUG_BUFFER_DATA_OFFSET + i < Size; i++)
          Text += (char)Load<uint8_t>(S, Data + DEBUG_BUFFER_DATA_OFFSET + i);
        D["pending_text"] = Text;
        N["debug_buffer"] = D;
      }
      Nodes.push_back(N);
    }
    L["nodes"] = Nodes;
    Lists.push_back(L);
  }
  return Lists;
}

Json FatalStopsJson(const Simulation &S) {
  Json Out = Json::array();
  // Goes by index because FatalStopCaller takes the stop's position in the same list.
  for (size_t i = 0; i < S.Runner().FatalStops().size(); i++) {
    const vp::FatalStopRecord &F = S.Runner().FatalStops()[i];
    Json J;
    J["code"] = F.Code;
    J["module"] = F.Module();
    char Check[8];
    // Stored as hex text of at least four digits, so a check of 0x2F reads "002F"; FatalStopsText
    // prints it as a string.
    std::snprintf(Check, sizeof Check, "%04X", F.Check());
    J["check"] = Check;
    J["probe_answered"] = F.Returned;
    J["returned"] = F.Returned;
    J["scrolled"] = F.Scrolled;
    // Known with the image's symbol file, which names the routine that makes the stops.
    if (uint64_t Caller = S.Runner().FatalStopCaller(i)) {
      J["caller"] = BuildSpecific(S.Describe(Caller));
      if (std::string Line = S.CallSourceAt(Caller); !Line.empty()) J["caller_source"] = BuildSpecific(Line);
    }
    Out.push_back(J);
  }
  return Out;
}

// Collects the debug text of each output channel. Post-code frames have to be rebuilt from the log
// of port writes, while the UART and the debug agent keep their own captures.
Json DebugOutputJson(const Simulation &S) {
  Json J;
  std::vector<std::string> Frames;
  bool InFrame = false;
  std::string Frame;
  for (const vp::PortAccess &A : Board().Cpu.Ports) {
    if (!A.Write) continue;
    if (A.Port == 0x80) {
      // A start marker drops whatever an unfinished frame had gathered. The writes start, 'O',
      // 'K', end give the frame "OK"; single bytes outside a frame are not taken as text, and a
      // frame that is never closed is not reported.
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
    Transfers.push_back({{"address", Address(S, T.Address)},
                         {"length", T.Length},
                         {"tag", T.Tag},
                         {"readable", T.Readable},
                         {"text", T.Bytes}});
  J["debug_agent"] = Transfers;
  J["debug_agent_text"] = S.Agent().Text();
  J["debug_marker_writes"] = S.Agent().MarkerWrites;
  J["post_code_frames"] = Frames;
  return J;
}

// Lists the boot script's Write calls, refused ones included. Read-write opcodes carry "data" and
// "mask", the others "count" and "value", and BootScriptText tells them apart by the presence of
// "mask".
Json BootScriptJson() {
  Json Out = Json::array();
  for (const vp::BootScriptEntry &E : vp::S3SaveState().Calls()) {
    Json J;
    J["opcode"] = E.OpCode;
    J["name"] = vp::OpCodeName(E.OpCode);
    // Turned from bytes into bits, so a 2-byte width is stored as 16.
    J["width"] = 8 * vp::BootScriptWidthBytes(E.Width);
    J["address"] = E.Address;
    if (PciOpCode(E.OpCode)) J["pci"] = PciAddressName(E.Address);
    if (vp::IsReadWriteOpCode(E.OpCode)) {
      J["data"] = E.Data;
      J["mask"] = E.Mask;
    } else {
      J["count"] = E.Count;
      J["value"] = E.Value;
    }
    J["status"] = StatusName(E.Status);
    J["recorded"] = E.Recorded;
    // A negative rule number means that no fault rule answered the call.
    if (E.FaultRule >= 0) J["fault_rule"] = E.FaultRule;
    if (!E.Recorded) J["refused"] = E.Refusal;
    Out.push_back(J);
  }
  return Out;
}

// Rules and uses are matched by index. A rule with no entry in the use list counts as never
// matched and never answered.
Json FaultRulesJson(const Simulation &S) {
  const std::vector<vp::FaultRule> &Rules = S.Description().Faults;
  const std::vector<vp::Platform::FaultUse> &Uses = Board().FaultUses;
  Json Out = Json::array();
  for (size_t i = 0; i < Rules.size(); i++) {
    const vp::FaultRule &F = Rules[i];
    Json J;
    J["rule"] = i;
    J["service"] = std::string(vp::ServiceName(F.Service));
    J["status"] = StatusName(F.Status);
    J["perform"] = F.Perform;
    J["skip"] = F.Skip;
    J["times"] = F.Times;
    if (F.Arg0) J["arg0"] = *F.Arg0;
    if (F.Arg1) J["arg1"] = *F.Arg1;
    if (F.Guid) J["guid"] = GuidName(*F.Guid);
    J["matched"] = i < Uses.size() ? Uses[i].Matched : 0;
    J["answered"] = i < Uses.size() ? Uses[i].Answered : 0;
    Out.push_back(J);
  }
  return Out;
}

// Decodes as much of each message as its copied bytes cover; a short copy leaves out keys instead
// of showing zeros as data.
Json SmmMessagesJson() {
  Json Out = Json::array();
  for (const vp::SmmMessage &M : vp::SmmCommunication().Messages) {
    Json J;
    J["buffer"] = M.Buffer;
    J["comm_size"] = M.CommSize;
    J["status"] = StatusName(M.Status);
    // The header is decoded when the copy holds it, the data when it holds the whole message.
    const std::vector<uint8_t> &B = M.Bytes;
    QEL_S3_CLOSE_TABLE_MESSAGE Message{};
    // The copy is bounded by both sizes, and what a short message does not fill stays zero. The
    // empty case is kept out because data() may then be null, which memcpy does not allow.
    if (!B.empty()) std::memcpy(&Message, B.data(), std::min(B.size(), sizeof Message));
    if (B.size() >= OFFSET_OF(QEL_S3_CLOSE_TABLE_MESSAGE, Command)) {
      J["header_guid"] = GuidName(Message.HeaderGuid);
      J["message_length"] = Message.MessageLength;
    }
    if (B.size() >= sizeof Message) {
      J["command"] = Message.Command;
      J["reserved"] = Message.Reserved;
      J["private_data"] = Message.PrivateData;
    }
    Out.push_back(J);
  }
  return Out;
}

// Follows the library's pointers one at a time and stops adding keys at the first that cannot be
// followed: the shared block must lie in the arena, and the table must belong to a pool block.
Json S3LibraryJson(const Simulation &S) {
  Json J;
  uint64_t Shared = vp::S3PrivateDataPcd();
  J["shared_data"] = Shared;
  if (Shared && vp::Arena::Get().Contains(Shared, vp::kS3PrivateDataSize)) {
    const auto Block = Load<QEL_S3_LIB_PRIVATE_DATA>(S, Shared);
    J["locked"] = Block.Locked;
    J["closed"] = Block.Closed;
    uint64_t Table = reinterpret_cast<uint64_t>(Block.Table);
    J["table"] = Table;
    if (const vp::PoolBlock *B = Table ? Board().FindPoolBlock(reinterpret_cast<void *>(Table)) : nullptr) {
      J["table_freed"] = B->Freed;
      // A freed table's contents are not read, and the block must hold the whole header before
      // EndOffset is taken from it.
      if (!B->Freed && B->Size >= vp::kS3SaveTableHeaderSize) {
        uint64_t End = Load<UINT64>(S, Table + OFFSET_OF(QEL_S3_SAVE_TABLE, EndOffset));
        // EndOffset is a guest value. Comparing it with Size - 2 avoids the overflow that End + 2
        // could have: in a 64-byte block an offset of 62 is the last at which the 2-byte
        // terminator fits.
        if (End <= B->Size - 2) J["terminator"] = Load<uint16_t>(S, Table + End);
      }
    }
  }
  return J;
}

// The width of a configuration window access is converted to bits, while that of a root bridge
// read stays as the call gave it.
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
    // A report without a caller ID gets an empty string, so the key is always there and
    // StatusCodesText tests for emptiness.
    J["caller_id"] = R.CallerId ? GuidText(*R.CallerId) : "";
    J["data"] = R.HasData;
    J["status"] = StatusName(R.Status);
    Out.push_back(J);
  }
  return Out;
}

// Without a checker the findings are an empty array and "dropped" is absent, so "enabled" has to
// be tested first.
Json MemoryCheckJson(const Simulation &S) {
  Json J;
  const MemoryCheck *C = S.Checker();
  J["enabled"] = C != nullptr;
  Json Findings = Json::array();
  if (C) {
    for (const MemoryFinding &F : C->Findings()) {
      Json E;
      E["kind"] = FindingKindName(F.Kind);
      E["access"] = AccessKindName(F.Access);
      E["address"] = F.Address;
      E["width"] = F.Width;
      E["instruction"] = F.Instruction;
      std::string Where = F.Instruction ? S.Describe(F.Instruction) : "";
      // Joins whichever of the two names are known: with a routine R and a call site W the text is
      // "R, called from W", and with just one of them it is that name alone.
      E["routine"] = F.Routine.empty() ? Where : Where.empty() ? F.Routine : F.Routine + ", called from " + Where;
      // A platform routine's finding is at the guest's call of it (Instruction is its return address).
      std::string Line = F.Routine.empty() ? S.SourceAt(F.Instruction) : S.CallSourceAt(F.Instruction);
      if (!Line.empty()) E["source"] = Line;
      E["region"] = F.Region;
      E["offset"] = F.Offset;
      E["count"] = F.Count;
      Findings.push_back(E);
    }
    J["dropped"] = C->Dropped();
  }
  J["findings"] = Findings;
  return J;
}

}  // namespace boardsim::report
