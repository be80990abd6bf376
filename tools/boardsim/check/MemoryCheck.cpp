#include "MemoryCheck.h"

#include <algorithm>
#include <cstring>

#include "Arena.h"
#include "Firmware/Guids.h"
#include "Firmware/Hob.h"
#include "Firmware/Protocols.h"
#include "HeapBufferLists.h"
#include "Names.h"
#include "PeImage.h"
#include "Platform.h"
#include "TrapPage.h"

namespace boardsim {

const char *AccessKindName(AccessKind Kind) {
  switch (Kind) {
    case AccessKind::Read:
      return "read";
    case AccessKind::Write:
      return "write";
    case AccessKind::Execute:
      return "execute";
    case AccessKind::Free:
      return "free";
  }
  return "?";
}

const char *FindingKindName(FindingKind Kind) {
  switch (Kind) {
    case FindingKind::OutsideRegions:
      return "outside-regions";
    case FindingKind::OutOfBounds:
      return "out-of-bounds";
    case FindingKind::UseAfterFree:
      return "use-after-free";
    case FindingKind::BadFree:
      return "bad-free";
    case FindingKind::WriteToCode:
      return "write-to-code";
    case FindingKind::WriteToReadOnly:
      return "write-to-read-only";
    case FindingKind::UninitialisedRead:
      return "uninitialised-read";
    case FindingKind::UnloadedImage:
      return "unloaded-image";
  }
  return "?";
}

namespace {

using vp::U;

// Host memory that stands for guest memory and may be read to follow the guest's structures.
bool HostReadable(uint64_t Address, uint64_t Length) { return vp::Arena::Get().Contains(Address, Length); }

// AND with 0 and OR with all ones read their memory operand but store a value that does not
// depend on it (compilers that optimise for size clear memory with "and qword [m], 0"): their
// read is no use of what the memory holds.
// Image is where the image lies (mapped at the same address on the host).
bool ValueIndependentStore(uint64_t Instruction, uint64_t ImageStart, uint64_t ImageEnd) {
  if (Instruction < ImageStart || Instruction + 16 > ImageEnd) return false;
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Instruction);
  unsigned i = 0, OperandBytes = 4;
  for (; i < 4; i++) {
    if (P[i] == 0x66)
      OperandBytes = 2;
    else if (P[i] != 0xF0 && P[i] != 0x2E && P[i] != 0x3E && P[i] != 0x26 && P[i] != 0x64 && P[i] != 0x65 &&
             P[i] != 0x36)
      break;
  }
  if ((P[i] & 0xF0) == 0x40) i++;  // REX
  uint8_t Op = P[i++];
  if (Op != 0x80 && Op != 0x81 && Op != 0x83) return false;
  uint8_t ModRm = P[i++];
  unsigned Mod = ModRm >> 6, Reg = (ModRm >> 3) & 7, Rm = ModRm & 7;
  if (Mod == 3 || (Reg != 1 && Reg != 4)) return false;
  if (Rm == 4) {
    uint8_t Sib = P[i++];
    if (Mod == 0 && (Sib & 7) == 5) i += 4;
  }
  if (Mod == 0 && Rm == 5) i += 4;
  if (Mod == 1) i += 1;
  if (Mod == 2) i += 4;
  unsigned ImmBytes = Op == 0x81 ? OperandBytes : 1;
  uint64_t Imm = 0;
  std::memcpy(&Imm, P + i, ImmBytes);
  uint64_t Ones = ImmBytes == 1 ? 0xFF : ImmBytes == 2 ? 0xFFFF : 0xFFFFFFFF;
  return Reg == 4 ? Imm == 0 : Imm == Ones;
}

}  // namespace

void MemoryCheck::Reset() {
  Regions_.clear();
  ForgetCache();
  Shadow_.clear();
  Findings_.clear();
  Dropped_.clear();
  Platform_ = nullptr;
  Pool_ = nullptr;
  BoardInstalls_ = nullptr;
  PoolSeen_ = ProtocolsSeen_ = 0;
  Interfaces_.clear();
  ImageStart_ = ImageEnd_ = ImageLoadedEnd_ = 0;
  ImageUnloaded_ = false;
  Devices_.clear();
}

