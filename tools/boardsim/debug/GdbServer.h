// gdb on the virtual board: a server of gdb's remote serial protocol for the emulated processor,
// on a loopback TCP port. It stops the guest before the image's first instruction and then where
// gdb asks (breakpoints, watchpoints, single steps, an interrupt), at the instruction
// of each new memory-checker finding (as a memory fault, SIGSEGV) and where a run ends early;
// gdb reads and writes the guest's registers and memory. When the board's run is over, gdb sees
// the process exit with boardsim's exit status.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Machine.h"

namespace boardsim {

class GdbServer : public GuestDebugger {
 public:
  // gdb reads the guest's calls here (GdbUnwind.py): the number of calls (8 bytes), then per
  // call, innermost first, where its return address lies, that address and the routine called
  // (8 bytes each). The guest sees nothing at these addresses.
  static constexpr uint64_t kCallWindow = Machine::kTrapBase + Machine::kTrapSize;
  static constexpr uint64_t kCallWindowCalls = 256;

  // Listens on 127.0.0.1:Port (0: a free port, see Port()); throws InputError when it cannot.
  explicit GdbServer(uint16_t Port);
  ~GdbServer() override;
  GdbServer(const GdbServer &) = delete;
  GdbServer &operator=(const GdbServer &) = delete;

  uint16_t Port() const { return Port_; }
  // Waits at most Seconds for gdb to connect; false when none did.
  bool Accept(int Seconds);
  // From now on the machine's guest runs under gdb: it stops before its first instruction.
  void Attach(Machine &M);
  // The board's run is over: gdb sees the process exit with Status, and the connection closes.
  void Exit(int Status);

  void BeforeInstruction(uint64_t Address) override;
  void AfterAccess(uint64_t Address, uint64_t Width, bool Write) override;
  void RunEnded(const RunOutcome &Outcome) override;

 private:
  enum class Mode { Stopped, Continue, Step };
  struct Packet {
    bool Ok = false;  // false: the connection is gone
    std::string Body;
    bool Interrupt = false;
  };

  void Stop(const std::string &Reply);
  Packet Receive();
  bool Send(const std::string &Body);
  bool SendRaw(const std::string &Bytes);
  int ReadByte();
  void Detach();
  // Handles one packet while stopped; true when the guest is to go on.
  bool Handle(const std::string &Body, const std::string &StopReply);
  struct PacketHandler {
    const char *Name;
    bool Whole;  // the packet is exactly Name (else Name begins it)
    bool (GdbServer::*Run)(const std::string &Body, const std::string &StopReply);
  };
  static const PacketHandler kPackets[];
  bool StopReplyPacket(const std::string &Body, const std::string &StopReply);
  bool ReadRegistersPacket(const std::string &Body, const std::string &StopReply);
  bool WriteRegistersPacket(const std::string &Body, const std::string &StopReply);
  bool ReadRegisterPacket(const std::string &Body, const std::string &StopReply);
  bool WriteRegisterPacket(const std::string &Body, const std::string &StopReply);
  bool ReadMemoryPacket(const std::string &Body, const std::string &StopReply);
  bool WriteMemoryPacket(const std::string &Body, const std::string &StopReply);
  bool PointPacket(const std::string &Body, const std::string &StopReply);
  bool ResumePacket(const std::string &Body, const std::string &StopReply);
  bool OkPacket(const std::string &Body, const std::string &StopReply);
  bool DetachPacket(const std::string &Body, const std::string &StopReply);
  bool KillPacket(const std::string &Body, const std::string &StopReply);
  bool ContActionsPacket(const std::string &Body, const std::string &StopReply);
  bool ContPacket(const std::string &Body, const std::string &StopReply);
  bool SupportedPacket(const std::string &Body, const std::string &StopReply);
  bool AttachedPacket(const std::string &Body, const std::string &StopReply);
  bool ThreadPacket(const std::string &Body, const std::string &StopReply);
  bool CrcPacket(const std::string &Body, const std::string &StopReply);
  bool FirstThreadsPacket(const std::string &Body, const std::string &StopReply);
  bool MoreThreadsPacket(const std::string &Body, const std::string &StopReply);
  bool TargetXmlPacket(const std::string &Body, const std::string &StopReply);
  bool XferErrorPacket(const std::string &Body, const std::string &StopReply);
  bool NoAckPacket(const std::string &Body, const std::string &StopReply);
  std::string ReadRegisters();
  std::string ReadRegister(size_t Number);
  bool WriteRegister(size_t Number, const uint8_t *Bytes, size_t Length);
  std::string ReadMemory(uint64_t Address, uint64_t Length);
  bool WriteMemory(uint64_t Address, const std::vector<uint8_t> &Bytes);
  bool Accessible(uint64_t Address, uint64_t Length) const;
  void Resume(const std::string &Action);
  bool InterruptArrived();
  void TrackFrames(uint64_t Address);
  void StopAtFinding();
  std::vector<uint8_t> CallWindow() const;

  int Listener_ = -1, Peer_ = -1;
  uint16_t Port_ = 0;
  Machine *M_ = nullptr;
  bool Ack_ = true;
  Mode Mode_ = Mode::Stopped;
  bool First_ = true;      // stop before the first instruction
  bool Awaiting_ = false;  // gdb resumed the guest and waits for a stop reply
  size_t StepDepth_ = 0;   // platform routines waiting for guest code when the step began
  size_t FindingsSeen_ = 0;
  bool InAccess_ = false;   // stopped within an instruction: it has not ended yet
  uint64_t Countdown_ = 0;  // instructions until the next look for an interrupt
  std::vector<uint64_t> Software_, Hardware_;
  // Watchpoints on the guest's own loads and stores (seen through the memory checker's hook).
  struct Watch {
    uint64_t Type, Address, Length;  // Z2 write, Z3 read, Z4 either
  };
  std::vector<Watch> Watches_;
  std::string WatchHit_;  // the stop reply due once the instruction that hit a watchpoint ends
  std::string Input_;  // bytes received and not yet handled
  // The guest's calls as they ran, innermost last: where each return address lies, the address
  // it returns to and the routine called (0 for a platform routine that called guest code).
  // gdb's unwinder for the board reads them, since the image carries no unwind tables.
  struct Call {
    uint64_t Slot, Return, Routine;
  };
  std::vector<Call> Calls_;
  uint64_t PreviousAddress_ = 0, PreviousRsp_ = 0;
};

}  // namespace boardsim
