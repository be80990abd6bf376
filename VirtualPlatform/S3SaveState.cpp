#include "S3SaveState.h"

#include <cstring>

#include "Firmware/Guids.h"
#include "Platform.h"
#include "Smm.h"

namespace vp {
namespace {

constexpr uint64_t kMaxBufferBytes = 1 << 20;

// A unit the driver hands over; false (and the run ends on the board) when it may not be read.
bool ReadUnit(const void *Pointer, unsigned Bytes, uint64_t &Value) {
  // Clearing all eight bytes first leaves the upper ones 0 when a narrower unit is read.
  Value = 0;
  return Board().ReadGuest(Pointer, &Value, Bytes);
}

// Applies a fault rule, logs the call and keeps it. A fault that does not perform the work
// keeps the entry out of the script.
EFI_STATUS Finish(BootScriptEntry Entry, EFI_STATUS Status, const char *Refusal) {
  Platform &P = Board();
  Entry.Status = Status;
  Entry.Recorded = !EFI_ERROR(Status);
  if (!Entry.Recorded) Entry.Refusal = Refusal;
  if (const FaultRule *F = P.TakeFault(Service::S3SaveStateWrite, Entry.OpCode, Entry.Address)) {
    if (Entry.Recorded) {
      Entry.Status = F->Status;
      Entry.Recorded = F->Perform;
      Entry.FaultRule = int(F - P.Faults.data());
      if (!Entry.Recorded) Entry.Refusal = "a fault rule answered";
    } else {
      P.DropFault();
    }
  }
  P.Log(Service::S3SaveStateWrite,
        {Entry.OpCode, Entry.Width, Entry.Address, Entry.Count, Entry.Value, Entry.Data, Entry.Mask}, Entry.Status);
  EFI_STATUS Result = Entry.Status;
  S3SaveState().Record(std::move(Entry));
  return Result;
}

EFI_STATUS EFIAPI S3Write(const EFI_S3_SAVE_STATE_PROTOCOL *This, UINTN OpCode, ...) {
  BootScriptEntry Entry;
  Entry.OpCode = OpCode;
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, OpCode);
  EFI_STATUS Status = EFI_SUCCESS;
  const char *Refusal = "";
  const BootScriptOpCode *Row = FindBootScriptOpCode(OpCode);
  if (Row == nullptr) {
    Status = EFI_UNSUPPORTED;
    Refusal = "the board's Write takes no such opcode";
  } else if (!Row->ReadWrite) {
    Entry.Width = __builtin_va_arg(Args, UINT32);
    Entry.Address = __builtin_va_arg(Args, UINT64);
    Entry.Count = __builtin_va_arg(Args, UINTN);
    const void *Buffer = __builtin_va_arg(Args, const void *);
    unsigned Bytes = BootScriptWidthBytes(Entry.Width);
    if (Bytes == 0 || Buffer == nullptr || Entry.Count == 0 || Entry.Count > kMaxBufferBytes / Bytes) {
      Status = EFI_INVALID_PARAMETER;
      Refusal = "its width, count or buffer is not one Write takes";
    } else if (!Board().Keep(0, Entry.Count * Bytes)) {
      Status = EFI_OUT_OF_RESOURCES;
      Refusal = "the run keeps no more data";
    } else {
      Entry.Buffer.resize(Entry.Count * Bytes);
      if (!Board().ReadGuest(Buffer, Entry.Buffer.data(), Entry.Buffer.size()) ||
          !ReadUnit(Buffer, Bytes, Entry.Value)) {
        Entry.Buffer.clear();
        Status = EFI_INVALID_PARAMETER;
        Refusal = "its buffer cannot be read";
      }
    }
  } else {
    Entry.Width = __builtin_va_arg(Args, UINT32);
    Entry.Address = __builtin_va_arg(Args, UINT64);
    const void *Data = __builtin_va_arg(Args, const void *);
    const void *Mask = __builtin_va_arg(Args, const void *);
    unsigned Bytes = BootScriptWidthBytes(Entry.Width);
    if (Bytes == 0 || Data == nullptr || Mask == nullptr) {
      Status = EFI_INVALID_PARAMETER;
      Refusal = "its width, data or mask is not one Write takes";
    } else if (!ReadUnit(Data, Bytes, Entry.Data) || !ReadUnit(Mask, Bytes, Entry.Mask)) {
      Status = EFI_INVALID_PARAMETER;
      Refusal = "its data or mask cannot be read";
    }
  }
  __builtin_ms_va_end(Args);
  if (This != S3SaveState().Interface()) {
    Status = EFI_INVALID_PARAMETER;
    Refusal = "called with another instance than the protocol's";
  }
  // From the SMM ready-to-lock point on the firmware keeps the boot script as it stands: a write
  // is refused, and nothing is recorded (OVMF does the same).
  if (!EFI_ERROR(Status) && SmmReadyToLockInstalled()) {
    Status = EFI_OUT_OF_RESOURCES;
    Refusal = "after SMM ready-to-lock the boot script stays as it stands";
  }
  return Finish(std::move(Entry), Status, Refusal);
}

}  // namespace

const BootScriptOpCode *FindBootScriptOpCode(uint64_t OpCode) {
  for (const BootScriptOpCode &Row : kBootScriptOpCodes)
    if (Row.OpCode == OpCode) return &Row;
  return nullptr;
}

bool IsReadWriteOpCode(uint64_t OpCode) {
  const BootScriptOpCode *Row = FindBootScriptOpCode(OpCode);
  return Row != nullptr && Row->ReadWrite;
}

std::string OpCodeName(uint64_t OpCode) {
  const BootScriptOpCode *Row = FindBootScriptOpCode(OpCode);
  return Row != nullptr ? Row->Name : "OPCODE_" + std::to_string(OpCode);
}

unsigned BootScriptWidthBytes(uint32_t Width) {
  switch (Width) {
    case EfiBootScriptWidthUint8:
      return 1;
    case EfiBootScriptWidthUint16:
      return 2;
    case EfiBootScriptWidthUint32:
      return 4;
    case EfiBootScriptWidthUint64:
      return 8;
    default:
      return 0;
  }
}

EFI_S3_SAVE_STATE_PROTOCOL *S3SaveStateModel::Install() {
  return InstallInterface(gEfiS3SaveStateProtocolGuid, [](EFI_S3_SAVE_STATE_PROTOCOL &I) {
    I.Write = Export<EFI_S3_SAVE_STATE_WRITE>(reinterpret_cast<void *>(S3Write), Service::S3SaveStateWrite);
    // Write is the one member served here; callers have to test the other three for null.
    I.Insert = nullptr;
    I.Label = nullptr;
    I.Compare = nullptr;
  });
}

// Filters on Recorded and not on Status, because a fault rule can return an error for an entry
// that was kept. The result is a copy, unaffected by later Write calls.
std::vector<BootScriptEntry> S3SaveStateModel::Script() const {
  std::vector<BootScriptEntry> Out;
  for (const BootScriptEntry &E : Calls())
    if (E.Recorded) Out.push_back(E);
  return Out;
}

}  // namespace vp