void MemoryCheck::AddRegion(uint64_t Start, uint64_t Size, RegionKind Kind, uint8_t Rights, std::string Name) {
  Region R;
  R.Start = Start;
  R.End = Start + Size;
  R.Kind = Kind;
  R.Rights = Rights;
  R.Name = std::move(Name);
  auto At = std::upper_bound(Regions_.begin(), Regions_.end(), Start,
                             [](uint64_t A, const Region &B) { return A < B.Start; });
  // Regions never overlap: the first one registered keeps its memory.
  if (At != Regions_.begin() && std::prev(At)->End > Start) return;
  if (At != Regions_.end() && At->Start < R.End) return;
  if (At != Regions_.end() && At->Start == Start) return;  // two empty blocks at one address
  Regions_.insert(At, std::move(R));
  ForgetCache();
}

void MemoryCheck::Label(uint64_t Start, std::string Name) {
  if (Pending()) Sync();
  for (Region &R : Regions_)
    if (R.Start == Start) R.Name = std::move(Name) + " (" + R.Name + ")";
}

void MemoryCheck::AddImage(const PeImage &Image) {
  ImageStart_ = Image.LoadedBase;
  ImageEnd_ = Image.LoadedBase + ((Image.SizeOfImage + 4095) & ~4095ull);
  ImageLoadedEnd_ = Image.LoadedBase + Image.SizeOfImage;
  uint64_t FirstSection = Image.SizeOfImage;
  for (const ImageSection &S : Image.Sections) FirstSection = std::min(FirstSection, S.Rva);
  AddRegion(Image.LoadedBase, FirstSection, RegionKind::ImageHeaders, kRead, "image headers");
  for (const ImageSection &S : Image.Sections) {
    RegionKind Kind = S.Execute ? RegionKind::ImageCode : S.Write ? RegionKind::ImageData : RegionKind::ImageConstants;
    const char *What = S.Execute ? "image code" : S.Write ? "image data" : "image constants";
    AddRegion(Image.LoadedBase + S.Rva, S.Size, Kind, S.Write ? kRead | kWrite : kRead,
              std::string(What) + " (" + S.Name + ")");
  }
}

void MemoryCheck::AddPlatform(const vp::Platform &P) {
  Platform_ = &P;
  Pool_ = &P.Pool;
  BoardInstalls_ = &P.BoardProtocolInstalls;
  AddRegion(U(P.SystemTable), sizeof(EFI_SYSTEM_TABLE), RegionKind::PlatformTable, kRead, "system table");
  AddRegion(U(P.BootServices), sizeof(EFI_BOOT_SERVICES), RegionKind::PlatformTable, kRead, "boot services table");
  AddRegion(U(P.RuntimeServices), sizeof(EFI_RUNTIME_SERVICES), RegionKind::PlatformTable, kRead,
            "runtime services table");
  const EFI_CONFIGURATION_TABLE *Config = P.SystemTable->ConfigurationTable;
  AddRegion(U(Config), sizeof(EFI_CONFIGURATION_TABLE) * P.SystemTable->NumberOfTableEntries, RegionKind::PlatformTable,
            kRead, "configuration table");

  // The HOB list, one region per HOB, so that nothing is read past a HOB unnoticed.
  const std::vector<uint8_t> &Bytes = P.Hobs.Bytes();
  for (UINTN i = 0; i < P.SystemTable->NumberOfTableEntries; i++) {
    if (!GuidEquals(Config[i].VendorGuid, gEfiHobListGuid)) continue;
    uint64_t List = U(Config[i].VendorTable);
    size_t Offset = 0;
    for (int Index = 0; Offset + sizeof(EFI_HOB_GENERIC_HEADER) <= Bytes.size(); Index++) {
      uint16_t Type, Length;
      std::memcpy(&Type, &Bytes[Offset], 2);
      std::memcpy(&Length, &Bytes[Offset + 2], 2);
      size_t Size =
          Length < sizeof(EFI_HOB_GENERIC_HEADER) || Offset + Length > Bytes.size() ? Bytes.size() - Offset : Length;
      char Name[64];
      std::snprintf(Name, sizeof Name, "HOB %d (type 0x%X, %u bytes)", Index, Type, Length);
      AddRegion(List + Offset, Size, RegionKind::Hob, kRead, Name);
      if (Type == 0xFFFF || Size != Length) break;
      Offset += Size;
    }
    break;
  }

  for (const vp::MmioDevice &D : P.Cpu.MmioDevices()) {
    if (D.Size == 0) continue;
    AddRegion(D.Base, D.Size, RegionKind::Device, kRead | kWrite, "device registers at " + Hex(D.Base));
    Devices_.push_back({D.Base & ~4095ull, (D.Base + D.Size + 4095) & ~4095ull});
  }
  SyncProtocols();
  Sync();
}

