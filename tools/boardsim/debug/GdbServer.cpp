// The gdb server: gdb's remote serial protocol over one loopback TCP connection, for the
// emulated processor. The guest stops only at instruction boundaries outside the trap page, so
// that a platform routine, with any guest code it calls, runs whole within a single step.
#include "GdbServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Arena.h"
#include "MemoryCheck.h"
#include "PeImage.h"

namespace boardsim {

namespace {

constexpr size_t kPacketLimit = 0x4000;     // the largest packet gdb may send (qSupported)
constexpr uint64_t kMemoryChunk = 0x1000;   // the most bytes one m packet reads
constexpr uint64_t kInterruptPolls = 4096;  // instructions between looks for gdb's interrupt

// gdb's signal numbers in stop replies.
constexpr int kSigInt = 2, kSigTrap = 5, kSigAbrt = 6, kSigSegv = 11, kSigStop = 17, kSigXcpu = 24;

// The registers as the target description numbers them: the amd64 layout of the i386 core and
// SSE features.
struct RegisterInfo {
  const char *Name;
  int Uc;             // Unicorn's register, or 0 for one that reads as 0 and ignores writes
  unsigned Bytes;     // in the g packet
  const char *Type;   // in the target description
  const char *Group;  // nullptr: the feature's default
  bool Writable;
};

constexpr RegisterInfo kRegisters[] = {
    {"rax", UC_X86_REG_RAX, 8, "int64", nullptr, true},
    {"rbx", UC_X86_REG_RBX, 8, "int64", nullptr, true},
    {"rcx", UC_X86_REG_RCX, 8, "int64", nullptr, true},
    {"rdx", UC_X86_REG_RDX, 8, "int64", nullptr, true},
    {"rsi", UC_X86_REG_RSI, 8, "int64", nullptr, true},
    {"rdi", UC_X86_REG_RDI, 8, "int64", nullptr, true},
    {"rbp", UC_X86_REG_RBP, 8, "data_ptr", nullptr, true},
    {"rsp", UC_X86_REG_RSP, 8, "data_ptr", nullptr, true},
    {"r8", UC_X86_REG_R8, 8, "int64", nullptr, true},
    {"r9", UC_X86_REG_R9, 8, "int64", nullptr, true},
    {"r10", UC_X86_REG_R10, 8, "int64", nullptr, true},
    {"r11", UC_X86_REG_R11, 8, "int64", nullptr, true},
    {"r12", UC_X86_REG_R12, 8, "int64", nullptr, true},
    {"r13", UC_X86_REG_R13, 8, "int64", nullptr, true},
    {"r14", UC_X86_REG_R14, 8, "int64", nullptr, true},
    {"r15", UC_X86_REG_R15, 8, "int64", nullptr, true},
    {"rip", UC_X86_REG_RIP, 8, "code_ptr", nullptr, true},
    {"eflags", UC_X86_REG_EFLAGS, 4, "boardsim_eflags", nullptr, true},
    // Segment registers are fixed in 64-bit mode as the board sets it up.
    {"cs", UC_X86_REG_CS, 4, "int32", nullptr, false},
    {"ss", UC_X86_REG_SS, 4, "int32", nullptr, false},
    {"ds", UC_X86_REG_DS, 4, "int32", nullptr, false},
    {"es", UC_X86_REG_ES, 4, "int32", nullptr, false},
    {"fs", UC_X86_REG_FS, 4, "int32", nullptr, false},
    {"gs", UC_X86_REG_GS, 4, "int32", nullptr, false},
    {"st0", UC_X86_REG_FP0, 10, "i387_ext", nullptr, true},
    {"st1", UC_X86_REG_FP1, 10, "i387_ext", nullptr, true},
    {"st2", UC_X86_REG_FP2, 10, "i387_ext", nullptr, true},
    {"st3", UC_X86_REG_FP3, 10, "i387_ext", nullptr, true},
    {"st4", UC_X86_REG_FP4, 10, "i387_ext", nullptr, true},
    {"st5", UC_X86_REG_FP5, 10, "i387_ext", nullptr, true},
    {"st6", UC_X86_REG_FP6, 10, "i387_ext", nullptr, true},
    {"st7", UC_X86_REG_FP7, 10, "i387_ext", nullptr, true},
    {"fctrl", UC_X86_REG_FPCW, 4, "int", "float", true},
    {"fstat", UC_X86_REG_FPSW, 4, "int", "float", true},
    {"ftag", UC_X86_REG_FPTAG, 4, "int", "float", true},
    {"fiseg", 0, 4, "int", "float", false},
    {"fioff", 0, 4, "int", "float", false},
    {"foseg", 0, 4, "int", "float", false},
    {"fooff", 0, 4, "int", "float", false},
    {"fop", 0, 4, "int", "float", false},
    {"xmm0", UC_X86_REG_XMM0, 16, "boardsim_vec128", nullptr, true},
    {"xmm1", UC_X86_REG_XMM1, 16, "boardsim_vec128", nullptr, true},
    {"xmm2", UC_X86_REG_XMM2, 16, "boardsim_vec128", nullptr, true},
    {"xmm3", UC_X86_REG_XMM3, 16, "boardsim_vec128", nullptr, true},
    {"xmm4", UC_X86_REG_XMM4, 16, "boardsim_vec128", nullptr, true},
    {"xmm5", UC_X86_REG_XMM5, 16, "boardsim_vec128", nullptr, true},
    {"xmm6", UC_X86_REG_XMM6, 16, "boardsim_vec128", nullptr, true},
    {"xmm7", UC_X86_REG_XMM7, 16, "boardsim_vec128", nullptr, true},
    {"xmm8", UC_X86_REG_XMM8, 16, "boardsim_vec128", nullptr, true},
    {"xmm9", UC_X86_REG_XMM9, 16, "boardsim_vec128", nullptr, true},
    {"xmm10", UC_X86_REG_XMM10, 16, "boardsim_vec128", nullptr, true},
    {"xmm11", UC_X86_REG_XMM11, 16, "boardsim_vec128", nullptr, true},
    {"xmm12", UC_X86_REG_XMM12, 16, "boardsim_vec128", nullptr, true},
    {"xmm13", UC_X86_REG_XMM13, 16, "boardsim_vec128", nullptr, true},
    {"xmm14", UC_X86_REG_XMM14, 16, "boardsim_vec128", nullptr, true},
    {"xmm15", UC_X86_REG_XMM15, 16, "boardsim_vec128", nullptr, true},
    {"mxcsr", UC_X86_REG_MXCSR, 4, "boardsim_mxcsr", "vector", true},
};
constexpr size_t kRegisterCount = sizeof kRegisters / sizeof kRegisters[0];
constexpr size_t kFirstSse = 40;

// The target description: x86-64 with the i386 core and SSE features, as gdb's remote protocol
// documents them (feature and register names fixed, types our own).
std::string TargetDescription() {
  std::string X =
      "<?xml version=\"1.0\"?>\n<target version=\"1.0\">\n<architecture>i386:x86-64</architecture>\n"
      "<feature name=\"org.gnu.gdb.i386.core\">\n"
      "<flags id=\"boardsim_eflags\" size=\"4\">\n";
  const std::pair<const char *, int> Flags[] = {
      {"CF", 0},  {"PF", 2},  {"AF", 4},  {"ZF", 6},  {"SF", 7},  {"TF", 8},   {"IF", 9},   {"DF", 10},
      {"OF", 11}, {"NT", 14}, {"RF", 16}, {"VM", 17}, {"AC", 18}, {"VIF", 19}, {"VIP", 20}, {"ID", 21}};
  for (auto [Name, Bit] : Flags)
    X += "  <field name=\"" + std::string(Name) + "\" start=\"" + std::to_string(Bit) + "\" end=\"" +
         std::to_string(Bit) + "\"/>\n";
  X += "</flags>\n";
  auto Reg = [&](size_t N) {
    const RegisterInfo &R = kRegisters[N];
    X += "<reg name=\"" + std::string(R.Name) + "\" bitsize=\"" + std::to_string(R.Bytes * 8) + "\" type=\"" + R.Type +
         "\" regnum=\"" + std::to_string(N) + "\"" + (R.Group ? std::string(" group=\"") + R.Group + "\"" : "") +
         "/>\n";
  };
  for (size_t N = 0; N < kFirstSse; N++) Reg(N);
  X += "</feature>\n<feature name=\"org.gnu.gdb.i386.sse\">\n"
       "<vector id=\"boardsim_v4f\" type=\"ieee_single\" count=\"4\"/>\n"
       "<vector id=\"boardsim_v2d\" type=\"ieee_double\" count=\"2\"/>\n"
       "<vector id=\"boardsim_v16i8\" type=\"int8\" count=\"16\"/>\n"
       "<vector id=\"boardsim_v8i16\" type=\"int16\" count=\"8\"/>\n"
       "<vector id=\"boardsim_v4i32\" type=\"int32\" count=\"4\"/>\n"
       "<vector id=\"boardsim_v2i64\" type=\"int64\" count=\"2\"/>\n"
       "<union id=\"boardsim_vec128\">\n"
       "  <field name=\"v4_float\" type=\"boardsim_v4f\"/>\n  <field name=\"v2_double\" type=\"boardsim_v2d\"/>\n"
       "  <field name=\"v16_int8\" type=\"boardsim_v16i8\"/>\n  <field name=\"v8_int16\" type=\"boardsim_v8i16\"/>\n"
       "  <field name=\"v4_int32\" type=\"boardsim_v4i32\"/>\n  <field name=\"v2_int64\" type=\"boardsim_v2i64\"/>\n"
       "  <field name=\"uint128\" type=\"uint128\"/>\n</union>\n"
       "<flags id=\"boardsim_mxcsr\" size=\"4\">\n";
  const char *Mxcsr[] = {"IE", "DE", "ZE", "OE", "UE", "PE", "DAZ", "IM", "DM", "ZM", "OM", "UM", "PM", nullptr, "FZ"};
  for (int Bit = 0; Bit < 16; Bit++)
    if (Bit < 15 && Mxcsr[Bit])
      X += "  <field name=\"" + std::string(Mxcsr[Bit]) + "\" start=\"" + std::to_string(Bit) + "\" end=\"" +
           std::to_string(Bit) + "\"/>\n";
  X += "</flags>\n";
  for (size_t N = kFirstSse; N < kRegisterCount; N++) Reg(N);
  X += "</feature>\n</target>\n";
  return X;
}

const char kHexDigits[] = "0123456789abcdef";

std::string ToHex(const uint8_t *Bytes, size_t Length) {
  std::string Out;
  Out.reserve(2 * Length);
  for (size_t i = 0; i < Length; i++) {
    Out += kHexDigits[Bytes[i] >> 4];
    Out += kHexDigits[Bytes[i] & 15];
  }
  return Out;
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

bool FromHex(const std::string &Text, std::vector<uint8_t> &Bytes) {
  if (Text.size() % 2) return false;
  Bytes.clear();
  for (size_t i = 0; i < Text.size(); i += 2) {
    int Hi = HexValue(Text[i]), Lo = HexValue(Text[i + 1]);
    if (Hi < 0 || Lo < 0) return false;
    Bytes.push_back((uint8_t)(Hi << 4 | Lo));
  }
  return true;
}

// A hexadecimal number at Text[Pos], up to the next character that is not a digit.
bool ParseNumber(const std::string &Text, size_t &Pos, uint64_t &Value) {
  size_t Start = Pos;
  Value = 0;
  while (Pos < Text.size() && HexValue(Text[Pos]) >= 0) {
    if (Value >> 60) return false;
    Value = Value << 4 | (uint64_t)HexValue(Text[Pos++]);
  }
  return Pos > Start;
}

// "ADDR,LENGTH" followed by End (or the end of the text).
bool ParseRange(const std::string &Text, size_t Pos, uint64_t &Address, uint64_t &Length, char End, size_t *After) {
  if (!ParseNumber(Text, Pos, Address) || Pos >= Text.size() || Text[Pos++] != ',' || !ParseNumber(Text, Pos, Length))
    return false;
  if (End ? Pos >= Text.size() || Text[Pos] != End : Pos != Text.size()) return false;
  if (After) *After = Pos + 1;
  return true;
}

std::string Hex2(unsigned Value) {
  char T[4];
  std::snprintf(T, sizeof T, "%02x", Value & 0xFF);
  return T;
}

std::string HexNumber(uint64_t Value) {
  char T[24];
  std::snprintf(T, sizeof T, "%llx", (unsigned long long)Value);
  return T;
}

// Console output for gdb ("O" packet): gdb prints the text as it arrives.
std::string ConsoleOutput(const std::string &Text) {
  return "O" + ToHex(reinterpret_cast<const uint8_t *>(Text.data()), Text.size());
}

}  // namespace

GdbServer::GdbServer(uint16_t Port) {
  Listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Listener_ < 0) throw InputError(std::string("--gdb: cannot create a socket: ") + std::strerror(errno));
  int One = 1;
  setsockopt(Listener_, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(Listener_, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0 || listen(Listener_, 1) != 0) {
    std::string Why = std::strerror(errno);
    close(Listener_);
    Listener_ = -1;
    throw InputError("--gdb: cannot listen on 127.0.0.1:" + std::to_string(Port) + ": " + Why);
  }
  socklen_t Size = sizeof A;
  getsockname(Listener_, reinterpret_cast<sockaddr *>(&A), &Size);
  Port_ = ntohs(A.sin_port);
}

// The machine may be gone by now: Exit (or a detach) has unhooked the server from it.
GdbServer::~GdbServer() {
  if (Peer_ >= 0) close(Peer_);
  if (Listener_ >= 0) close(Listener_);
}

bool GdbServer::Accept(int Seconds) {
  pollfd P{Listener_, POLLIN, 0};
  int Left = Seconds * 1000;
  for (;;) {
    int N = poll(&P, 1, Left);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Peer_ = accept4(Listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (Peer_ >= 0) break;
    if (errno != EINTR && errno != ECONNABORTED) return false;
  }
  close(Listener_);
  Listener_ = -1;
  int One = 1;
  setsockopt(Peer_, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);  // one packet at a time, no waiting
  return true;
}

void GdbServer::Attach(Machine &M) {
  M_ = &M;
  M.SetDebugger(this);
  First_ = true;
}

void GdbServer::Detach() {
  if (Peer_ >= 0) close(Peer_);
  Peer_ = -1;
  Software_.clear();
  Hardware_.clear();
  Watches_.clear();
  WatchHit_.clear();
  Mode_ = Mode::Continue;
  Awaiting_ = false;
  if (M_) M_->SetDebugger(nullptr);
  M_ = nullptr;
}

void GdbServer::Exit(int Status) {
  if (Peer_ < 0) return;
  if (Awaiting_) Send("W" + Hex2((unsigned)Status));
  shutdown(Peer_, SHUT_WR);
  // Lets gdb read the reply before the connection goes: it closes its end on the exit. Two
  // seconds at most, whatever it sends meanwhile.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  pollfd P{Peer_, POLLIN, 0};
  char Drain[256];
  for (;;) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0 || poll(&P, 1, (int)Left.count()) <= 0 || read(Peer_, Drain, sizeof Drain) <= 0) break;
  }
  Detach();
}

// ---- the connection ----

int GdbServer::ReadByte() {
  if (Input_.empty()) {
    char Buffer[4096];
    ssize_t N;
    do {
      N = recv(Peer_, Buffer, sizeof Buffer, 0);
    } while (N < 0 && errno == EINTR);
    if (N <= 0) return -1;
    Input_.assign(Buffer, (size_t)N);
  }
  unsigned char C = (unsigned char)Input_.front();
  Input_.erase(0, 1);
  return C;
}

bool GdbServer::SendRaw(const std::string &Bytes) {
  size_t Done = 0;
  while (Done < Bytes.size()) {
    ssize_t N = send(Peer_, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Done += (size_t)N;
  }
  return true;
}

bool GdbServer::Send(const std::string &Body) {
  unsigned Sum = 0;
  for (unsigned char C : Body) Sum += C;
  std::string Framed = "$" + Body + "#" + Hex2(Sum);
  for (int Tries = 0; Tries < 3; Tries++) {
    if (Peer_ < 0 || !SendRaw(Framed)) return false;
    if (!Ack_) return true;
    int C = ReadByte();
    if (C < 0) return false;
    if (C == '+') return true;
    if (C != '-') {
      Input_.insert(Input_.begin(), (char)C);  // not an acknowledgement: the next packet
      return true;
    }
  }
  return true;
}

GdbServer::Packet GdbServer::Receive() {
  for (;;) {
    int C = ReadByte();
    if (C < 0) return {};
    if (C == 0x03) return {true, "", true};
    if (C != '$') continue;  // acknowledgements and noise between packets
    Packet P;
    unsigned Sum = 0;
    bool TooLong = false;
    for (;;) {
      C = ReadByte();
      if (C < 0) return {};
      if (C == '#') break;
      Sum += (unsigned)C;
      if (P.Body.size() < kPacketLimit)
        P.Body += (char)C;
      else
        TooLong = true;
    }
    int Hi = ReadByte(), Lo = ReadByte();
    if (Hi < 0 || Lo < 0) return {};
    bool Valid = !TooLong && HexValue((char)Hi) >= 0 && HexValue((char)Lo) >= 0 &&
                 (unsigned)(HexValue((char)Hi) << 4 | HexValue((char)Lo)) == (Sum & 0xFF);
    if (Ack_ && !SendRaw(Valid ? "+" : "-")) return {};
    if (!Valid) continue;
    P.Ok = true;
    return P;
  }
}

bool GdbServer::InterruptArrived() {
  pollfd P{Peer_, POLLIN, 0};
  if (poll(&P, 1, 0) <= 0) return Input_.find('\x03') != std::string::npos;
  char Buffer[256];
  ssize_t N = recv(Peer_, Buffer, sizeof Buffer, MSG_DONTWAIT);
  if (N == 0) {
    Detach();  // gdb went away: the run goes on without it
    return false;
  }
  if (N > 0) Input_.append(Buffer, (size_t)N);
  size_t At = Input_.find('\x03');
  if (At == std::string::npos) return false;
  Input_.erase(At, 1);
  return true;
}

// ---- stops ----

// A call shows as a stack pointer 8 lower than before the last instruction, holding an address
// just past that instruction, with the guest gone elsewhere; a routine that the board or a
// platform routine started holds a return address into the trap page.
void GdbServer::TrackFrames(uint64_t Address) {
  uint64_t Rsp = 0, Top = 0;
  uc_reg_read(M_->Engine(), UC_X86_REG_RSP, &Rsp);
  while (!Calls_.empty() && Calls_.back().Slot < Rsp) Calls_.pop_back();  // returned
  uint64_t Previous = PreviousAddress_, PreviousRsp = PreviousRsp_;
  PreviousAddress_ = Address;
  PreviousRsp_ = Rsp;
  if (!vp::Arena::Get().Contains(Rsp, 8) || (!Calls_.empty() && Calls_.back().Slot <= Rsp)) return;
  std::memcpy(&Top, reinterpret_cast<const void *>(Rsp), 8);
  bool Called = PreviousRsp == Rsp + 8 && Top > Previous && Top - Previous <= 15 &&
                !(Address > Previous && Address - Previous <= 15);
  bool FromBoard = Top == Machine::kTrapBase, FromRoutine = Top == Machine::kTrapBase + Machine::kTrapStride;
  if (FromRoutine) {
    // The platform routine waiting for this call is a frame of its own, returning to its caller.
    uint64_t Slot = M_->WaitingRoutineStack(), Return = 0;
    if (vp::Arena::Get().Contains(Slot, 8) && (Calls_.empty() || Calls_.back().Slot > Slot)) {
      std::memcpy(&Return, reinterpret_cast<const void *>(Slot), 8);
      Calls_.push_back({Slot, Return, 0});
    }
  }
  if (Called || FromBoard || FromRoutine) Calls_.push_back({Rsp, Top, Address});
}

std::vector<uint8_t> GdbServer::CallWindow() const {
  uint64_t Count = std::min<uint64_t>(Calls_.size(), kCallWindowCalls);
  std::vector<uint8_t> Out(8 + 24 * kCallWindowCalls, 0);
  std::memcpy(Out.data(), &Count, 8);
  for (uint64_t i = 0; i < Count; i++) {
    const Call &C = Calls_[Calls_.size() - 1 - i];
    uint64_t Fields[3] = {C.Slot, C.Return, C.Routine};
    std::memcpy(Out.data() + 8 + 24 * i, Fields, 24);
  }
  return Out;
}

void GdbServer::BeforeInstruction(uint64_t Address) {
  if (Peer_ < 0) return;
  TrackFrames(Address);
  if (First_) {
    First_ = false;
    return Stop("T05thread:1;");
  }
  if (MemoryCheck *C = M_->Checker()) {
    C->Sync();  // what the last platform routine did is checked now, not at the next access
    if (C->Findings().size() > FindingsSeen_) return StopAtFinding();
  }
  if (!WatchHit_.empty()) {
    std::string Reply = "T05" + WatchHit_ + ";thread:1;";  // after the access, as the processor's own do
    WatchHit_.clear();
    return Stop(Reply);
  }
  if (std::find(Software_.begin(), Software_.end(), Address) != Software_.end()) return Stop("T05swbreak:;thread:1;");
  if (std::find(Hardware_.begin(), Hardware_.end(), Address) != Hardware_.end()) return Stop("T05hwbreak:;thread:1;");
  if (Mode_ == Mode::Step && M_->WaitingRoutines() <= StepDepth_) return Stop("T05thread:1;");
  if (Countdown_-- == 0) {
    Countdown_ = kInterruptPolls;
    if (InterruptArrived()) return Stop("T" + Hex2(kSigInt) + "thread:1;");
  }
}

void GdbServer::AfterAccess(uint64_t Address, uint64_t Width, bool Write) {
  if (Peer_ < 0) return;
  for (const Watch &W : Watches_) {
    bool Kind = W.Type == 4 || (W.Type == 2) == Write;
    if (!Kind || !WatchHit_.empty() || Address >= W.Address + W.Length || W.Address >= Address + Width) continue;
    const char *Name = W.Type == 2 ? "watch" : W.Type == 3 ? "rwatch" : "awatch";
    WatchHit_ = std::string(Name) + ":" + HexNumber(std::max(Address, W.Address));
  }
  const MemoryCheck *C = M_->Checker();
  if (!C || C->Findings().size() <= FindingsSeen_) return;
  InAccess_ = true;
  StopAtFinding();
  InAccess_ = false;
}

// gdb 13 resumes at once after a watchpoint stop for an address it is not watching, so a finding
// stops the guest as a memory fault would: gdb stops whatever it was doing (also a step), shows
// the finding and the instruction that made it.
void GdbServer::StopAtFinding() {
  const std::vector<MemoryFinding> &All = M_->Checker()->Findings();
  const MemoryFinding &F = All[FindingsSeen_];
  FindingsSeen_ = All.size();
  char Text[96];
  std::snprintf(Text, sizeof Text, " of %llu byte%s at 0x%llX", (unsigned long long)F.Width, F.Width == 1 ? "" : "s",
                (unsigned long long)F.Address);
  std::string By =
      F.Routine.empty() ? InAccess_ ? " by this instruction" : " by the last instruction" : " by " + F.Routine;
  Send(ConsoleOutput("boardsim: memory checker: " + std::string(FindingKindName(F.Kind)) + " " +
                     AccessKindName(F.Access) + Text + By + " in " + F.Region + "\n"));
  Stop("T" + Hex2(kSigSegv) + "thread:1;");
}

void GdbServer::RunEnded(const RunOutcome &Outcome) {
  if (Peer_ < 0 || !Awaiting_) return;
  int Signal = kSigTrap;
  switch (Outcome.Kind) {
    case StopKind::Fault:
      Signal = kSigSegv;
      break;
    case StopKind::Budget:
      Signal = kSigXcpu;
      break;
    case StopKind::FatalStop:
      Signal = kSigAbrt;
      break;
    case StopKind::Halted:
      Signal = kSigStop;
      break;
    case StopKind::Returned:
      return;
  }
  Send(ConsoleOutput("boardsim: the run ends: " + Outcome.Reason + "\n"));
  Stop("T" + Hex2((unsigned)Signal) + "thread:1;");
}

void GdbServer::Stop(const std::string &Reply) {
  Mode_ = Mode::Stopped;
  if (Awaiting_) {
    Awaiting_ = false;
    if (!Send(Reply)) return Detach();
  }
  while (Peer_ >= 0) {
    Packet P = Receive();
    if (!P.Ok) return Detach();
    if (P.Interrupt) continue;  // stopped already
    if (Handle(P.Body, Reply)) return;
  }
}

void GdbServer::Resume(const std::string &Action) {
  // "c", "s", "C sig", "S sig", each with an optional ";addr" (C, S) or "addr" (c, s).
  char Kind = Action.empty() ? 'c' : Action[0];
  size_t Pos = 1;
  uint64_t Value = 0;
  if (Kind == 'C' || Kind == 'S') {
    ParseNumber(Action, Pos, Value);  // the signal: the board has nothing to deliver it to
    if (Pos < Action.size() && Action[Pos] == ';') Pos++;
  }
  if (!InAccess_ && Pos < Action.size() && ParseNumber(Action, Pos, Value))
    uc_reg_write(M_->Engine(), UC_X86_REG_RIP, &Value);
  Mode_ = Kind == 's' || Kind == 'S' ? Mode::Step : Mode::Continue;
  StepDepth_ = M_->WaitingRoutines();
  Awaiting_ = true;
}

// ---- packets ----

// Each packet gdb may send, by its first characters (or the whole packet), and what answers it;
// a packet that none names is not supported (the empty reply). Handlers return true when the
// guest is to go on.
const GdbServer::PacketHandler GdbServer::kPackets[] = {
    {"?", true, &GdbServer::StopReplyPacket},
    {"g", true, &GdbServer::ReadRegistersPacket},
    {"G", false, &GdbServer::WriteRegistersPacket},
    {"p", false, &GdbServer::ReadRegisterPacket},
    {"P", false, &GdbServer::WriteRegisterPacket},
    {"m", false, &GdbServer::ReadMemoryPacket},
    {"M", false, &GdbServer::WriteMemoryPacket},
    {"X", false, &GdbServer::WriteMemoryPacket},
    {"Z", false, &GdbServer::PointPacket},
    {"z", false, &GdbServer::PointPacket},
    {"c", false, &GdbServer::ResumePacket},
    {"s", false, &GdbServer::ResumePacket},
    {"C", false, &GdbServer::ResumePacket},
    {"S", false, &GdbServer::ResumePacket},
    {"H", false, &GdbServer::OkPacket},  // one thread
    {"T", false, &GdbServer::OkPacket},
    {"D", false, &GdbServer::DetachPacket},
    {"k", false, &GdbServer::KillPacket},
    {"vCont?", true, &GdbServer::ContActionsPacket},
    {"vCont;", false, &GdbServer::ContPacket},
    {"vKill", false, &GdbServer::KillPacket},
    {"qSupported", false, &GdbServer::SupportedPacket},
    {"qAttached", false, &GdbServer::AttachedPacket},
    {"qC", true, &GdbServer::ThreadPacket},
    {"qCRC:", false, &GdbServer::CrcPacket},
    {"qfThreadInfo", true, &GdbServer::FirstThreadsPacket},
    {"qsThreadInfo", true, &GdbServer::MoreThreadsPacket},
    {"qSymbol", false, &GdbServer::OkPacket},
    {"qXfer:features:read:target.xml:", false, &GdbServer::TargetXmlPacket},
    {"qXfer:", false, &GdbServer::XferErrorPacket},
    {"QStartNoAckMode", true, &GdbServer::NoAckPacket},
};

bool GdbServer::Handle(const std::string &Body, const std::string &StopReply) {
  for (const PacketHandler &H : kPackets) {
    size_t Length = std::strlen(H.Name);
    if (H.Whole ? Body == H.Name : Body.compare(0, Length, H.Name) == 0) return (this->*H.Run)(Body, StopReply);
  }
  Send("");
  return false;
}

bool GdbServer::StopReplyPacket(const std::string &, const std::string &StopReply) { return Send(StopReply), false; }

bool GdbServer::ReadRegistersPacket(const std::string &, const std::string &) { return Send(ReadRegisters()), false; }

bool GdbServer::WriteRegistersPacket(const std::string &Body, const std::string &) {
  std::vector<uint8_t> Bytes;
  if (!FromHex(Body.substr(1), Bytes)) return Send("E01"), false;
  size_t At = 0;
  for (size_t N = 0; N < kRegisterCount && At + kRegisters[N].Bytes <= Bytes.size(); N++) {
    WriteRegister(N, Bytes.data() + At, kRegisters[N].Bytes);
    At += kRegisters[N].Bytes;
  }
  return Send("OK"), false;
}

bool GdbServer::ReadRegisterPacket(const std::string &Body, const std::string &) {
  size_t Pos = 1;
  uint64_t N;
  return Send(ParseNumber(Body, Pos, N) && N < kRegisterCount ? ReadRegister(N) : "E01"), false;
}

bool GdbServer::WriteRegisterPacket(const std::string &Body, const std::string &) {
  size_t Pos = 1;
  uint64_t N;
  std::vector<uint8_t> Bytes;
  bool Ok = ParseNumber(Body, Pos, N) && N < kRegisterCount && Pos < Body.size() && Body[Pos] == '=' &&
            FromHex(Body.substr(Pos + 1), Bytes) && Bytes.size() == kRegisters[N].Bytes &&
            WriteRegister(N, Bytes.data(), Bytes.size());
  return Send(Ok ? "OK" : "E01"), false;
}

bool GdbServer::ReadMemoryPacket(const std::string &Body, const std::string &) {
  uint64_t Address, Length;
  if (!ParseRange(Body, 1, Address, Length, 0, nullptr)) return Send("E01"), false;
  return Send(ReadMemory(Address, std::min(Length, kMemoryChunk))), false;
}

// M: the bytes in hexadecimal; X: binary, with '}' escaping the next byte (xor 0x20).
bool GdbServer::WriteMemoryPacket(const std::string &Body, const std::string &) {
  uint64_t Address, Length;
  size_t Data;
  if (!ParseRange(Body, 1, Address, Length, ':', &Data)) return Send("E01"), false;
  std::vector<uint8_t> Bytes;
  if (Body[0] == 'M') {
    if (!FromHex(Body.substr(Data), Bytes)) return Send("E01"), false;
  } else {
    for (size_t i = Data; i < Body.size(); i++)
      Bytes.push_back(Body[i] == '}' && i + 1 < Body.size() ? (uint8_t)(Body[++i] ^ 0x20) : (uint8_t)Body[i]);
  }
  return Send(Bytes.size() == Length && WriteMemory(Address, Bytes) ? "OK" : "E01"), false;
}

// Breakpoints are kept here and compared with each instruction's address: the image's code is
// never patched. Watchpoints need the memory checker's hook; a range that would wrap the address
// space is an error (no access could fall in it as gdb means it).
bool GdbServer::PointPacket(const std::string &Body, const std::string &) {
  uint64_t Type, Address, Kind;
  size_t Pos = 1;
  if (!ParseNumber(Body, Pos, Type) || Type > 4 || Pos >= Body.size() || Body[Pos] != ',' ||
      !ParseRange(Body, Pos + 1, Address, Kind, 0, nullptr) || (Type >= 2 && (!M_->Checker() || Kind == 0)))
    return Send(""), false;
  bool Insert = Body[0] == 'Z';
  if (Type >= 2) {
    if (Kind > ~0ull - Address) return Send("E01"), false;
    auto At = std::find_if(Watches_.begin(), Watches_.end(),
                           [&](const Watch &W) { return W.Type == Type && W.Address == Address && W.Length == Kind; });
    if (Insert && At == Watches_.end()) Watches_.push_back({Type, Address, Kind});
    if (!Insert && At != Watches_.end()) Watches_.erase(At);
    return Send("OK"), false;
  }
  std::vector<uint64_t> &Set = Type == 0 ? Software_ : Hardware_;
  auto At = std::find(Set.begin(), Set.end(), Address);
  if (Insert && At == Set.end()) Set.push_back(Address);
  if (!Insert && At != Set.end()) Set.erase(At);
  return Send("OK"), false;
}

bool GdbServer::ResumePacket(const std::string &Body, const std::string &) {
  Resume(Body);
  return true;
}

bool GdbServer::OkPacket(const std::string &, const std::string &) { return Send("OK"), false; }

bool GdbServer::DetachPacket(const std::string &, const std::string &) {
  Send("OK");
  Detach();  // the run goes on to its end without gdb
  return true;
}

bool GdbServer::KillPacket(const std::string &Body, const std::string &) {
  if (Body[0] == 'v') Send("OK");
  Detach();
  return true;
}

bool GdbServer::ContActionsPacket(const std::string &, const std::string &) { return Send("vCont;c;C;s;S"), false; }

// One thread: the first action applies to it.
bool GdbServer::ContPacket(const std::string &Body, const std::string &) {
  std::string Action = Body.substr(6);
  Action = Action.substr(0, Action.find_first_of(":;"));
  if (Action.empty() || std::string("cCsS").find(Action[0]) == std::string::npos) return Send(""), false;
  Resume(Action);
  return true;
}

bool GdbServer::SupportedPacket(const std::string &, const std::string &) {
  return Send("PacketSize=" + HexNumber(kPacketLimit) +
              ";qXfer:features:read+;swbreak+;hwbreak+;QStartNoAckMode+;vContSupported+"),
         false;
}

bool GdbServer::AttachedPacket(const std::string &, const std::string &) {
  return Send("1"), false;  // gdb detaches when it quits
}

bool GdbServer::ThreadPacket(const std::string &, const std::string &) { return Send("QC1"), false; }

bool GdbServer::FirstThreadsPacket(const std::string &, const std::string &) { return Send("m1"), false; }

bool GdbServer::MoreThreadsPacket(const std::string &, const std::string &) { return Send("l"), false; }

// qCRC:addr,length: the CRC-32 gdb computes to compare sections (polynomial 0x04C11DB7, most
// significant bit first, starting from all ones, not inverted at the end) of memory gdb may read.
bool GdbServer::CrcPacket(const std::string &Body, const std::string &) {
  uint64_t Address, Length;
  if (!ParseRange(Body, std::strlen("qCRC:"), Address, Length, 0, nullptr)) return Send("E01"), false;
  if (!Accessible(Address, Length)) return Send("E14"), false;
  static const std::vector<uint32_t> Table = [] {
    std::vector<uint32_t> T(256);
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t C = i << 24;
      for (int Bit = 0; Bit < 8; Bit++) C = C & 0x80000000u ? C << 1 ^ 0x04C11DB7u : C << 1;
      T[i] = C;
    }
    return T;
  }();
  uint32_t Crc = 0xFFFFFFFFu;
  std::vector<uint8_t> Chunk;
  for (uint64_t Done = 0; Done < Length;) {
    Chunk.resize(std::min<uint64_t>(Length - Done, 1u << 16));
    if (uc_mem_read(M_->Engine(), Address + Done, Chunk.data(), Chunk.size()) != UC_ERR_OK) return Send("E14"), false;
    for (uint8_t B : Chunk) Crc = Crc << 8 ^ Table[(Crc >> 24 ^ B) & 0xFF];
    Done += Chunk.size();
  }
  return Send("C" + HexNumber(Crc)), false;
}

bool GdbServer::TargetXmlPacket(const std::string &Body, const std::string &) {
  uint64_t Offset, Length;
  if (!ParseRange(Body, std::strlen("qXfer:features:read:target.xml:"), Offset, Length, 0, nullptr))
    return Send("E01"), false;
  std::string X = TargetDescription();
  if (Offset > X.size()) return Send("E01"), false;
  std::string Part = X.substr(Offset, std::min<uint64_t>(Length, kPacketLimit / 2));
  std::string Reply = Offset + Part.size() < X.size() ? "m" : "l";
  for (char C : Part) {
    if (C == '#' || C == '$' || C == '}' || C == '*') {
      Reply += '}';
      C = (char)(C ^ 0x20);
    }
    Reply += C;
  }
  return Send(Reply), false;
}

bool GdbServer::XferErrorPacket(const std::string &, const std::string &) { return Send("E00"), false; }

bool GdbServer::NoAckPacket(const std::string &, const std::string &) {
  Send("OK");
  Ack_ = false;
  return false;
}

// ---- registers and memory ----

std::string GdbServer::ReadRegister(size_t Number) {
  const RegisterInfo &R = kRegisters[Number];
  uint8_t Value[64] = {};
  if (R.Uc) uc_reg_read(M_->Engine(), R.Uc, Value);
  if (R.Uc == UC_X86_REG_RIP && InAccess_) std::memcpy(Value, &PreviousAddress_, 8);  // the instruction running
  return ToHex(Value, R.Bytes);
}

std::string GdbServer::ReadRegisters() {
  std::string Out;
  for (size_t N = 0; N < kRegisterCount; N++) Out += ReadRegister(N);
  return Out;
}

bool GdbServer::WriteRegister(size_t Number, const uint8_t *Bytes, size_t Length) {
  const RegisterInfo &R = kRegisters[Number];
  if (!R.Uc || !R.Writable) return true;  // fixed: the write is ignored
  if (R.Uc == UC_X86_REG_RIP && InAccess_) {
    uint64_t Rip;
    std::memcpy(&Rip, Bytes, 8);
    return Rip == PreviousAddress_;  // the instruction is running: it goes on where it goes
  }
  uint8_t Value[64] = {};
  std::memcpy(Value, Bytes, std::min(Length, sizeof Value));
  return uc_reg_write(M_->Engine(), R.Uc, Value) == UC_ERR_OK;
}

// gdb reaches the board's memory only: the arena, the image and the trap page. Device registers
// are left alone, since reading one has effects that the board's report would show.
bool GdbServer::Accessible(uint64_t Address, uint64_t Length) const {
  if (Length == 0) return true;
  if (vp::Arena::Get().Contains(Address, Length)) return true;
  auto Within = [&](uint64_t Base, uint64_t Size) {
    return Address >= Base && Length <= Size && Address - Base <= Size - Length;
  };
  const PeImage *Image = M_->Image();
  if (Image && Within(Image->LoadedBase, Image->SizeOfImage)) return true;
  return Within(Machine::kTrapBase, Machine::kTrapSize);
}

std::string GdbServer::ReadMemory(uint64_t Address, uint64_t Length) {
  uint64_t WindowSize = 8 + 24 * kCallWindowCalls;
  if (Address >= kCallWindow && Length <= WindowSize && Address - kCallWindow <= WindowSize - Length) {
    std::vector<uint8_t> Window = CallWindow();
    return ToHex(Window.data() + (Address - kCallWindow), Length);
  }
  if (!Accessible(Address, Length)) return "E14";
  std::vector<uint8_t> Bytes(Length);
  if (Length && uc_mem_read(M_->Engine(), Address, Bytes.data(), Length) != UC_ERR_OK) return "E14";
  return ToHex(Bytes.data(), Bytes.size());
}

bool GdbServer::WriteMemory(uint64_t Address, const std::vector<uint8_t> &Bytes) {
  if (Bytes.empty()) return true;
  if (!Accessible(Address, Bytes.size())) return false;
  if (uc_mem_write(M_->Engine(), Address, Bytes.data(), Bytes.size()) != UC_ERR_OK) return false;
  // Code translated from these bytes is translated again, the instruction the guest stopped
  // before too: setting the instruction pointer ends the block that holds its old translation.
  uc_ctl_remove_cache(M_->Engine(), Address, Address + Bytes.size());
  M_->DebuggerWrote(Address, Bytes.size());
  if (!InAccess_) {
    uint64_t Rip = 0;
    uc_reg_read(M_->Engine(), UC_X86_REG_RIP, &Rip);
    uc_reg_write(M_->Engine(), UC_X86_REG_RIP, &Rip);
  }
  return true;
}

}  // namespace boardsim
