// A sweep over the instruction space: each encoding runs at the release image's entry on one
// machine kept across encodings, and must end the run with one of the board's outcomes (it ran
// on, returned, faulted, used up the budget, halted), never by ending the process. The runs go
// on in a child process; when it dies, the encoding it was running is named and the sweep goes
// on after it.
//
// The space: prefixes (none, 66, F2, F3, F0, REX.W, F0 with REX.W) x opcode maps (one byte, 0F,
// 0F 38, 0F 3A) x every opcode byte x a ModRM byte of each register field in memory form
// ([rax], RAX pointing at the stack) and register form: 114,688 encodings. Each is followed by
// NOPs (its displacement and immediate bytes, if it takes them) and a return.
//
//   instruction_sweep IMAGE MAP            every encoding (about 25 s)
//   instruction_sweep IMAGE MAP STRIDE     every STRIDE-th of them (the test command's run)
//   instruction_sweep IMAGE MAP 1 FIRST [COUNT]   COUNT of them (1) from FIRST (a replay)
//
// Exit status 0 when every encoding ended its run as the board ends runs; 1 otherwise, with the
// encodings that did not listed on stderr.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ExitStatus.h"
#include "Simulation.h"

namespace {

const std::vector<std::vector<uint8_t>> kPrefixes = {{}, {0x66}, {0xF2}, {0xF3}, {0xF0}, {0x48}, {0xF0, 0x48}};
const std::vector<std::vector<uint8_t>> kMaps = {{}, {0x0F}, {0x0F, 0x38}, {0x0F, 0x3A}};
constexpr size_t kForms = 16;  // ModRM: register field 0-7, memory form then register form
const size_t kEncodings = kPrefixes.size() * kMaps.size() * 256 * kForms;

std::vector<uint8_t> Encoding(size_t Index) {
  size_t Form = Index % kForms, Op = Index / kForms % 256, Map = Index / kForms / 256 % kMaps.size(),
         Prefix = Index / kForms / 256 / kMaps.size();
  std::vector<uint8_t> Bytes = kPrefixes[Prefix];
  Bytes.insert(Bytes.end(), kMaps[Map].begin(), kMaps[Map].end());
  Bytes.push_back((uint8_t)Op);
  Bytes.push_back((uint8_t)((Form < 8 ? 0x00 : 0xC0) | (Form % 8) << 3));  // [rax] or rax
  return Bytes;
}

std::string Hex(const std::vector<uint8_t> &Bytes) {
  std::string Out;
  char T[4];
  for (uint8_t B : Bytes) {
    std::snprintf(T, sizeof T, "%s%02X", Out.empty() ? "" : " ", B);
    Out += T;
  }
  return Out;
}

// The entry's code for one encoding: RAX 4 KiB below the stack pointer, the encoding, eight
// NOPs, then a return of EFI_SUCCESS.
std::vector<uint8_t> EntryCode(const std::vector<uint8_t> &Encoded) {
  std::vector<uint8_t> Code = {0x48, 0x89, 0xE0, 0x48, 0x2D, 0x00, 0x10, 0x00, 0x00};  // mov rax, rsp; sub rax, 0x1000
  Code.insert(Code.end(), Encoded.begin(), Encoded.end());
  Code.insert(Code.end(), 8, 0x90);
  for (uint8_t B : {0x31, 0xC0, 0xC3}) Code.push_back(B);  // xor eax, eax; ret
  return Code;
}

// What the child shares with the sweep: the encoding running now, and how the runs ended.
struct Progress {
  size_t Running;
  size_t Ends[6];  // by StopKind, then runs that went on to the end
};
constexpr size_t kCompleted = 5;

// Runs encodings From, From + Stride, ... below End on one machine. An end that is not one of
// the board's is written to Bad; returns whether there was none.
bool RunEncodings(const std::string &Image, const std::string &Map, size_t From, size_t Stride, size_t End,
                  Progress *Shared, FILE *Bad) {
  auto Loaded =
      std::make_shared<boardsim::LoadedImage>(boardsim::PeImage::Read(Image), boardsim::LinkerMap::Read(Map));
  boardsim::BoardDescription Board = boardsim::DefaultBoard();
  Board.Sequence.clear();
  Board.InstructionBudget = 5000;
  bool Good = true;
  for (size_t i = From; i < End; i += Stride) {
    Shared->Running = i;
    boardsim::Simulation Run(Loaded, Board);
    Run.SetUp();
    std::vector<uint8_t> Code = EntryCode(Encoding(i));
    uint64_t Entry = Loaded->Image.Entry();
    std::memcpy(reinterpret_cast<void *>(Entry), Code.data(), Code.size());
    Loaded->Cpu.HostWrote(Entry, Code.size());  // the code translated from the last encoding goes
    Run.Run();
    const boardsim::CodeRunner &M = Run.Runner();
    Shared->Ends[M.Stopped() ? (size_t)M.LastStop().Kind : kCompleted]++;
    const std::string &Reason = M.Stopped() ? M.LastStop().Reason : "";
    if (Reason.find_first_of("\r\n") != std::string::npos || Reason == "the emulated processor stopped without a cause") {
      std::fprintf(Bad, "bad end at %zu: %s: %s\n", i, Hex(Encoding(i)).c_str(), Reason.c_str());
      std::fflush(Bad);
      Good = false;
    }
  }
  return Good;
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc < 3 || Argc > 6) {
    std::fprintf(stderr, "usage: instruction_sweep IMAGE MAP [STRIDE [FIRST [COUNT]]]\n");
    return 2;
  }
  size_t Stride = Argc > 3 ? std::strtoul(Argv[3], nullptr, 10) : 1;
  if (Stride == 0) Stride = 1;
  size_t First = Argc > 4 ? std::strtoul(Argv[4], nullptr, 10) : 0;
  size_t End = Argc > 5 ? First + std::strtoul(Argv[5], nullptr, 10) * Stride : Argc > 4 ? First + 1 : kEncodings;
  End = std::min(End, kEncodings);
  // The child's progress: the index of the encoding running now, the ends so far.
  auto *Shared = static_cast<Progress *>(
      mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  std::memset(Shared, 0, sizeof(Progress));
  std::string Log = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/instruction_sweep." +
                    std::to_string(getpid());
  std::vector<std::string> Failures;
  size_t Deaths = 0;
  for (size_t From = First; From < End;) {
    Shared->Running = ~(size_t)0;
    pid_t Child = fork();
    if (Child == 0) {
      FILE *Bad = std::fopen(Log.c_str(), "w");
      bool Good = Bad && RunEncodings(Argv[1], Argv[2], From, Stride, End, Shared, Bad);
      if (Bad) std::fclose(Bad);
      _exit(Good ? 0 : 1);
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    if (FILE *In = std::fopen(Log.c_str(), "r")) {
      char Line[512];
      while (std::fgets(Line, sizeof Line, In)) Failures.push_back(std::string(Line, std::strcspn(Line, "\n")));
      std::fclose(In);
    }
    if (WIFEXITED(Status)) break;  // the child ran to the end
    size_t Culprit = Shared->Running;
    if (Culprit == ~(size_t)0) {
      Failures.push_back("the sweep's child died before its first encoding");
      break;
    }
    Deaths++;
    Failures.push_back("the process ended by signal " + std::to_string(WTERMSIG(Status)) + " at " +
                       std::to_string(Culprit) + ": " + Hex(Encoding(Culprit)));
    From = Culprit + Stride;
  }
  size_t Runs = Deaths;
  for (size_t K : Shared->Ends) Runs += K;
  std::printf("instruction_sweep: %zu of %zu encodings (every %zu-th) run:", Runs, kEncodings, Stride);
  const char *Names[6] = {"returned", "fatal-stop", "halted", "budget", "fault", "completed"};
  for (size_t K = 0; K < 6; K++) std::printf(" %zu %s,", Shared->Ends[K], Names[K]);
  std::printf(" %zu not ended as the board ends runs\n", Failures.size());
  std::remove(Log.c_str());
  for (const std::string &F : Failures) std::fprintf(stderr, "instruction_sweep: %s\n", F.c_str());
  return Failures.empty() ? 0 : 1;
}