void MemoryCheck::SyncProtocols() {
  const vp::Platform &P = *Platform_;
  ProtocolsSeen_ = P.BoardProtocolInstalls;
  for (const vp::InstalledProtocol &E : P.Protocols) {
    uint64_t Interface = U(E.Interface);
    if (E.ByDriver || Interface == 0 || Interfaces_.count(Interface)) continue;
    Interfaces_.insert(Interface);
    struct Known {
      const EFI_GUID *Guid;
      uint64_t Size;
      const char *Name;
    };
    const Known Table[] = {
        {&gPcdProtocolGuid, sizeof(PCD_PROTOCOL), "PCD protocol"},
        {&gEfiS3SaveStateProtocolGuid, sizeof(EFI_S3_SAVE_STATE_PROTOCOL), "S3 Save State protocol"},
        {&gEfiPciRootBridgeIoProtocolGuid, sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL), "PCI Root Bridge I/O protocol"},
        {&gEfiStatusCodeRuntimeProtocolGuid, sizeof(EFI_STATUS_CODE_PROTOCOL), "status code protocol"},
        {&gEfiSmmCommunicationProtocolGuid, sizeof(EFI_SMM_COMMUNICATION_PROTOCOL), "SMM Communication protocol"},
    };
    for (const Known &K : Table)
      if (GuidEquals(E.Guid, *K.Guid)) AddRegion(Interface, K.Size, RegionKind::PlatformTable, kRead, K.Name);
    if (!GuidEquals(E.Guid, gHeapBufferListProtocolGuid)) continue;
    // Another driver's list: its instance and nodes are shared memory, and a node's data is
    // writable (the debug buffer lives there).
    AddRegion(Interface, 24, RegionKind::BoardBuffer, kRead | kWrite, "HEAP_BUFFER_LIST_PROTOCOL of another driver");
    vp::HeapBufferListWalk Walk;
    Walk.Readable = HostReadable;
    Walk.MaxNodes = 4096;
    for (const vp::HeapBufferNodeView &Node : vp::WalkHeapBufferList(Interface, Walk).Nodes)
      AddRegion(Node.Address, uint64_t(sizeof(HEAP_BUFFER_NODE)) + Node.Header.Size, RegionKind::BoardBuffer,
                kRead | kWrite, "heap buffer node of another driver");
  }
}

void MemoryCheck::Sync() {
  if (!Platform_) return;
  const vp::Platform &P = *Platform_;
  for (; PoolSeen_ < P.Pool.size(); PoolSeen_++) {
    const vp::PoolBlock &B = P.Pool[PoolSeen_];
    std::string Name = "pool block at " + Hex(B.Address) + " (" + std::to_string(B.Size) + " bytes)";
    AddRegion(B.Address, B.Size, RegionKind::Pool, kRead | kWrite, std::move(Name));
    // The driver's own blocks hold the pool's fill until written; the board's are initialised.
    if (!B.ByDriver) continue;
    Region *R = Find(B.Address);
    if (!R || R->Start != B.Address) continue;
    R->Shadow = Shadow_.size();
    R->Uninitialised = B.Size;
    Shadow_.resize(Shadow_.size() + B.Size, 0);
  }
  // Only the board's own protocols have interfaces to watch: the driver's installs need no walk.
  if (P.BoardProtocolInstalls != ProtocolsSeen_) SyncProtocols();
}

