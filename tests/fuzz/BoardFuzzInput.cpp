#include "BoardFuzzInput.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "BoardFormat.h"
#include "Firmware/Guids.h"
#include "ProcessorModel.h"

namespace fuzzboard {
namespace {

using boardsim::BoardDescription;

// Reads fields from the front of the bytes; values are taken modulo the field's range.
class Reader {
 public:
  Reader(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
  static constexpr bool kReading = true;
  void Number(uint64_t &Value, uint64_t Max) {
    uint64_t V = 0;
    for (unsigned i = 0; i < Width(Max); i++) V |= (uint64_t)Byte() << (8 * i);
    Value = Max == ~0ull ? V : V % (Max + 1);
  }
  void Flag(bool &Value) {
    uint64_t V;
    Number(V, 1);
    Value = V != 0;
  }
  void Bytes(std::vector<uint8_t> &Out, size_t Count) {
    Out.resize(Count);
    for (uint8_t &B : Out) B = Byte();
  }
  // The rest of the input (the Setup variable's bytes come last, so that a change of its size
  // does not move the other fields).
  void Rest(std::vector<uint8_t> &Out, size_t Count) { Bytes(Out, Count); }

 private:
  static unsigned Width(uint64_t Max) {
    unsigned N = 1;
    while (N < 8 && (Max >> (8 * N)) != 0) N++;
    return N;
  }
  uint8_t Byte() { return Next_ < Size_ ? Data_[Next_++] : 0; }
  const uint8_t *Data_;
  size_t Size_, Next_ = 0;
  friend class Writer;
};

class Writer {
 public:
  static constexpr bool kReading = false;
  void Number(uint64_t &Value, uint64_t Max) {
    uint64_t V = std::min(Value, Max);
    for (unsigned i = 0; i < Reader::Width(Max); i++) Out.push_back((uint8_t)(V >> (8 * i)));
  }
  void Flag(bool &Value) {
    uint64_t V = Value;
    Number(V, 1);
  }
  void Bytes(std::vector<uint8_t> &In, size_t Count) {
    for (size_t i = 0; i < Count; i++) Out.push_back(i < In.size() ? In[i] : 0);
  }
  void Rest(std::vector<uint8_t> &In, size_t Count) { Bytes(In, Count); }
  std::vector<uint8_t> Out;
};

template <class Io, class T>
void Field(Io &F, T &Value, uint64_t Max) {
  uint64_t V = (uint64_t)Value;
  F.Number(V, Max);
  if constexpr (Io::kReading) Value = (T)V;
}

template <class Io, class T>
void Optional(Io &F, std::optional<T> &Value, uint64_t Max) {
  bool Present = Value.has_value();
  F.Flag(Present);
  if (!Present) {
    if constexpr (Io::kReading) Value.reset();
    return;
  }
  T V = Value.value_or(T{});
  Field(F, V, Max);
  if constexpr (Io::kReading) Value = V;
}

// A byte buffer with its length; the first Prefix bytes come from the input, the rest are zero.
template <class Io>
void Buffer(Io &F, std::vector<uint8_t> &Data, uint64_t MaxSize, size_t Prefix) {
  uint64_t Size = Data.size();
  Field(F, Size, MaxSize);
  std::vector<uint8_t> Head(Data.begin(), Data.begin() + (ptrdiff_t)std::min<size_t>(Prefix, Data.size()));
  size_t Count = std::min<size_t>(Prefix, Size);
  F.Bytes(Head, Count);
  if constexpr (Io::kReading) {
    Data.assign(Size, 0);
    std::copy(Head.begin(), Head.begin() + (ptrdiff_t)Count, Data.begin());
  }
}

// A value from a short list of those that matter, or any value.
template <class Io, class T>
void Choice(Io &F, T &Value, std::initializer_list<uint64_t> Known, uint64_t Max) {
  uint64_t Index = Known.size();
  for (size_t i = 0; i < Known.size(); i++)
    if ((uint64_t)Value == Known.begin()[i]) Index = i;
  Field(F, Index, Known.size());
  if (Index < Known.size()) {
    if constexpr (Io::kReading) Value = (T)Known.begin()[Index];
    return;
  }
  Field(F, Value, Max);
}

// A field of the board format at Path, as the walk takes it: through the format's binding on
// Record, in the format's range unless the walk keeps to a smaller Max; a flag as one bit, an
// optional field after a presence flag; with Known, a value from those that matter or any value.
constexpr uint64_t kFormatRange = 0;
template <class Io, class R>
void Take(Io &F, R &Record, const char *Path, uint64_t Max = kFormatRange, std::initializer_list<uint64_t> Known = {}) {
  const boardsim::BoardField &Field = boardsim::BoardFieldAt(Path);
  const boardsim::FieldBinding &B = Field.Bind;
  Field.CheckRecord(&boardsim::kRecordTag<R>);
  if (!B.Get) throw std::logic_error(std::string("the fuzz input takes ") + Path + ", which is no value, as one");
  if (Max == kFormatRange) Max = Field.Max;
  if (B.What == boardsim::FieldBinding::Flag) {
    bool V = B.Get(&Record) != 0;
    F.Flag(V);
    if constexpr (Io::kReading) B.Set(&Record, V);
    return;
  }
  if (B.Optional) {
    bool Present = B.Given(&Record);
    F.Flag(Present);
    if (!Present) return;
  }
  uint64_t V = B.Get(&Record);
  if (Known.size())
    Choice(F, V, Known, Max);
  else
    F.Number(V, Max);
  if constexpr (Io::kReading) B.Set(&Record, V);
}

// The protocols a board can install, as the board format names them.
const std::vector<std::string> &kProtocols = boardsim::KnownProtocols();
const size_t kProtocolCount = kProtocols.size();
// The PCDs that hold addresses, and the least that lies behind each address: the subsystem-ID
// list (its bytes, then zeros to the most entries the driver takes), the S3 library's 16-byte
// shared data, the 40-byte SMM message buffer. What lies there is fuzzed; whether the address
// points at memory is not (other firmware's promise, which the driver cannot check).
struct PointerPcd {
  uint64_t Token;
  size_t Least;
};
constexpr PointerPcd kPointerPcds[] = {{27, 256 * 16}, {715, 16}, {716, 40}};
constexpr uint32_t kHeap = HEAP_BUFFER_SIGNATURE;
// What a fault may be limited to: the protocols and the event group that the driver names. The
// PCD protocol is not among them: the dispatcher starts the driver only once it is installed
// (the dependency expression), so its lookup cannot fail.
const EFI_GUID *const kFaultGuids[] = {&gEfiS3SaveStateProtocolGuid,       &gEfiPciRootBridgeIoProtocolGuid,
                                       &gEfiStatusCodeRuntimeProtocolGuid, &gEfiSmmCommunicationProtocolGuid,
                                       &gEfiDxeSmmReadyToLockProtocolGuid, &gHeapBufferListProtocolGuid,
                                       &gPlatformConfigProtocolGuid,       &gEfiEventReadyToBootGuid};
constexpr size_t kFaultGuidCount = sizeof kFaultGuids / sizeof kFaultGuids[0];

// Which of the board's optional parts are there: read first, each part walked in its place.
struct Parts {
  bool Setup, S3SaveTable, SubsystemIds;
};

template <class Io>
Parts WalkSwitches(Io &F, BoardDescription &B) {
  Parts P{B.Setup.has_value(), B.S3SaveTable.has_value(), B.SubsystemIds.has_value()};
  F.Flag(P.Setup);
  F.Flag(P.S3SaveTable);
  F.Flag(P.SubsystemIds);
  for (const char *Flag : {"subsystem_ids_terminated", "smm_message_buffer", "heap_buffer_list_of_another_driver",
                           "s3_shared_data_of_another_module", "probe.answers"})
    Take(F, B, Flag);
  Take(F, B, "probe.upper_bits");
  boardsim::SetupRecord Setup;
  Setup.Attributes = B.SetupAttributes;
  Take(F, Setup, "setup.attributes", 0xFF);
  B.SetupAttributes = Setup.Attributes;
  Take(F, B, "uart.ready_at_read", 4);
  Take(F, B, "uart.restart_after_write");
  return P;
}

template <class Io>
void WalkProcessorRegisters(Io &F, BoardDescription &B) {
  for (uint32_t Msr : {0xC0010058u, 0xC0010063u, 0xC0010064u, 0xC001100Au}) {
    std::optional<uint64_t> V;
    if (auto It = B.Msrs.find(Msr); It != B.Msrs.end()) V = It->second;
    Optional(F, V, ~0ull);
    if constexpr (Io::kReading) {
      if (V) B.Msrs[Msr] = *V;
    }
  }
  for (const char *Register : {"dr2", "dr3", "dr7", "cr4"}) Take(F, B, Register);
  // Only the bits CR4 has: a board file with others is refused.
  if constexpr (Io::kReading) {
    if (B.Cr4) *B.Cr4 &= vp::ProcessorModel::kCr4Defined;
  }
}

// The protocols installed before the entry, one bit each.
template <class Io>
void WalkProtocols(Io &F, BoardDescription &B) {
  uint64_t Installed = 0;
  for (size_t i = 0; i < kProtocolCount; i++)
    if (std::find(B.Protocols.begin(), B.Protocols.end(), kProtocols[i]) != B.Protocols.end()) Installed |= 1u << i;
  Field(F, Installed, (1u << kProtocolCount) - 1);
  if constexpr (Io::kReading) {
    B.Protocols.clear();
    for (size_t i = 0; i < kProtocolCount; i++)
      if (Installed & (1u << i)) B.Protocols.push_back(kProtocols[i]);
  }
}

template <class Io>
void WalkHeapBuffers(Io &F, BoardDescription &B) {
  uint64_t Count = B.HeapBuffers.size();
  Field(F, Count, 6);
  if constexpr (Io::kReading) B.HeapBuffers.resize(Count);
  for (size_t i = 0; i < Count; i++) {
    boardsim::HeapBufferRecord H{B.HeapBuffers[i], std::nullopt, std::nullopt};
    uint32_t Previous = i ? B.HeapBuffers[i - 1].Buffer.Handle : 0;
    Take(F, H, "heap_buffers[].handle", kFormatRange, {0xA014, Previous, 0x1234, 0});
    Take(F, H, "heap_buffers[].signature", kFormatRange, {kHeap});
    Take(F, H, "heap_buffers[].pool_selector");
    Take(F, H, "heap_buffers[].migrate");
    Buffer(F, H.Spec.Buffer.Data, 0x1000, 0x240);
    Take(F, H, "heap_buffers[].header_size");
    Take(F, H, "heap_buffers[].hob_length");
    if constexpr (Io::kReading) B.HeapBuffers[i] = std::move(H.Spec);
  }
}

// PCDs 27, 715 and 716: as the board leaves them, 0, or pointing at a buffer of fuzzed bytes.
template <class Io>
void WalkPointerPcds(Io &F, BoardDescription &B) {
  for (const PointerPcd &Pcd : kPointerPcds) {
    uint64_t Token = Pcd.Token;
    uint64_t Kind = B.PcdBuffers.count(Token) ? 2 : B.Pcds.count(Token) ? 1 : 0;
    Field(F, Kind, 2);
    if (Kind == 1) {
      if constexpr (Io::kReading) B.Pcds[Token] = 0;
    } else if (Kind == 2) {
      std::vector<uint8_t> Bytes = B.PcdBuffers.count(Token) ? B.PcdBuffers[Token] : std::vector<uint8_t>{};
      uint64_t Extra = Bytes.size() > Pcd.Least ? std::min<size_t>(Bytes.size() - Pcd.Least, 64) : 0;
      Field(F, Extra, 64);
      size_t Size = Pcd.Least + Extra, Given = std::min<size_t>(Size, 96);
      F.Bytes(Bytes, Given);
      if constexpr (Io::kReading) {
        Bytes.resize(Size, 0);
        B.PcdBuffers[Token] = Bytes;
      }
    }
  }
}

template <class Io>
void WalkSubsystemIds(Io &F, BoardDescription &B, bool Present) {
  if (!Present) {
    if constexpr (Io::kReading) B.SubsystemIds.reset();
    return;
  }
  std::vector<std::pair<uint64_t, uint32_t>> List = B.SubsystemIds.value_or(decltype(List){});
  uint64_t N = List.size();
  Field(F, N, 10);
  List.resize(N);
  for (boardsim::SubsystemIdRecord &Entry : List) {
    Take(F, Entry, "subsystem_ids[].key", kFormatRange, {0x88, 0xA0, 0x92, 0xA3, 0x80, 0xA6, ~0ull});
    Take(F, Entry, "subsystem_ids[].ids", kFormatRange, {0xFFFFFFFF});
  }
  if constexpr (Io::kReading) B.SubsystemIds = List;
}

// The S3 save table: its size, then offsets anywhere inside it.
template <class Io>
void WalkS3SaveTable(Io &F, BoardDescription &B, bool Present) {
  if (!Present) {
    if constexpr (Io::kReading) B.S3SaveTable.reset();
    return;
  }
  boardsim::S3TableSpec T = B.S3SaveTable.value_or(boardsim::S3TableSpec{});
  Take(F, T, "s3_save_table.signature", kFormatRange, {vp::kS3SaveTableSignature});
  Take(F, T, "s3_save_table.boundary_marker", kFormatRange, {vp::kS3SaveTableBoundaryMarker});
  // The marker and the terminator after the table's own fields, apart from each other.
  constexpr uint64_t kFields = vp::kS3SaveTableHeaderSize, kLeast = kFields + 6;
  uint64_t Extra = T.Size >= kLeast ? T.Size - kLeast : 0;
  Field(F, Extra, 0x1000);
  T.Size = kLeast + Extra;
  uint64_t Boundary = T.BoundaryOffset >= kFields ? T.BoundaryOffset - kFields : 0;
  Field(F, Boundary, T.Size - 4 - kFields);
  T.BoundaryOffset = kFields + Boundary;
  uint64_t End = T.EndOffset >= kFields ? T.EndOffset - kFields : 0;
  Field(F, End, T.Size - 2 - kFields);
  T.EndOffset = kFields + End;
  if (T.EndOffset + 2 > T.BoundaryOffset && T.BoundaryOffset + 4 > T.EndOffset)
    T.EndOffset = T.BoundaryOffset + 4 <= T.Size - 2 ? T.BoundaryOffset + 4 : T.BoundaryOffset - 2;
  if constexpr (Io::kReading) B.S3SaveTable = T;
}

// Up to four registers of one width, by offset (from 4 on: the IDs have fields of their own).
template <class Io, class Map>
void WalkPciRegisters(Io &F, Map &Registers, uint64_t Max) {
  std::vector<std::pair<uint16_t, uint64_t>> List(Registers.begin(), Registers.end());
  uint64_t Count = List.size();
  Field(F, Count, 4);
  List.resize(Count);
  for (auto &[Offset, Value] : List) {
    Choice(F, Offset, {0x10, 0x2C, 0x40, 0x48, 0x4C}, 0xFFB);
    if constexpr (Io::kReading) Offset = (uint16_t)std::max<uint16_t>(Offset, 4);
    Field(F, Value, Max);
  }
  if constexpr (Io::kReading) {
    Registers.clear();
    for (auto [Offset, Value] : List) Registers[Offset] = (typename Map::mapped_type)Value;
  }
}

template <class Io>
void WalkIndexedFile(Io &F, std::optional<std::map<uint32_t, uint32_t>> &Indexed) {
  bool Present = Indexed.has_value();
  F.Flag(Present);
  if (!Present) {
    if constexpr (Io::kReading) Indexed.reset();
    return;
  }
  std::vector<std::pair<uint32_t, uint32_t>> File;
  if (Indexed) File.assign(Indexed->begin(), Indexed->end());
  uint64_t Count = File.size();
  Field(F, Count, 3);
  File.resize(Count);
  for (auto &[Index, Value] : File) {
    Choice(F, Index, {4}, 0xFFFFFFFF);
    Field(F, Value, 0xFFFFFFFF);
  }
  if constexpr (Io::kReading) Indexed = std::map<uint32_t, uint32_t>(File.begin(), File.end());
}

template <class Io>
void WalkPciDevice(Io &F, boardsim::PciDeviceSpec &D) {
  boardsim::PciDeviceRecord R;
  R.Spec = D;
  Take(F, R, "pci_devices[].bus", 3);
  Take(F, R, "pci_devices[].device");
  Take(F, R, "pci_devices[].function");
  Take(F, R, "pci_devices[].vendor_id", kFormatRange, {0x1E5A});
  if constexpr (Io::kReading) D = R.Spec;
  Field(F, D.DeviceId, boardsim::BoardFieldAt("pci_devices[].device_id").Max);
  WalkPciRegisters(F, D.Registers32, 0xFFFFFFFF);
  WalkPciRegisters(F, D.Registers8, 0xFF);
  WalkIndexedFile(F, D.Indexed);
}

// The functions as a board file must give them: each function once, no register byte twice.
std::vector<boardsim::PciDeviceSpec> AsABoardFileGivesThem(std::vector<boardsim::PciDeviceSpec> Devices) {
  std::vector<boardsim::PciDeviceSpec> Kept;
  for (boardsim::PciDeviceSpec &D : Devices) {
    bool Again = std::any_of(Kept.begin(), Kept.end(), [&](const boardsim::PciDeviceSpec &K) {
      return K.Bus == D.Bus && K.Device == D.Device && K.Function == D.Function;
    });
    if (Again) continue;
    std::erase_if(D.Registers8, [&](const auto &R) {
      return std::any_of(D.Registers32.begin(), D.Registers32.end(),
                         [&](const auto &W) { return R.first >= W.first && R.first < W.first + 4; });
    });
    for (auto It = D.Registers32.begin(); It != D.Registers32.end();) {
      auto Next = std::next(It);
      if (Next != D.Registers32.end() && Next->first < It->first + 4)
        D.Registers32.erase(Next);
      else
        ++It;
    }
    Kept.push_back(D);
  }
  return Kept;
}

// PCI functions with their registers, or the board's standard bus 0.
template <class Io>
void WalkPciDevices(Io &F, BoardDescription &B) {
  bool Present = B.PciDevices.has_value();
  F.Flag(Present);
  if (!Present) {
    if constexpr (Io::kReading) B.PciDevices.reset();
    return;
  }
  std::vector<boardsim::PciDeviceSpec> Devices = B.PciDevices.value_or(decltype(Devices){});
  uint64_t N = Devices.size();
  Field(F, N, 10);
  Devices.resize(N);
  for (boardsim::PciDeviceSpec &D : Devices) WalkPciDevice(F, D);
  if constexpr (Io::kReading) B.PciDevices = AsABoardFileGivesThem(std::move(Devices));
}

template <class Io>
void WalkFault(Io &F, vp::FaultRule &R) {
  const std::vector<boardsim::FaultService> &Services = boardsim::KnownFaultServices();
  uint64_t Service = Services.size();
  for (size_t i = 0; i < Services.size(); i++)
    if (R.Service == Services[i].Id) Service = i;
  Field(F, Service, Services.size() - 1);
  if constexpr (Io::kReading) R.Service = Services[Service].Id;
  Take(F, R, "faults[].status", kFormatRange,
       {0x8000000000000009ull, 0x8000000000000002ull, 0x800000000000000Eull, 0x8000000000000003ull, 0});
  Take(F, R, "faults[].perform");
  Take(F, R, "faults[].skip", 15);
  uint64_t Times = R.Times < 0 ? 0 : (uint64_t)R.Times;
  Field(F, Times, 3);
  Take(F, R, "faults[].arg0", 0xFF);
  Take(F, R, "faults[].arg1", 0xFFFFFFFF);
  uint64_t Guid = kFaultGuidCount;
  for (size_t i = 0; i < kFaultGuidCount; i++)
    if (R.Guid && std::memcmp(&*R.Guid, kFaultGuids[i], sizeof(EFI_GUID)) == 0) Guid = i;
  bool Locate = R.Service == vp::Service::LocateProtocol;
  Field(F, Guid, Locate ? kFaultGuidCount - 1 : kFaultGuidCount);
  if constexpr (Io::kReading) {
    R.Times = Times == 0 ? -1 : (int)Times;
    // A service that answers success or a warning has done its work; one that answers an
    // error has not.
    R.Perform = (R.Status >> 63) == 0;
    if (Guid < kFaultGuidCount)
      R.Guid = *kFaultGuids[Guid];
    else
      R.Guid.reset();
  }
}

template <class Io>
void WalkFaults(Io &F, BoardDescription &B) {
  uint64_t Faults = B.Faults.size();
  Field(F, Faults, 4);
  if constexpr (Io::kReading) B.Faults.resize(Faults);
  for (vp::FaultRule &R : B.Faults) WalkFault(F, R);
}

// One step after the entry: slots 0 to 7, then ready-to-boot, a protocol installed, the lists
// walked, an S3 resume.
template <class Io>
void WalkStep(Io &F, boardsim::SequenceStep &S) {
  using boardsim::SequenceStep;
  uint64_t What = S.Action == SequenceStep::CallSlot              ? (uint64_t)S.Slot
                  : S.Action == SequenceStep::ReadyToBoot         ? 8
                  : S.Action == SequenceStep::InstallProtocol     ? 9
                  : S.Action == SequenceStep::WalkHeapBufferLists ? 10
                                                                  : 11;
  Field(F, What, 11);
  if (What < 8) {
    if constexpr (Io::kReading) {
      S.Action = SequenceStep::CallSlot;
      S.Slot = (int)What;
    }
    if (What == 7) Take(F, S, "sequence[].fill");
  } else if (What == 8) {
    if constexpr (Io::kReading) S.Action = SequenceStep::ReadyToBoot;
  } else if (What == 10) {
    if constexpr (Io::kReading) S.Action = SequenceStep::WalkHeapBufferLists;
  } else if (What == 11) {
    if constexpr (Io::kReading) S.Action = SequenceStep::S3Resume;
  } else {
    uint64_t Protocol = 0;
    for (size_t i = 0; i < kProtocolCount; i++)
      if (S.Protocol == kProtocols[i]) Protocol = i;
    Field(F, Protocol, kProtocolCount - 1);
    if constexpr (Io::kReading) {
      S.Action = SequenceStep::InstallProtocol;
      S.Protocol = kProtocols[Protocol];
    }
  }
}

template <class Io>
void WalkSequence(Io &F, BoardDescription &B) {
  uint64_t Steps = B.Sequence.size();
  Field(F, Steps, 24);
  if constexpr (Io::kReading) B.Sequence.resize(Steps);
  for (boardsim::SequenceStep &S : B.Sequence) WalkStep(F, S);
}

// The Setup variable, last in the input.
template <class Io>
void WalkSetup(Io &F, BoardDescription &B, bool Present) {
  if (!Present) {
    if constexpr (Io::kReading) B.Setup.reset();
    return;
  }
  std::vector<uint8_t> Setup = B.Setup.value_or(std::vector<uint8_t>{});
  // A variable holds at least one byte.
  uint64_t Extra = Setup.empty() ? 0 : Setup.size() - 1;
  Field(F, Extra, 4095);
  uint64_t Size = Extra + 1;
  F.Rest(Setup, Size);
  if constexpr (Io::kReading) B.Setup = Setup;
}

template <class Io>
void Walk(Io &F, BoardDescription &B) {
  Parts P = WalkSwitches(F, B);
  WalkProcessorRegisters(F, B);
  WalkProtocols(F, B);
  WalkHeapBuffers(F, B);
  WalkPointerPcds(F, B);
  WalkSubsystemIds(F, B, P.SubsystemIds);
  WalkS3SaveTable(F, B, P.S3SaveTable);
  WalkPciDevices(F, B);
  WalkFaults(F, B);
  WalkSequence(F, B);
  WalkSetup(F, B, P.Setup);
}

}  // namespace

BoardDescription BoardFromBytes(const uint8_t *Data, size_t Size) {
  BoardDescription B;
  B.Name = "(fuzz input)";
  B.Description = "fuzzed board";
  Reader R(Data, Size);
  Walk(R, B);
  B.InstructionBudget = kInstructionBudget;
  return B;
}

std::vector<uint8_t> BytesFromBoard(const BoardDescription &Board) {
  BoardDescription B = Board;
  Writer W;
  Walk(W, B);
  return W.Out;
}

}  // namespace fuzzboard
