// The memory checker of a board run: every region of memory that the driver may touch, with
// how it may touch it, and the findings of accesses that break those rules. It sees the guest's
// own loads and stores (through the emulator's memory hook), the accesses that platform routines
// make on the guest's behalf (their checked accessors tell it each one as it happens), and those
// of the board's own walkers.
//
// Per access the work is small: the region that the last access to the same line of memory
// passed in, otherwise a binary search of the sorted regions; pool blocks that the driver allocated carry one shadow byte per data
// byte, which says whether anything has written it since the allocation. Reset forgets it all
// without giving memory back, so that one checker can serve many runs.
#pragma once
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "Platform.h"


namespace boardsim {

class PeImage;

enum class AccessKind : uint8_t { Read, Write, Execute, Free };
const char *AccessKindName(AccessKind Kind);

enum class FindingKind : uint8_t {
  OutsideRegions,     // an access outside every region
  OutOfBounds,        // past either end of a region (a pool block, a HOB, a board buffer)
  UseAfterFree,       // any access to a freed pool block
  BadFree,            // FreePool of an address that is not a live block (a double or bad free)
  WriteToCode,        // a write to the image's code or constants
  WriteToReadOnly,    // a write to the HOB list, a platform table or another read-only region
  UninitialisedRead,  // a read of pool bytes that nothing has written since their allocation
  UnloadedImage,      // any access to the image after the firmware unloaded it
};
const char *FindingKindName(FindingKind Kind);

struct MemoryFinding {
  FindingKind Kind = FindingKind::OutsideRegions;
  AccessKind Access = AccessKind::Read;
  uint64_t Address = 0;
  uint64_t Width = 0;
  // The guest instruction that made the access; for a platform routine, the guest's return
  // address of its call; 0 for the board.
  uint64_t Instruction = 0;
  std::string Routine;  // a platform routine or board component; empty for guest code
  std::string Region;  // the region concerned, or the nearest one
  int64_t Offset = 0;  // of Address from that region's start
  uint64_t Count = 1;  // the same finding repeated by the same instruction
};

enum class RegionKind : uint8_t {
  ImageHeaders,
  ImageCode,
  ImageConstants,
  ImageData,
  Stack,
  Pool,
  Hob,
  PlatformTable,
  BoardBuffer,
  Device,
};

class MemoryCheck {
 public:
  static constexpr uint8_t kRead = 1, kWrite = 2;
  static constexpr size_t kMaxFindings = 64;
  // An access this close past a region's end (or before its start) is out of its bounds, not
  // outside every region. Pool blocks are placed at least this far apart.
  static constexpr uint64_t kSlack = 32;  // vp::kBlockGap

  // Forgets regions, shadows and findings; keeps the memory for the next run.
  void Reset();

  // ---- regions ----
  void AddRegion(uint64_t Start, uint64_t Size, RegionKind Kind, uint8_t Rights, std::string Name);
  // Headers (read), code and constants, data, with the sections' own permissions.
  void AddImage(const PeImage &Image);
  // The platform's tables, its protocol interfaces, the HOB list one HOB at a time, the device
  // windows; pool blocks and protocols that appear later are picked up as they appear.
  void AddPlatform(const vp::Platform &P);
  // A pool block the board made (initialised) gets this name in findings.
  void Label(uint64_t Start, std::string Name);
  // After an entry that failed: the image's memory is no longer the driver's.
  void UnloadImage();
  bool ImageUnloaded() const { return ImageUnloaded_; }

  // ---- accesses ----
  // A load or store of the emulated processor; Instruction is the instruction making it.
  void OnAccess(uint64_t Address, uint64_t Width, bool Write, uint64_t Instruction) {
    if (Pending()) Sync();
    if (!Allowed(Address, Width, Write)) Check(Address, Width, Write ? AccessKind::Write : AccessKind::Read, Instruction, {});
  }
  // The same, with the instruction asked for only when the access needs the whole check.
  template <class InstructionOf>
  void OnAccessBy(uint64_t Address, uint64_t Width, bool Write, InstructionOf &&Instruction) {
    if (Pending()) Sync();
    if (!Allowed(Address, Width, Write))
      Check(Address, Width, Write ? AccessKind::Write : AccessKind::Read, Instruction(), {});
  }
  // Guest code running at Address (only of interest once the image is unloaded).
  void OnExecute(uint64_t Address);
  // An access that a platform routine or the board makes for the guest (or on its memory);
  // Caller is the guest's return address of the routine's call (0 for the board).
  void HostAccess(uint64_t Address, uint64_t Length, bool Write, std::string_view Routine, uint64_t Caller = 0);
  // FreePool of Address has answered (Routine and Caller as for HostAccess).
  void Freed(uint64_t Address, std::string_view Routine, uint64_t Caller);
  // Takes in what the platform made since the last call: new pool blocks, newly installed
  // protocols.
  void Sync();