void MemoryCheck::Freed(uint64_t Address, std::string_view Routine, uint64_t Caller) {
  if (Pending()) Sync();
  Region *R = Find(Address);
  bool BlockStart = R && R->Kind == RegionKind::Pool && R->Start == Address;
  if (!BlockStart) {
    // An empty block has no bytes of its own, so Find does not see it.
    for (Region &E : Regions_)
      if (E.Kind == RegionKind::Pool && E.Start == Address) R = &E, BlockStart = true;
  }
  if (BlockStart && !R->Freed) {
    const vp::PoolBlock *B = Platform_ ? Platform_->FindPoolBlock(reinterpret_cast<void *>(Address)) : nullptr;
    if (B && B->Freed) {
      R->Freed = true;
      ForgetCache();
    }
    return;
  }
  int64_t Offset = 0;
  if (!R)
    R = Near(Address, 1, Offset);
  else
    Offset = (int64_t)(Address - R->Start);
  Report(FindingKind::BadFree, AccessKind::Free, Address, 0, Caller, Routine, R, Offset);
}

void MemoryCheck::UnloadImage() {
  ImageUnloaded_ = true;
  for (Region &R : Regions_)
    if (R.Start >= ImageStart_ && R.Start < ImageEnd_) R.Unloaded = true;
  ForgetCache();
}

void MemoryCheck::OnExecute(uint64_t Address) {
  if (!ImageUnloaded_ || Address < ImageStart_ || Address >= ImageEnd_) return;
  Region *R = Find(Address);
  Report(FindingKind::UnloadedImage, AccessKind::Execute, Address, 1, Address, "", R,
         R ? (int64_t)(Address - R->Start) : 0);
}

void MemoryCheck::HostAccess(uint64_t Address, uint64_t Length, bool Write, std::string_view Routine,
                             uint64_t Caller) {
  if (Length == 0) return;
  if (Pending()) Sync();
  if (!Allowed(Address, Length, Write)) Check(Address, Length, Write ? AccessKind::Write : AccessKind::Read, Caller, Routine);
}

MemoryCheck::Region *MemoryCheck::Find(uint64_t Address) {
  auto At = std::upper_bound(Regions_.begin(), Regions_.end(), Address,
                             [](uint64_t A, const Region &B) { return A < B.Start; });
  if (At == Regions_.begin()) return nullptr;
  Region &R = *std::prev(At);
  return Address < R.End ? &R : nullptr;
}

// The region whose end (or start) lies within kSlack of an access that is in no region.
MemoryCheck::Region *MemoryCheck::Near(uint64_t Address, uint64_t Width, int64_t &Offset) {
  auto At = std::upper_bound(Regions_.begin(), Regions_.end(), Address,
                             [](uint64_t A, const Region &B) { return A < B.Start; });
  Region *Before = At != Regions_.begin() ? &*std::prev(At) : nullptr;
  Region *After = At != Regions_.end() ? &*At : nullptr;
  uint64_t GapBefore = Before ? Address - Before->End : ~0ull;
  uint64_t GapAfter = After ? After->Start - std::min(After->Start, Address + Width) : ~0ull;
  if (After && Address + Width > After->Start) GapAfter = 0;  // runs into the next region
  Region *Pick = GapAfter < GapBefore ? After : Before;
  if (!Pick) return nullptr;
  Offset = (int64_t)(Address - Pick->Start);
  return Pick;
}

bool MemoryCheck::Mapped(uint64_t Address) const {
  if (vp::Arena::Get().Contains(Address)) return true;
  if (Address >= ImageStart_ && Address < ImageEnd_) return true;
  if (Address - kTrapPageBase < kTrapPageSize) return true;
  for (auto [Lo, Hi] : Devices_)
    if (Address >= Lo && Address < Hi) return true;
  return false;
}

void MemoryCheck::MarkWritten(Region &R, uint64_t Address, uint64_t Width) {
  uint64_t From = std::max(Address, R.Start) - R.Start, To = std::min(Address + Width, R.End) - R.Start;
  for (uint64_t i = From; i < To && R.Uninitialised; i++) {
    uint8_t &S = Shadow_[R.Shadow + i];
    if (!S) {
      S = 1;
      R.Uninitialised--;
    }
  }
}

bool MemoryCheck::AllWritten(const Region &R, uint64_t Address, uint64_t Width) const {
  if (R.Uninitialised == 0) return true;
  for (uint64_t i = Address - R.Start; i < Address + Width - R.Start; i++)
    if (!Shadow_[R.Shadow + i]) return false;
  return true;
}

