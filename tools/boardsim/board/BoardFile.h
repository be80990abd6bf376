// The board description: what the virtual board holds when the image starts and what other
// components do after its entry. Read from a JSON file (or the embedded default) and checked
// strictly: an unknown field or a value of the wrong type is an error naming the field.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DebugAgent.h"
#include "HeapBufferHobs.h"
#include "Platform.h"
#include "S3SaveTable.h"

namespace boardsim {

// What a board may hold, so that it fits the board's memory with room for the run.
constexpr size_t kHeapBufferLimit = 1024;                 // heap buffers
constexpr uint64_t kHeapBufferBytesLimit = 8ull << 20;    // their bytes together
constexpr uint64_t kHeapBufferDataLimit = 0xFFF8 - 40;    // one buffer: a HOB's 16-bit length less its headers
constexpr size_t kPcdBufferLimit = 256;                   // PCD buffers
constexpr uint64_t kPcdBufferBytesLimit = 4ull << 20;     // their bytes together
constexpr size_t kSubsystemIdLimit = 4096;                // subsystem-ID entries
constexpr size_t kPciDeviceLimit = 256;                   // PCI functions
constexpr size_t kFaultLimit = 256;                       // fault rules
constexpr size_t kSequenceLimit = 10000;                  // steps after the entry
// Instructions of the whole run: a `rep movsb` (a load and a store each round) takes about 6 s
// on the release build and 44 s on the sanitizer build, whose hooks and allocations cost about
// seven times as much (400,000,000 took minutes there).
constexpr uint64_t kInstructionBudgetLimit = 60000000;
// Host budgets of a run, so that any input within the limits ends within a minute and 1 GiB
// of host memory: what the platform keeps of the run, each record counted at what it costs the
// report (a quarter of a million records), and the work of S3 resumes (registers captured
// and compared, units replayed). A board may set smaller ones.
constexpr uint64_t kKeptBytesBudgetLimit = 64ull << 20;
constexpr uint64_t kResumeWorkBudgetLimit = 300000000;

struct HeapBufferSpec {
  vp::HeapBuffer Buffer;  // header values and data bytes (a debug buffer's header among them)
  std::optional<uint16_t> HobLength;  // the HOB's length as it stands: its bytes cut or padded to it
  bool operator==(const HeapBufferSpec &) const = default;
};

struct S3TableSpec {
  uint32_t Signature = vp::kS3SaveTableSignature;  // "QS3T"
  uint64_t Size = 0x100;
  uint64_t BoundaryOffset = 0x80;
  uint32_t BoundaryMarker = vp::kS3SaveTableBoundaryMarker;
  uint64_t EndOffset = 0x90;
  bool operator==(const S3TableSpec &) const = default;
};

struct SequenceStep {
  // WalkHeapBufferLists: another driver locates HEAP_BUFFER_LIST_PROTOCOL and walks every node.
  enum Kind { CallSlot, InstallProtocol, ReadyToBoot, S3Resume, WalkHeapBufferLists } Action = CallSlot;
  int Slot = 0;
  std::string Protocol;
  uint8_t Fill = 0xEE;  // destination block of slot 7
  bool operator==(const SequenceStep &) const = default;
};

// Each step's action as a board file names it, which the parser reads and the writer writes.
struct SequenceAction {
  SequenceStep::Kind Kind;
  const char *Name;
};
inline constexpr SequenceAction kSequenceActions[] = {
    {SequenceStep::CallSlot, "call_slot"},
    {SequenceStep::InstallProtocol, "install_protocol"},
    {SequenceStep::ReadyToBoot, "ready_to_boot"},
    {SequenceStep::S3Resume, "s3_resume"},
    {SequenceStep::WalkHeapBufferLists, "walk_heap_buffer_lists"},
};
const char *SequenceActionName(SequenceStep::Kind Kind);

// A function on a PCI bus, as the ECAM window serves it.
struct PciDeviceSpec {
  uint8_t Bus = 0, Device = 0, Function = 0;
  uint16_t VendorId = 0x1E5A, DeviceId = 0x0100;
  std::map<uint16_t, uint32_t> Registers32;
  std::map<uint16_t, uint8_t> Registers8;
  std::optional<std::map<uint32_t, uint32_t>> Indexed;  // index/data pair at 0x48/0x4C
  bool operator==(const PciDeviceSpec &) const = default;
};

struct BoardDescription {
  std::string Name;  // file name, or "default"
  std::string Description;
  std::optional<std::vector<uint8_t>> Setup;  // absent: no Setup variable
  uint32_t SetupAttributes = 7;
  std::vector<HeapBufferSpec> HeapBuffers;
  bool HeapBufferListOfAnotherDriver = false;
  std::map<uint64_t, uint64_t> Pcds;
  std::optional<std::vector<std::pair<uint64_t, uint32_t>>> SubsystemIds;  // key, value
  bool SubsystemIdsTerminated = true;                                      // the all-ones key after the list
  std::map<uint64_t, std::vector<uint8_t>> PcdBuffers;   // token to the bytes of a buffer it points at
  std::optional<std::vector<PciDeviceSpec>> PciDevices;  // absent: the board's standard bus 0
  // The window at 0xE0000000: whether it reaches the functions, what it reads where none answers.
  bool EcamWindowDecodes = true;
  uint32_t EcamUnmappedReads = 0xFFFFFFFF;
  std::map<uint32_t, uint64_t> Msrs;
  std::optional<uint64_t> Dr2, Dr3, Dr7, Cr4;
  // COM1 at 0x3F8: the status read from which the UART shows ready (0: never), again after
  // every transmitted byte when RestartAfterWrite.
  uint64_t UartReadyAtRead = 1;
  bool UartRestartAfterWrite = false;
  bool ProbeAnswers = false;
  uint32_t ProbeUpperBits = 0;
  uint64_t TscStep = 100000000;
  uint64_t InstructionBudget = 50000000;
  uint64_t KeptBytesBudget = kKeptBytesBudgetLimit;
  uint64_t ResumeWorkBudget = kResumeWorkBudgetLimit;
  std::vector<std::string> Protocols;        // installed before the entry
  std::optional<S3TableSpec> S3SaveTable;    // attached to the shared data after the entry
  bool SmmMessageBuffer = true;              // PCD 716 gets a 40-byte buffer
  bool S3SharedDataOfAnotherModule = false;  // PCD 715 holds a block another module made
  std::vector<vp::FaultRule> Faults;
  std::vector<SequenceStep> Sequence;
  // The chipset registers by address: the starting value, and the power-on value they take
  // again after S3 (the starting value unless given).
  struct ChipsetRegisterSpec {
    std::optional<uint32_t> Value, PowerOn;
    bool operator==(const ChipsetRegisterSpec &) const = default;
  };
  std::map<uint64_t, ChipsetRegisterSpec> ChipsetRegisters;
  // Every field alike (the name too).
  bool operator==(const BoardDescription &) const = default;
};

// Appends an S3 suspend and resume to the board's sequence.
void AppendS3Resume(BoardDescription &Board);

// Throws InputError ("board file X: field 'a.b' ...").
BoardDescription ParseBoard(const std::string &Text, const std::string &Name, const std::string &Directory);
BoardDescription ReadBoardFile(const std::string &Path);
BoardDescription DefaultBoard();
const char *DefaultBoardText();

// The board as a board file: what ParseBoard reads back as the same board (setup files inlined).
std::string BoardToText(const BoardDescription &Board);

// Protocol names a board may list, and what each stands for.
const std::vector<std::string> &KnownProtocols();

// The services a fault rule may name, in the order of the service table (vp::kServices).
// HandsBack: the service returns something through a pointer (a buffer, an event, an
// interface, data), so a success without the work is refused.
struct FaultService {
  vp::Service Id;
  const char *Name;
  bool HandsBack;
};
const std::vector<FaultService> &KnownFaultServices();

}  // namespace boardsim