  // Called with each new finding as it is made (not for repeats, which only count), while the
  // access that made it is still under way: the point where a debugger can stop the guest.
  std::function<void(const MemoryFinding &)> OnFinding;

  const std::vector<MemoryFinding> &Findings() const { return Findings_; }
  std::vector<MemoryFinding> &Findings() { return Findings_; }
  uint64_t Dropped() const { return Dropped_.size(); }  // findings beyond kMaxFindings

  struct Region {
    uint64_t Start = 0, End = 0;
    RegionKind Kind = RegionKind::BoardBuffer;
    uint8_t Rights = 0;
    bool Freed = false;
    bool Unloaded = false;
    uint64_t Shadow = ~0ull;     // index of its first shadow byte; ~0: not tracked
    uint64_t Uninitialised = 0;  // shadow bytes not yet written
    std::string Name;
  };
  const std::vector<Region> &Regions() const { return Regions_; }

 private:
  // The platform made pool blocks or installed protocols since the last Sync.
  bool Pending() const {
    return Pool_ && (Pool_->size() != PoolSeen_ || *BoardInstalls_ != ProtocolsSeen_);
  }
  void Check(uint64_t Address, uint64_t Width, AccessKind Access, uint64_t Instruction, std::string_view Routine);
  Region *Find(uint64_t Address);
  Region *Near(uint64_t Address, uint64_t Width, int64_t &Offset);
  bool Mapped(uint64_t Address) const;
  void MarkWritten(Region &R, uint64_t Address, uint64_t Width);
  bool AllWritten(const Region &R, uint64_t Address, uint64_t Width) const;
  void Report(FindingKind Kind, AccessKind Access, uint64_t Address, uint64_t Width, uint64_t Instruction,
              std::string_view Routine, const Region *R, int64_t Offset);
  void SyncProtocols();

  std::vector<Region> Regions_;  // sorted by Start, not overlapping
  // The region that the last access passed in, for each of 256 lines of 64 bytes (by the
  // address's bits above the line's): most accesses find theirs here. Cleared when regions move.
  static constexpr unsigned kLines = 256;
  Region *Lines_[kLines] = {};
  static unsigned LineOf(uint64_t Address) { return (unsigned)(Address >> 6) % kLines; }
  void ForgetCache() { std::fill(std::begin(Lines_), std::end(Lines_), nullptr); }
  // An access that its line's region lets through as it stands; a store marks the bytes of a
  // pool block written. False: the whole check decides.
  bool Allowed(uint64_t Address, uint64_t Width, bool Write) {
    Region *R = Lines_[LineOf(Address)];
    if (!R || Address < R->Start || Address >= R->End || Width > R->End - Address ||
        !(R->Rights & (Write ? kWrite : kRead)) || R->Freed || R->Unloaded)
      return false;
    if (R->Uninitialised == 0) return true;
    if (Write) {
      MarkWritten(*R, Address, Width);
      return true;
    }
    return AllWritten(*R, Address, Width);
  }
  std::vector<uint8_t> Shadow_;  // 1: written
  std::vector<MemoryFinding> Findings_;
  // The findings beyond kMaxFindings, as the keys that tell findings apart (each counted once,
  // however often its access repeats).
  std::set<std::tuple<int, int, uint64_t, std::string, uint64_t>> Dropped_;
  const vp::Platform *Platform_ = nullptr;
  const std::vector<vp::PoolBlock> *Pool_ = nullptr;  // the platform's, while it is set
  const uint64_t *BoardInstalls_ = nullptr;
  size_t PoolSeen_ = 0;
  uint64_t ProtocolsSeen_ = 0;  // the board's protocol installs looked at
  std::unordered_set<uint64_t> Interfaces_;
  uint64_t ImageStart_ = 0, ImageEnd_ = 0, ImageLoadedEnd_ = 0;
  bool ImageUnloaded_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> Devices_;  // mapped device windows
};

}  // namespace boardsim