void MemoryCheck::Check(uint64_t Address, uint64_t Width, AccessKind Access, uint64_t Instruction,
                        std::string_view Routine) {
  if (!Mapped(Address)) return;  // the emulator faults on it, and the run ends with that fault
  bool Write = Access == AccessKind::Write;
  Region *R = Find(Address);
  auto Finding = [&](FindingKind Kind, const Region *Where, int64_t Offset) {
    Report(Kind, Access, Address, Width, Instruction, Routine, Where, Offset);
  };
  if (R) {
    int64_t Offset = (int64_t)(Address - R->Start);
    if (R->Unloaded) return Finding(FindingKind::UnloadedImage, R, Offset);
    if (R->Freed) return Finding(FindingKind::UseAfterFree, R, Offset);
    if (Width > R->End - Address) return Finding(FindingKind::OutOfBounds, R, Offset);
    if (!(R->Rights & (Write ? kWrite : kRead))) {
      bool Code = R->Kind == RegionKind::ImageCode || R->Kind == RegionKind::ImageConstants ||
                  R->Kind == RegionKind::ImageHeaders;
      return Finding(!Write ? FindingKind::OutsideRegions
                     : Code ? FindingKind::WriteToCode
                            : FindingKind::WriteToReadOnly,
                     R, Offset);
    }
    if (R->Shadow != ~0ull && R->Uninitialised) {
      if (Write) {
        MarkWritten(*R, Address, Width);
      } else if (!AllWritten(*R, Address, Width) &&
                 (!Routine.empty() || !ValueIndependentStore(Instruction, ImageStart_, ImageLoadedEnd_))) {
        return Finding(FindingKind::UninitialisedRead, R, Offset);
      }
    }
    Lines_[LineOf(Address)] = R;
    return;
  }
  int64_t Offset = 0;
  Region *N = Near(Address, Width, Offset);
  bool Close = N && (Offset < 0 ? (uint64_t)-Offset <= kSlack : (uint64_t)Offset - (N->End - N->Start) < kSlack);
  if (!Close) return Finding(FindingKind::OutsideRegions, N, Offset);
  if (N->Unloaded) return Finding(FindingKind::UnloadedImage, N, Offset);
  Finding(N->Freed ? FindingKind::UseAfterFree : FindingKind::OutOfBounds, N, Offset);
}

void MemoryCheck::Report(FindingKind Kind, AccessKind Access, uint64_t Address, uint64_t Width, uint64_t Instruction,
                         std::string_view Routine, const Region *R, int64_t Offset) {
  // One finding per guest instruction and kind; a platform routine's or the board's, per
  // address and caller as well; running unloaded code is one finding.
  for (MemoryFinding &F : Findings_) {
    bool Same = F.Kind == Kind && F.Access == Access &&
                (Access == AccessKind::Execute || (F.Instruction == Instruction && F.Routine == Routine &&
                                                   ((Instruction != 0 && Routine.empty()) || F.Address == Address)));
    if (Same) {
      F.Count++;
      return;
    }
  }
  if (Findings_.size() >= kMaxFindings) {
    bool Execute = Access == AccessKind::Execute, ByInstruction = Instruction != 0 && Routine.empty();
    Dropped_.insert({(int)Kind, (int)Access, Execute ? 0 : Instruction, std::string(Execute ? "" : Routine),
                     Execute || ByInstruction ? 0 : Address});
    return;
  }
  MemoryFinding F;
  F.Kind = Kind;
  F.Access = Access;
  F.Address = Address;
  F.Width = Width;
  F.Instruction = Instruction;
  F.Routine = std::string(Routine);
  bool Inside = R && Address >= R->Start && Address < R->End;
  if (!R)
    F.Region = "none";
  else if (Kind == FindingKind::OutsideRegions && !Inside)
    F.Region = "none (nearest: " + R->Name + ")";
  else
    F.Region = R->Name;
  F.Offset = Offset;
  Findings_.push_back(std::move(F));
  if (OnFinding) OnFinding(Findings_.back());
}

}  // namespace boardsim
