// boardsim's promise on any input: exit status 0 (the run ended), 1 (bad input), 2 (emulation
// fault) or 3 (a budget or the board's memory ran out), never a crash, a hang or a host memory
// error; every message exactly one line beginning "boardsim: ". One case per class of bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "BoardsimRun.h"

namespace {

using boardsim_test::ReadAll;
using boardsim_test::Result;
using boardsim_test::Temp;
using boardsim_test::TempFolder;
using boardsim_test::WriteAll;

Result Boardsim(const std::vector<std::string> &Args) {
  Result R = boardsim_test::Boardsim(Args);
  // AddressSanitizer's note on the host coroutines (one line, in the sanitizer build only) is
  // not boardsim's output; any other sanitizer output stays and fails the case.
  const std::string Note = "WARNING: ASan doesn't fully support makecontext/swapcontext";
  if (R.Err.rfind("==", 0) == 0)
    if (size_t At = R.Err.find(Note), End = R.Err.find('\n'); At != std::string::npos && At < End)
      R.Err.erase(0, End + 1);
  return R;
}

std::string Board(const std::string &Name, const std::string &Text) { return boardsim_test::BoardFromText(Name, Text); }

// The slow image's instructions (a loop of RDTSC): under the sanitizers boardsim takes about five
// times as long for each as in the release build.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BOARDSIM_UNDER_SANITIZERS 1
#endif
#endif
#ifdef BOARDSIM_UNDER_SANITIZERS
constexpr int kSlowImageBudget = 2500000;
#else
constexpr int kSlowImageBudget = 10000000;
#endif

// ---- images: the release image with header fields or its entry code replaced --------------

struct Image {
  std::string Bytes = ReadAll(BOARDSIM_IMAGE);
  uint32_t Pe() const { return Get32(0x3C); }
  size_t Optional() const { return Pe() + 24; }
  size_t Section(unsigned i) const {
    uint16_t OptSize;
    std::memcpy(&OptSize, Bytes.data() + Pe() + 20, 2);
    return Optional() + OptSize + 40 * i;
  }
  uint32_t Get32(size_t Offset) const {
    uint32_t V;
    std::memcpy(&V, Bytes.data() + Offset, 4);
    return V;
  }
  Image &Set32(size_t Offset, uint32_t V) {
    std::memcpy(Bytes.data() + Offset, &V, 4);
    return *this;
  }
  Image &Set16(size_t Offset, uint16_t V) {
    std::memcpy(Bytes.data() + Offset, &V, 2);
    return *this;
  }
  // The entry point's bytes replaced by Code.
  Image &Entry(const std::vector<uint8_t> &Code) {
    uint32_t Entry = Get32(Optional() + 16);
    for (unsigned i = 0; i < 3; i++) {
      uint32_t Va = Get32(Section(i) + 12), Size = Get32(Section(i) + 16), Raw = Get32(Section(i) + 20);
      if (Entry >= Va && Entry < Va + Size) std::memcpy(Bytes.data() + Raw + (Entry - Va), Code.data(), Code.size());
    }
    return *this;
  }
  std::string Write(const std::string &Name) const {
    std::string Path = Temp(Name + ".efi");
    WriteAll(Path, Bytes);
    return Path;
  }
};

// Entry code: RAX = the boot services, 0x28 bytes of stack reserved (aligned), then Body, then
// a return of EFI_SUCCESS.
std::vector<uint8_t> EntryCalling(const std::vector<uint8_t> &Body) {
  std::vector<uint8_t> Code = {0x48, 0x83, 0xEC, 0x48};  // sub rsp, 0x48
  Code.insert(Code.end(), Body.begin(), Body.end());
  for (uint8_t B : {0x48, 0x83, 0xC4, 0x48, 0x31, 0xC0, 0xC3}) Code.push_back(B);  // add rsp, 0x48; xor eax, eax; ret
  return Code;
}
const std::vector<uint8_t> kBootServices = {0x48, 0x8B, 0x42, 0x60};  // mov rax, [rdx + 0x60]
std::vector<uint8_t> CallService(uint32_t Offset) {                   // call [rax + Offset]
  return {0xFF, 0x90, uint8_t(Offset), uint8_t(Offset >> 8), 0, 0};
}
std::vector<uint8_t> operator+(std::vector<uint8_t> A, const std::vector<uint8_t> &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}
using Bytes = std::vector<uint8_t>;
const uint8_t kData[4] = {0xEF, 0xBE, 0xAD, 0xDE};  // a displacement to the data after the code
const char kUnmappedIds[] = R"({"pcds": {"27": "0x7F000000"}, "sequence": [{"action": "call_slot", "slot": 4}]})";
constexpr uint32_t kCreateEvent = 0x50, kSignalEvent = 0x68, kInstallProtocolInterface = 0x80, kCopyMem = 0x160,
                   kSetMem = 0x168;

// CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, the notification (the data after the code), the
// context SetContext puts into R9, &Event), then SignalEvent(Event).
Bytes SignalNewNotification(const Bytes &SetContext) {
  return Bytes{0xB9, 0x00, 0x02, 0x00, 0x00,              // mov ecx, 0x200
               0xBA, 0x08, 0x00, 0x00, 0x00,              // mov edx, 8
               0x4C, 0x8D, 0x05, 0xEF, 0xBE, 0xAD, 0xDE}  // lea r8, [rip + data]: the notification
         + SetContext +
         Bytes{0x4C, 0x8D, 0x54, 0x24, 0x30,  // lea r10, [rsp + 0x30]
               0x4C, 0x89, 0x54, 0x24, 0x20,  // mov [rsp + 0x20], r10
               0x48, 0x89, 0x44, 0x24, 0x38}  // mov [rsp + 0x38], rax
         + CallService(kCreateEvent) +
         Bytes{0x48, 0x8B, 0x44, 0x24, 0x38,  // mov rax, [rsp + 0x38]
               0x48, 0x8B, 0x4C, 0x24, 0x30}  // mov rcx, [rsp + 0x30]
         + CallService(kSignalEvent);
}

// ---- the cases ------------------------------------------------------------------------------

struct Case {
  const char *Name;
  std::function<std::vector<std::string>()> Args;  // built when the case runs
  int Exit;
  std::string Message;  // what the message begins with after "boardsim: " ("" for none)
  std::string Out = "";  // what stdout holds, when the case says (a report is asked of every fault)
};

// The cases of bad input and budgets, or (OfInstructions) those of guest instructions.
std::vector<Case> Cases(bool OfInstructions) {
  std::string Dir = TempFolder();
  auto B = [](const std::string &Name, const std::string &Text) {
    return std::vector<std::string>{BOARDSIM_IMAGE, "--board", Board(Name, Text)};
  };
  auto Setup = [&](const std::string &Name, const std::string &File, const std::string &Format = "raw") {
    return B(Name, "{\"setup\": {\"file\": \"" + File + "\", \"format\": \"" + Format + "\"}}");
  };
  auto BoardMessage = [](const std::string &Name, const std::string &Rest) {
    return "board file " + Temp(Name + ".json") + ": " + Rest;
  };
  std::string Heap1000 = "{\"heap_buffers\": [";
  for (int i = 0; i < 1000; i++) Heap1000 += std::string(i ? "," : "") + "{\"handle\": 1, \"size\": \"0xFF00\"}";
  Heap1000 += "]}";
  std::string Steps = "{\"sequence\": [";
  for (int i = 0; i < 10001; i++) Steps += std::string(i ? "," : "") + "{\"action\": \"call_slot\", \"slot\": 7}";
  Steps += "]}";
  std::string Ids = "{\"subsystem_ids\": [";
  for (int i = 0; i < 5000; i++) Ids += std::string(i ? "," : "") + "{\"key\": 1, \"ids\": 2}";
  Ids += "]}";
  auto Pe = [](std::function<void(Image &)> Patch, const std::string &Name) {
    return [Patch, Name] {
      Image I;
      Patch(I);
      return std::vector<std::string>{I.Write(Name)};
    };
  };
  // An image whose entry runs Body with RAX = the boot services, then returns. Data follows
  // the code; a RIP-relative displacement written as kData in Body is made to point at it.
  auto Guest = [](const std::string &Name, const std::vector<uint8_t> &Body, const std::string &BoardText = "{}",
                  const std::vector<uint8_t> &Data = {}) {
    return [=] {
      std::vector<uint8_t> Code = EntryCalling(kBootServices + Body);
      size_t At = Code.size();
      Code = Code + Data;
      for (size_t i = 0; i + 4 <= At; i++)
        if (std::memcmp(&Code[i], kData, 4) == 0) {
          int32_t Displacement = int32_t(At - (i + 4));
          std::memcpy(&Code[i], &Displacement, 4);
        }
      Image I;
      I.Entry(Code);
      return std::vector<std::string>{I.Write(Name), "--board", Board(Name, BoardText)};
    };
  };
  const std::vector<uint8_t> kS3SaveStateGuid = {0xF6, 0xCA, 0x57, 0xE8, 0x46, 0xC0, 0xDC, 0x45,
                                                0xBE, 0x3F, 0xEE, 0x07, 0x65, 0xFB, 0xA8, 0x87};
  const std::vector<uint8_t> kProtocolGuid = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                              0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20};
  const std::vector<uint8_t> kRecordGuid = {0x34, 0x91, 0xBF, 0xFD, 0xDD, 0xF2, 0xE1, 0x49,
                                            0xBF, 0xC4, 0xF5, 0x78, 0x88, 0xF5, 0xB0, 0x91};

  std::vector<Case> All = {
      // Board numbers: offsets that wrap, white space and signs, out of range, unbounded budgets.
      {"setup byte offset that wraps",
       [=] { return B("wrap", R"({"setup": {"bytes": {"0xFFFFFFFFFFFFFFFF": [65, 66]}}})"); }, 1,
       BoardMessage("wrap", "field 'setup.bytes.0xFFFFFFFFFFFFFFFF' lies beyond the 681 bytes")},
      {"heap buffer byte offset that wraps",
       [=] {
         return B("heapwrap",
                  R"({"heap_buffers": [{"handle": 1, "size": 4, "bytes": {"18446744073709551615": [1, 2]}}]})");
       },
       1, BoardMessage("heapwrap", "field 'heap_buffers[0].bytes.18446744073709551615' lies beyond the 4 bytes")},
      {"inline setup of no bytes", [=] { return B("setup0", R"({"setup": {"size": 0}})"); }, 1,
       BoardMessage("setup0", "field 'setup.size' must be at least 1: a variable holds at least one byte")},
      {"white space before a sign", [=] { return B("tab", "{\"dr7\": \"\\t-1\"}"); }, 1,
       BoardMessage("tab", "field 'dr7' must be a number")},
      {"number too large for JSON", [=] { return B("e400", R"({"tsc_step": 1e400})"); }, 1,
       BoardMessage("e400", "a number out of range")},
      {"400-digit integer", [=] { return B("digits", "{\"tsc_step\": " + std::string(400, '9') + "}"); }, 1,
       BoardMessage("digits", "a number out of range")},
      {"number in a string beyond 64 bits", [=] { return B("hex17", R"({"dr2": "0x10000000000000000"})"); }, 1,
       BoardMessage("hex17", "field 'dr2' must be a number")},
      {"unbounded instruction budget", [=] { return B("budget", R"({"instruction_budget": "0xFFFFFFFFFFFFFFFF"})"); },
       1, BoardMessage("budget", "field 'instruction_budget' must be at most")},
      // Duplicates, unknown names, overlaps, contradictions.
      {"nesting deeper than any board", [=] { return B("deep", std::string(100, '[') + std::string(100, ']')); }, 1,
       BoardMessage("deep", "nested deeper than 64 levels")},
      {"duplicate key", [=] { return B("dup", R"({"dr7": 1, "dr7": 2})"); }, 1,
       BoardMessage("dup", "field 'dr7' is given twice")},
      {"duplicate key deep",
       [=] { return B("dupdeep", R"({"heap_buffers": [{"handle": 1}, {"handle": 2, "size": 1, "size": 2}]})"); }, 1,
       BoardMessage("dupdeep", "field 'heap_buffers[1].size' is given twice")},
      {"same token in two notations", [=] { return B("token", R"({"pcds": {"27": 1, "0x1B": 2}})"); }, 1,
       BoardMessage("token", "field 'pcds.27' names 0x1B a second time")},
      {"overlapping setup bytes", [=] { return B("overlap", R"({"setup": {"bytes": {"4": [1, 2], "5": 3}}})"); }, 1,
       BoardMessage("overlap", "field 'setup.bytes.5' sets byte 5, which is given already")},
      {"unknown fault service", [=] { return B("service", R"({"faults": [{"service": "AllocatePages"}]})"); }, 1,
       BoardMessage("service", "field 'faults[0].service' names no service that faults apply to: AllocatePages")},
      {"success without a buffer",
       [=] { return B("success", R"({"faults": [{"service": "AllocatePool", "status": "EFI_SUCCESS"}]})"); }, 1,
       BoardMessage("success", "field 'faults[0].status' is not an error")},
      {"duplicate PCI device", [=] { return B("pci", R"({"pci_devices": [{"device": 3}, {"device": 3}]})"); }, 1,
       BoardMessage("pci", "field 'pci_devices[1]' describes bus 0 device 3 function 0 a second time")},
      {"32-bit register that wraps",
       [=] { return B("reg", R"({"pci_devices": [{"device": 3, "registers32": {"0xFFF": 1}}]})"); }, 1,
       BoardMessage("reg", "field 'pci_devices[0].registers32.0xFFF' is not a register offset (0 to 0xFFC)")},
      {"S3 table offset inside its header", [=] { return B("s3", R"({"s3_save_table": {"boundary_offset": 8}})"); }, 1,
       BoardMessage("s3", "field 's3_save_table.boundary_offset' lies inside the table's fields")},
      // Sizes that do not fit their firmware fields; limits on the board's memory and steps.
      {"heap buffer larger than a HOB",
       [=] { return B("hob", R"({"heap_buffers": [{"handle": 1, "size": "0xFFD1"}]})"); }, 1,
       BoardMessage("hob", "field 'heap_buffers[0].size' must be at most 0xFFD0")},
      {"debug buffer capacity beyond a HOB",
       [=] { return B("capacity", R"({"heap_buffers": [{"handle": 1, "debug_buffer": {"capacity": "0xFFFF"}}]})"); }, 1,
       BoardMessage("capacity", "field 'heap_buffers[0].debug_buffer.capacity' makes a buffer of 0x10200 bytes")},
      {"heap buffers beyond the board's memory", [=] { return B("heap1000", Heap1000); }, 1,
       BoardMessage("heap1000", "field 'heap_buffers[128].size' brings the heap buffers to more than")},
      {"subsystem IDs beyond the limit", [=] { return B("ids", Ids); }, 1,
       BoardMessage("ids", "field 'subsystem_ids' has 5000 entries, more than 4096")},
      {"steps beyond the limit", [=] { return B("steps", Steps); }, 1,
       BoardMessage("steps", "field 'sequence' has 10001 entries, more than 10000")},
      // Files: regular files of a bounded size only.
      {"directory as the image", [=] { return std::vector<std::string>{Dir}; }, 1, "image " + Dir + " is a directory"},
      {"directory as the board file",
       [=] {
         return std::vector<std::string>{BOARDSIM_IMAGE, "--board", Dir};
       },
       1, "board file " + Dir + " is a directory"},
      {"directory as the Setup file", [=] { return Setup("setupdir", Dir); }, 1,
       BoardMessage("setupdir",
                    "field 'setup.file' names a file that cannot be read: Setup file " + Dir + " is a directory")},
      {"character device as the Setup file", [=] { return Setup("zero", "/dev/zero"); }, 1,
       BoardMessage("zero",
                    "field 'setup.file' names a file that cannot be read: Setup file /dev/zero is a character device")},
      {"FIFO as the Setup file",
       [=] {
         std::string Fifo = Temp("fifo");
         unlink(Fifo.c_str());
         mkfifo(Fifo.c_str(), 0600);
         return Setup("fifo", Fifo);
       },
       1,
       BoardMessage("fifo",
                    "field 'setup.file' names a file that cannot be read: Setup file " + Temp("fifo") + " is a FIFO")},
      {"Setup file of 1 GiB",
       [=] {
         std::string Big = Temp("big.bin");
         WriteAll(Big, "");
         (void)!truncate(Big.c_str(), 1ll << 30);
         return Setup("big", Big);
       },
       1,
       BoardMessage("big", "field 'setup.file' names a file that cannot be read: Setup file " + Temp("big.bin") +
                               " is larger than")},
      {"empty efivarfs file",
       [=] {
         WriteAll(Temp("four.bin"), std::string("\x07\0\0\0", 4));
         return Setup("four", Temp("four.bin"), "efivarfs");
       },
       1, BoardMessage("four", "field 'setup.file' holds no data after the efivarfs attribute prefix")},
      {"file name with a line break",
       [=] {
         return std::vector<std::string>{BOARDSIM_IMAGE, "--board", Dir + "a\nb"};
       },
       1, "cannot open board file " + Dir + "a\\nb: No such file or directory"},
      // The linker map.
      {"map with a 17-digit address",
       [=] {
         WriteAll(Temp("long.map"), " Preferred load address is 00000001400000000\n");
         return std::vector<std::string>{BOARDSIM_IMAGE, "--map", Temp("long.map")};
       },
       1, "linker map " + Temp("long.map") + ", line 1: the preferred load address is not a hexadecimal number"},
      {"map with a malformed address",
       [=] {
         WriteAll(Temp("bad.map"), "x\n Preferred load address is 0x14000000g\n");
         return std::vector<std::string>{BOARDSIM_IMAGE, "--map", Temp("bad.map")};
       },
       1, "linker map " + Temp("bad.map") + ", line 2: the preferred load address is not"},
      {"map with a section piece listed twice",
       [=] {
         std::string Map = ReadAll(BOARDSIM_MAP);
         size_t Line = Map.find(" 0001:00000000 "), End = Map.find('\n', Line);
         WriteAll(Temp("twice.map"), Map.insert(End + 1, Map.substr(Line, End + 1 - Line)));
         return std::vector<std::string>{BOARDSIM_IMAGE, "--map", Temp("twice.map")};
       },
       1, "linker map " + Temp("twice.map") + ", line 9: the piece .text at 0001:00000000 is listed a second time"},
      {"map with a code piece of 4 GiB",
       [=] {
         std::string Map = ReadAll(BOARDSIM_MAP);
         size_t Line = Map.find(" 0001:00000000 ");
         WriteAll(Temp("4g.map"), Map.replace(Line + 15, 8, "ffffffff"));
         return std::vector<std::string>{BOARDSIM_IMAGE, "--map", Temp("4g.map")};
       },
       1, "linker map " + Temp("4g.map") + ", line 8: the piece .text at 0001:00000000 of 0xFFFFFFFF bytes reaches past"},
      // A map of another link: refused before the run, so that no routine is misnamed.
      {"map of the other image", [] { return std::vector<std::string>{BOARDSIM_IMAGE, "--map", BOARDSIM_DEBUG_MAP}; },
       1, std::string("linker map ") + BOARDSIM_DEBUG_MAP + " is not of the image " + BOARDSIM_IMAGE + " (its section 1 holds"},
      {"map with another entry point",
       [=] {
         std::string Map = ReadAll(BOARDSIM_MAP);
         size_t At = Map.find("entry point at");
         Map.replace(Map.find(':', At) + 1, 8, "00000000");
         WriteAll(Temp("entry.map"), Map);
         return std::vector<std::string>{BOARDSIM_IMAGE, "--map", Temp("entry.map")};
       },
       1, "linker map " + Temp("entry.map") + " is not of the image " + BOARDSIM_IMAGE + " (its entry point is RVA 0x1000,"},
      {"map with another preferred load address",
       [=] {
         std::string Map = ReadAll(BOARDSIM_MAP);
         Map.replace(Map.find("is 0000000140000000") + 3, 16, "0000000100000000");
         WriteAll(Temp("base.map"), Map);
         return std::vector<std::string>{BOARDSIM_IMAGE, "--map", Temp("base.map")};
       },
       1, "linker map " + Temp("base.map") + " is not of the image " + BOARDSIM_IMAGE +
              " (its preferred load address is 0x100000000, the image's 0x140000000)"},
      // Images the loader cannot honour.
      {"section alignment below a page", Pe([](Image &I) { I.Set32(I.Optional() + 32, 0x200); }, "align"), 1,
       "bad image: SectionAlignment 0x200 is not a power of two from 4 KiB"},
      {"overlapping sections", Pe([](Image &I) { I.Set32(I.Section(1) + 12, 0x1000); }, "overlap"), 1,
       "bad image: section 1 (.data) at RVA 0x1000 overlaps the section before it"},
      {"relocation directory too short for a block",
       Pe([](Image &I) { I.Set32(I.Optional() + 112 + 5 * 8 + 4, 4); }, "shortreloc"), 1,
       "bad image: the base relocation directory of 4 bytes cannot hold a block"},
      {"no sections", Pe([](Image &I) { I.Set16(I.Pe() + 6, 0); }, "nosections"), 1, "bad image: no sections"},
      {"headers beyond the file", Pe([](Image &I) { I.Set32(I.Optional() + 60, 0x100000); }, "headers"), 1,
       "bad image: SizeOfHeaders 0x100000 does not cover"},
      {"section name with a line break",
       Pe(
           [](Image &I) {
             std::memcpy(I.Bytes.data() + I.Section(0), "\n.text\0\0", 8);
             I.Set32(I.Section(0) + 16, 0x100000);
           },
           "name"),
       1, "truncated image: section 0 (\\n.text) runs past the end of the file"},
      {"image larger than boardsim maps", Pe([](Image &I) { I.Set32(I.Optional() + 56, 0x10000000); }, "huge"), 1,
       "bad image: SizeOfImage 0x10000000 is not from 1 to"},
      {"no relocations", Pe([](Image &I) { I.Set32(I.Optional() + 112 + 5 * 8 + 4, 0); }, "noreloc"), 1,
       "image has no base relocations and cannot be moved to 0x30000000"},
      {"command line", [] { return std::vector<std::string>{"--bogus"}; }, 1,
       "The following argument was not expected: --bogus"},
      // Options that would change nothing: each refused.
      {"empty board file name", [] { return std::vector<std::string>{BOARDSIM_IMAGE, "--board", ""}; }, 1,
       "--board is an empty file name"},
      {"--host-build without --differential", [] { return std::vector<std::string>{"--host-build", "x.so"}; }, 1,
       "--host-build names the host build for --differential"},
      {"--json with --differential",
       [] { return std::vector<std::string>{BOARDSIM_IMAGE, "--map", BOARDSIM_MAP, "--differential", "--json"}; }, 1,
       "--differential prints only how the two reports compare"},
      {"--no-memory-check with --host", [] { return std::vector<std::string>{"--host", "--no-memory-check"}; }, 1,
       "--no-memory-check is for image runs"},
      {"--host with the image", [] { return std::vector<std::string>{"--host", BOARDSIM_IMAGE}; }, 1,
       std::string("cannot load the host build ") + BOARDSIM_IMAGE},
      // Outputs: a new or regular file, checked before the run.
      {"coverage into a FIFO",
       [=] {
         std::string Fifo = Temp("coverage-fifo");
         unlink(Fifo.c_str());
         mkfifo(Fifo.c_str(), 0600);
         return std::vector<std::string>{BOARDSIM_IMAGE, "--coverage", Fifo};
       },
       1, "coverage file " + Temp("coverage-fifo") + " is a FIFO, not a regular file"},
      {"coverage into a directory", [=] { return std::vector<std::string>{BOARDSIM_IMAGE, "--coverage", Dir}; }, 1,
       "coverage file " + Dir + " is a directory, not a regular file"},
      // An output that is one of the run's inputs, by its name or through a link: refused, never
      // overwritten (copies of the inputs, in case it is).
      {"coverage into the image",
       [=] {
         Image().Write("self");
         return std::vector<std::string>{Temp("self.efi"), "--coverage", Temp("self.efi")};
       },
       1, "coverage file " + Temp("self.efi") + " is the image " + Temp("self.efi") + ", an input of the run"},
      {"coverage into the board file through a symbolic link",
       [=] {
         std::string Link = Temp("board-link.json");
         unlink(Link.c_str());
         (void)!symlink(Board("linked", "{}").c_str(), Link.c_str());
         return std::vector<std::string>{BOARDSIM_IMAGE, "--board", Temp("linked.json"), "--coverage", Link};
       },
       1, "coverage file " + Temp("board-link.json") + " is the board file " + Temp("linked.json")},
      {"coverage into the linker map through a hard link",
       [=] {
         WriteAll(Temp("own.map"), ReadAll(BOARDSIM_MAP));
         unlink(Temp("own-link.map").c_str());
         (void)!link(Temp("own.map").c_str(), Temp("own-link.map").c_str());
         return std::vector<std::string>{BOARDSIM_IMAGE, "--map", Temp("own.map"), "--coverage", Temp("own-link.map")};
       },
       1, "coverage file " + Temp("own-link.map") + " is the linker map " + Temp("own.map")},
      {"coverage into the symbol file beside the image",
       [=] {
         Image().Write("beside");
         std::string Symbols = std::string(BOARDSIM_IMAGE).substr(0, std::string(BOARDSIM_IMAGE).rfind('.')) + ".debug";
         WriteAll(Temp("beside.debug"), ReadAll(Symbols));
         return std::vector<std::string>{Temp("beside.efi"), "--coverage", Temp("beside.debug")};
       },
       1, "coverage file " + Temp("beside.debug") + " is the symbol file " + Temp("beside.debug")},
      // Guest code handing platform routines bad memory: a fault, never a host error.
      {"SetMem of 1 GiB",
       Guest("setmem", Bytes{0xB9, 0x00, 0x00, 0x00, 0x40,  // mov ecx, 0x40000000
                             0xBA, 0x00, 0x00, 0x00, 0x40,  // mov edx, 0x40000000 (1 GiB)
                             0x45, 0x31, 0xC0}              // xor r8d, r8d
                           + CallService(kSetMem)),
       2, "emulation fault: the platform routine SvcSetMem, called from"},
      {"CopyMem from outside the board's memory",
       Guest("copymem", Bytes{0xB9, 0x00, 0x00, 0x00, 0x40,        // mov ecx, 0x40000000
                              0xBA, 0x00, 0x00, 0xFF, 0x7F,        // mov edx, 0x7FFF0000
                              0x41, 0xB8, 0x00, 0x10, 0x00, 0x00}  // mov r8d, 0x1000
                            + CallService(kCopyMem)),
       2, "emulation fault: the platform routine SvcCopyMem, called from"},
      {"unaligned event pointer",  // CreateEvent(0, 0, NULL, NULL, rsp + 0x31)
       Guest("unaligned", Bytes{0x31, 0xC9, 0x31, 0xD2, 0x45, 0x31, 0xC0, 0x45, 0x31, 0xC9,  // xor ecx/edx/r8d/r9d
                                0x4C, 0x8D, 0x54, 0x24, 0x31,                                // lea r10, [rsp + 0x31]
                                0x4C, 0x89, 0x54, 0x24, 0x20}                                // mov [rsp + 0x20], r10
                              + CallService(kCreateEvent)),
       0, ""},
      {"fault in a notification",  // CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ud2, NULL, &e); SignalEvent(e)
       Guest("notify", SignalNewNotification({0x45, 0x31, 0xC9}),  // xor r9d, r9d: no context
             "{}", {0x0F, 0x0B}),                                    // the notification: ud2
       2, "emulation fault: Invalid instruction"},
      {"stack exhausted by nested notifications",  // the notification lowers the TPL and signals itself again
       Guest("nested", SignalNewNotification({0x49, 0x89, 0xC1}),  // mov r9, rax: the boot services as context
             "{}",
             {0x56, 0x57, 0x48, 0x83, 0xEC, 0x28,  // push rsi; push rdi; sub rsp, 0x28
              0x48, 0x89, 0xD6, 0x48, 0x89, 0xCF,  // mov rsi, rdx; mov rdi, rcx
              0xB9, 0x04, 0x00, 0x00, 0x00,        // mov ecx, TPL_APPLICATION
              0xFF, 0x56, 0x20,                    // call [rsi + 0x20]: RestoreTPL
              0x48, 0x89, 0xF9, 0xFF, 0x56, 0x68,  // mov rcx, rdi; call [rsi + 0x68]: SignalEvent
              0x48, 0x83, 0xC4, 0x28, 0x5F, 0x5E, 0xC3}),
       2, "emulation fault: guest stack exhausted by nested calls (the platform routine SvcSignalEvent was to call 0x3",
       ") (at image+0x"},  // where the notification called SignalEvent
      {"findings beyond those kept, each counted once",  // 70 loads outside every region, three times over
       [=] {
         Bytes Loads;
         for (int i = 0; i < 70; i++) Loads = Loads + Bytes{0x8A, 0x04, 0x25, 0x00, 0x00, 0xF0, 0x40};  // mov al, [0x40F00000]
         Bytes Loop = Bytes{0xB9, 0x03, 0x00, 0x00, 0x00} + Loads + Bytes{0xFF, 0xC9, 0x0F, 0x85};  // mov ecx, 3; ...; dec ecx; jnz
         int32_t Back = -int32_t(Loads.size() + 2 + 6);
         for (int i = 0; i < 4; i++) Loop.push_back(uint8_t(uint32_t(Back) >> (8 * i)));
         Image I;
         I.Entry(EntryCalling(Loop));
         return std::vector<std::string>{I.Write("findings")};
       },
       4, "memory checker: 70 findings, the first: outside-regions read at 0x40F00000"},
      {"record outside the board's memory",  // InstallProtocolInterface(&h, &guid, 0, 0x7FFF0000); slot 0
       Guest("record",
             Bytes{0x48, 0xC7, 0x44, 0x24, 0x30, 0,    0,    0, 0,  // mov qword [rsp + 0x30], 0
                   0x48, 0x8D, 0x4C, 0x24, 0x30,                    // lea rcx, [rsp + 0x30]
                   0x48, 0x8D, 0x15, 0xEF, 0xBE, 0xAD, 0xDE,        // lea rdx, [rip + data]: the GUID
                   0x45, 0x31, 0xC0,                                // xor r8d, r8d
                   0x41, 0xB9, 0x00, 0x00, 0xFF, 0x7F}              // mov r9d, 0x7FFF0000
                 + CallService(kInstallProtocolInterface),
             R"({"sequence": [{"action": "call_slot", "slot": 0}, {"action": "call_slot", "slot": 7}]})", kRecordGuid),
       0, ""},
      // Budgets: a clean end with exit status 3.
      {"instruction budget",
       [=] {
         Image I;
         I.Entry({0x0F, 0x31, 0xEB, 0xFC});  // rdtsc; jmp back
         return std::vector<std::string>{I.Write("spin"), "--board", Board("spin", R"({"instruction_budget": 1000})")};
       },
       3, "instruction budget of 1000 instructions used up"},
      {"the default board", [] { return std::vector<std::string>{}; }, 0, ""},
      // Host budgets: what the platform keeps of a run, the work of S3 resumes, the report.
      {"S3SaveState.Write of 1 MiB a hundred times",  // LocateProtocol(&guid, NULL, &s3); 100 x Write
       Guest("s3write",
             Bytes{0x48, 0x89, 0xC6,                          // mov rsi, rax
                   0x48, 0x8D, 0x0D, 0xEF, 0xBE, 0xAD, 0xDE,  // lea rcx, [rip + data]: the GUID
                   0x31, 0xD2,                                // xor edx, edx
                   0x4C, 0x8D, 0x44, 0x24, 0x40,              // lea r8, [rsp + 0x40]
                   0xFF, 0x96, 0x40, 0x01, 0x00, 0x00,        // call [rsi + 0x140]: LocateProtocol
                   0xBB, 0x64, 0x00, 0x00, 0x00,              // mov ebx, 100
                   0x48, 0x8B, 0x4C, 0x24, 0x40,              // mov rcx, [rsp + 0x40]
                   0x31, 0xD2,                                // xor edx, edx: IO_WRITE
                   0x45, 0x31, 0xC0,                          // xor r8d, r8d: 8-bit
                   0x41, 0xB9, 0x80, 0x00, 0x00, 0x00,        // mov r9d, 0x80
                   0x48, 0xC7, 0x44, 0x24, 0x20, 0x00, 0x00, 0x10, 0x00,  // mov qword [rsp + 0x20], 1 MiB
                   0x48, 0xC7, 0x44, 0x24, 0x28, 0x00, 0x00, 0x00, 0x40,  // mov qword [rsp + 0x28], 0x40000000
                   0xFF, 0x11,                                            // call [rcx]: Write
                   0xFF, 0xCB, 0x75, 0xD8},                               // dec ebx; jnz back
             R"({"protocols": ["s3_save_state"]})", kS3SaveStateGuid),
       3, "budget of 67108864 bytes kept of the run"},
      {"debug-port transfers of 48 MiB each, on a smaller budget",  // each keeps its first 64 KiB
       Guest("transfer",
             Bytes{0xB8, 0x00, 0x00, 0x00, 0x40,  // mov eax, 0x40000000
                   0xBB, 0x00, 0x00, 0x00, 0x03,  // mov ebx, 48 MiB
                   0xBA, 0xCC, 0x99, 0x00, 0x00,  // mov edx, the debug port
                   0xEF, 0xEF, 0xEF},             // out dx, eax (three times)
             R"({"kept_bytes_budget": "0x100000"})"),
       3, "budget of 1048576 bytes kept of the run"},
      {"protocols installed beyond what a smaller budget keeps",  // 3,000 x InstallProtocolInterface(&h, &guid, 0, 0)
       Guest("protocols",
             Bytes{0x48, 0x89, 0xC6,                                     // mov rsi, rax
                   0xBB, 0xB8, 0x0B, 0x00, 0x00,                         // mov ebx, 3000
                   0x48, 0xC7, 0x44, 0x24, 0x30, 0x00, 0x00, 0x00, 0x00, // mov qword [rsp + 0x30], 0: a new handle
                   0x48, 0x8D, 0x4C, 0x24, 0x30,                         // lea rcx, [rsp + 0x30]
                   0x48, 0x8D, 0x15, 0xEF, 0xBE, 0xAD, 0xDE,             // lea rdx, [rip + data]: the GUID
                   0x45, 0x31, 0xC0, 0x45, 0x31, 0xC9,                   // xor r8d, r8d; xor r9d, r9d
                   0xFF, 0x96, 0x80, 0x00, 0x00, 0x00,                   // call [rsi + 0x80]
                   0xFF, 0xCB, 0x75, 0xDB},                              // dec ebx; jnz back
             R"({"kept_bytes_budget": "0x100000"})", kProtocolGuid),
       3, "budget of 1048576 bytes kept of the run"},
      {"S3 resumes beyond their budget",
       [=] {
         std::string Resumes = R"({"s3_resume_work_budget": 100000, "sequence": [)";
         for (int i = 0; i < 10; i++) Resumes += std::string(i ? "," : "") + R"({"action": "s3_resume"})";
         return B("resumes", Resumes + "]}");
       },
       3, "budget of 100000 units of S3 resume work"},
      {"S3 resumes of a function with 20,000 indexed registers",  // each counted at four units
       [=] {
         std::string Resumes = R"({"s3_resume_work_budget": 1000000, "pci_devices": [{"device": 16, "indexed": {)";
         for (int i = 0; i < 20000; i++) Resumes += (i ? ",\"" : "\"") + std::to_string(i) + "\": 1";
         Resumes += R"(}}], "sequence": [)";
         for (int i = 0; i < 10; i++) Resumes += std::string(i ? "," : "") + R"({"action": "s3_resume"})";
         return B("indexed", Resumes + "]}");
       },
       3, "budget of 1000000 units of S3 resume work"},
      {"a budget above the largest", [=] { return B("kept", R"({"kept_bytes_budget": "0x4000001"})"); }, 1,
       BoardMessage("kept", "field 'kept_bytes_budget' must be at most 0x4000000")},
      // The host build: its faults end the run as the emulator's do, alone or beside the image
      // (slot 4 reads the subsystem-ID list where PCD 27 points, where neither has memory).
      {"host build fault",
       [=] {
         return std::vector<std::string>{"--host", "--map", BOARDSIM_MAP, "--board", Board("hostfault", kUnmappedIds)};
       },
       2, "emulation fault: the host build faulted: SIGSEGV at 0x7F000000, at instruction 0x", "Outcome: fault - the host build faulted"},
      {"host build fault beside the image's",
       [=] {
         return std::vector<std::string>{BOARDSIM_IMAGE, "--map", BOARDSIM_MAP, "--differential", "--board",
                                         Board("hostfault2", kUnmappedIds)};
       },
       0, "", "values agree (exit status 2)"},
      // The host build's time runs from its own start: a slow image (about 0.6 s in the sanitizer
      // build, 0.5 s in the release build, beyond the 0.3 s the cases give the host build) is the
      // image's.
      {"slow image beside the host build",
       [=] {
         Image I;
         I.Entry({0x0F, 0x31, 0xEB, 0xFC});  // rdtsc; jmp back
         return std::vector<std::string>{I.Write("slow"), "--map", BOARDSIM_MAP, "--differential", "--board",
                                         Board("slow", "{\"instruction_budget\": " + std::to_string(kSlowImageBudget) + "}")};
       },
       5, "", "first difference at outcome.result:"},
  };
  // Instructions with an effect on the processor: served with the board's registers, or the run
  // ends with a fault before they run. RAX = 0xFF00FF enables every breakpoint of DR7.
  const Bytes kBreakpoints = {0x48, 0xC7, 0xC0, 0xFF, 0x00, 0xFF, 0x00};  // mov rax, 0xFF00FF
  const std::string kRefused = "emulation fault: instruction not served by the board: ";
  struct Instruction {
    const char *Name;
    Bytes Code;
    std::string Message;  // after kRefused; "" for an instruction that is served
  } Instructions[] = {
      {"mov dr5, rax (DR7's alias)", {0x0F, 0x23, 0xE8}, ""},
      {"mov dr7 with a memory mode and prefixes", {0x66, 0x2E, 0x48, 0x0F, 0x23, 0x38}, ""},
      {"mov rax, dr5", {0x0F, 0x21, 0xE8}, ""},
      {"mov dr0, rax", {0x0F, 0x23, 0xC0}, "MOV to DR0 (the board has CR4, DR2, DR3 and DR7)"},
      {"mov dr4, rax", {0x0F, 0x23, 0xE0}, "MOV to DR4"},
      {"mov dr5, rax with CR4.DE",
       {0x0F, 0x20, 0xE0, 0x48, 0x83, 0xC8, 0x08, 0x0F, 0x22, 0xE0, 0x0F, 0x23, 0xE8},  // cr4 |= 8
       "MOV to DR5 while CR4.DE is set"},
      {"mov cr0, rax", {0x0F, 0x22, 0xC0}, "MOV to CR0"},
      {"mov rax, cr3", {0x0F, 0x20, 0xD8}, "MOV from CR3"},
      {"mov cr8, rax", {0x44, 0x0F, 0x22, 0xC0}, "MOV to CR8"},
      {"lock mov rax, cr0 (CR8)", {0xF0, 0x0F, 0x20, 0xC0}, "MOV from CR8"},
      {"lgdt [rax]", {0x0F, 0x01, 0x10}, "LGDT"},
      {"lidt [rax]", {0x0F, 0x01, 0x18}, "LIDT"},
      {"sgdt [rsp - 16]", {0x0F, 0x01, 0x44, 0x24, 0xF0}, "SGDT"},
      {"lldt ax", {0x0F, 0x00, 0xD0}, "LLDT"},
      {"ltr ax", {0x0F, 0x00, 0xD8}, "LTR"},
      {"swapgs", {0x0F, 0x01, 0xF8}, "SWAPGS"},
      {"wbinvd", {0x0F, 0x09}, "WBINVD"},
      {"hlt", {0xF4}, "HLT"},
      {"int3", {0xCC}, "INT3"},
      {"int 0x21", {0xCD, 0x21}, "INT 0x21"},
      {"int1", {0xF1}, "INT1"},
      {"syscall", {0x0F, 0x05}, "SYSCALL"},
      {"mov ds, ax", {0x8E, 0xD8}, "MOV to a segment register"},
      {"retf", {0xCB}, "far RET"},
      {"iretq", {0x48, 0xCF}, "IRET"},
      {"rdtscp", {0x0F, 0x01, 0xF9}, "RDTSCP"},
      {"clflush [rsp]", {0x0F, 0xAE, 0x3C, 0x24}, "CLFLUSH"},
      {"clflushopt [rsp]", {0x66, 0x0F, 0xAE, 0x3C, 0x24}, "CLFLUSHOPT"},
      {"lock add [rsp - 8], eax", {0xF0, 0x01, 0x44, 0x24, 0xF8}, ""},
      {"movaps xmm0, [rsp] (aligned)", {0x0F, 0x28, 0x04, 0x24}, ""},
  };
  // Instructions that fault on the processor end the run with the processor's fault, before the
  // emulator meets them (some of the invalid opcodes abort it).
  const std::string kFault = "emulation fault: ";
  const Bytes kAlignedRax = {0x48, 0x89, 0xE0, 0x48, 0x83, 0xE0, 0xF0};  // mov rax, rsp; and rax, -16
  const Instruction Faults[] = {
      {"far call with a register operand", {0xFF, 0xD8}, "invalid opcode: FF /3 with a register operand"},
      {"far jmp with REX.W and a register operand", {0x48, 0xFF, 0xEF}, "invalid opcode: FF /5 with a register operand"},
      {"far jmp with a repeat prefix and a register operand", {0xF2, 0xFF, 0xE8},
       "invalid opcode: FF /5 with a register operand"},
      {"lock cmp [rsp], al", {0xF0, 0x38, 0x04, 0x24}, "invalid opcode: LOCK on 38"},
      {"lock cmp [rsp], rax", {0xF0, 0x48, 0x39, 0x04, 0x24}, "invalid opcode: LOCK on 39"},
      {"lock btr eax, ebp", {0xF0, 0x0F, 0xB3, 0xE8}, "invalid opcode: LOCK on 0F B3 with a register operand"},
      {"lock add eax, ebx", {0xF0, 0x01, 0xD8}, "invalid opcode: LOCK on 01 with a register operand"},
      {"movaps of a misaligned operand", kAlignedRax + Bytes{0x0F, 0x28, 0x40, 0x01},  // movaps xmm0, [rax + 1]
       "general protection fault: MOVAPS of a misaligned operand at 0x"},
      {"ldmxcsr with reserved bits",
       {0xC7, 0x44, 0x24, 0xF8, 0x80, 0x1F, 0x01, 0x00, 0x0F, 0xAE, 0x54, 0x24, 0xF8},  // [rsp - 8] = 0x11F80
       "general protection fault: LDMXCSR of MXCSR 0x11F80 with reserved bits set"},
      {"mov cr4 with a reserved bit", {0xB8, 0x00, 0x80, 0x00, 0x00, 0x0F, 0x22, 0xE0},  // mov eax, 0x8000
       "general protection fault: MOV to CR4 of 0x8000 with reserved bits set"},
      {"mov dr7 with a bit above 31", {0x48, 0xB8, 0, 0, 0, 0, 1, 0, 0, 0, 0x0F, 0x23, 0xF8},  // mov rax, 1 << 32
       "general protection fault: MOV to DR7 of 0x100000000 with bits 63:32 set"},
      {"an execution breakpoint in DR2",
       {0x48, 0x8D, 0x05, 0x0B, 0x00, 0x00, 0x00,  // lea rax, [rip + 11]: the nop
        0x0F, 0x23, 0xD0,                          // mov dr2, rax
        0xB8, 0x10, 0x04, 0x00, 0x00,              // mov eax, 0x410: DR2 enabled, on execution
        0x0F, 0x23, 0xF8, 0x90},                   // mov dr7, rax; nop
       "debug exception: the execution breakpoint of DR2 at 0x"},
      {"a jump into the middle of a trap",
       {0x48, 0x8B, 0x42, 0x60, 0x48, 0x8B, 0x40, 0x68,  // rax = the boot services' SignalEvent
        0x48, 0x83, 0xC0, 0x04, 0xFF, 0xE0},             // add rax, 4; jmp rax
       "jump into the middle of the trap of SvcSignalEvent"},
  };
  // Code that a platform routine rewrites runs as it now stands: mov dr5, rax runs once (served),
  // then CopyMem puts NOPs over it and the next call runs those, not what was translated before.
  std::vector<Case> Insns;
  Insns.push_back({"code rewritten by a platform routine",
                 Guest("rewritten",
                       Bytes{0x48, 0x89, 0xC6,                          // mov rsi, rax
                             0x48, 0x8D, 0x3D, 0xEF, 0xBE, 0xAD, 0xDE,  // lea rdi, [rip + data]
                             0xBB, 0x02, 0x00, 0x00, 0x00}              // mov ebx, 2
                           + kBreakpoints +
                           Bytes{0xFF, 0xD7,                          // call rdi
                                 0x48, 0x89, 0xF9,                    // mov rcx, rdi
                                 0x48, 0x8D, 0x57, 0x04,              // lea rdx, [rdi + 4]: the NOPs
                                 0x41, 0xB8, 0x03, 0x00, 0x00, 0x00,  // mov r8d, 3
                                 0xFF, 0x96, 0x60, 0x01, 0x00, 0x00,  // call [rsi + 0x160]: CopyMem
                                 0xFF, 0xCB, 0x75, 0xE0},             // dec ebx; jnz back
                       "{}", {0x0F, 0x23, 0xE8, 0xC3, 0x90, 0x90, 0x90}),
                 4, "memory checker: 1 finding, the first: write-to-code write at 0x"});
  for (const Instruction &I : Instructions)
    Insns.push_back({I.Name, Guest("insn", kBreakpoints + I.Code), I.Message.empty() ? 0 : 2,
                   I.Message.empty() ? "" : kRefused + I.Message});
  for (const Instruction &I : Faults) Insns.push_back({I.Name, Guest("fault", I.Code), 2, kFault + I.Message});
  // In a section that is writable too, the guest's own store makes the invalid opcode: it is
  // caught all the same (without the checker, which would find the store into code first).
  Insns.push_back({"an invalid opcode stored by the guest into writable code",
                   [] {
                     Image I;
                     I.Entry({0x48, 0x8D, 0x3D, 0x05, 0x00, 0x00, 0x00,  // lea rdi, [rip + 5]: the NOPs
                              0x66, 0xC7, 0x07, 0xFF, 0xD8,              // mov word [rdi], FF D8
                              0x90, 0x90, 0x31, 0xC0, 0xC3});            // nop; nop; xor eax, eax; ret
                     uint32_t Entry = I.Get32(I.Optional() + 16);
                     for (unsigned i = 0; i < 3; i++)
                       if (uint32_t Va = I.Get32(I.Section(i) + 12); Entry >= Va && Entry < Va + I.Get32(I.Section(i) + 8))
                         I.Set32(I.Section(i) + 36, I.Get32(I.Section(i) + 36) | 0x80000000u);  // writable
                     return std::vector<std::string>{I.Write("writable-code"), "--no-memory-check"};
                   },
                   2, kFault + "invalid opcode: FF /3 with a register operand"});
  return OfInstructions ? Insns : All;
}

void CheckCases(const std::vector<Case> &Cases) {
  setenv("BOARDSIM_HOST_SECONDS", "0.3", 1);  // the host build's time limit
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Result R = Boardsim(C.Args());
    EXPECT_EQ(R.Exit, C.Exit) << R.Err;
    if (!C.Out.empty()) EXPECT_NE(R.Out.find(C.Out), std::string::npos) << R.Out.substr(0, 600);
    if (C.Message.empty()) {
      EXPECT_EQ(R.Err, "");
      continue;
    }
    EXPECT_EQ(R.Err.rfind("boardsim: " + C.Message, 0), 0u) << R.Err;
    EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line: " << R.Err;
    for (size_t i = 0; i + 1 < R.Err.size(); i++)
      EXPECT_TRUE((unsigned char)R.Err[i] >= 0x20 && R.Err[i] != 0x7F) << "control character at " << i;
    if (C.Exit == 1) EXPECT_EQ(R.Out, "") << "no report for bad input";
  }
}

TEST(BoardsimExitContract, EveryInputEndsWithItsStatusAndOneLine) { CheckCases(Cases(false)); }

// Apart, so that the two run side by side.
TEST(BoardsimExitContract, EveryInstructionIsServedOrEndsTheRunAsAFault) { CheckCases(Cases(true)); }

}  // namespace

namespace {

// The report is the run's product: stdout on a full disk or closed is an error, with its one line.
TEST(BoardsimExitContract, AReportThatCannotBeWrittenIsAnError) {
  struct {
    const char *Name;
    std::string Args;
    const char *Stdout, *Message;
  } Cases[] = {
      {"report on a full disk", "", ">/dev/full", "No space left on device"},
      {"report on a closed stdout", "--json", ">&-", "Bad file descriptor"},
      {"budget's report on a full disk",
       "--board " + boardsim_test::Quote(Board("lost", R"({"instruction_budget": 300})")), ">/dev/full",
       "No space left on device"},
      {"default board on a full disk", "--print-default-board", ">/dev/full", "No space left on device"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Err = Temp("lost-report.txt");
    std::string Command = boardsim_test::Quote(BOARDSIM_EXE) + " " + C.Args + " " + C.Stdout + " 2>" +
                          boardsim_test::Quote(Err) + " </dev/null";
    int Status = std::system(Command.c_str());
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 1);
    EXPECT_EQ(ReadAll(Err), std::string("boardsim: cannot write the report to stdout: ") + C.Message + "\n");
  }
}

// Text from the input (the board's description, file names) is escaped in the text report,
// so that it cannot make lines that read as the report's own.
TEST(BoardsimExitContract, InputTextCannotForgeReportLines) {
  std::string File = boardsim_test::BoardFromText(
      "forged\nOutcome: x", R"({"description": "a\nOutcome: completed\rMemory checker: 0 findings"})");
  Result R = Boardsim({BOARDSIM_IMAGE, "--board", File});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(R.Out.find('\r'), std::string::npos);
  size_t Outcomes = 0;
  for (size_t At = 0; (At = R.Out.find("\nOutcome:", At)) != std::string::npos; At++) Outcomes++;
  EXPECT_EQ(Outcomes, 1u) << R.Out.substr(0, 600);
  EXPECT_NE(R.Out.find("a\\nOutcome: completed\\rMemory checker"), std::string::npos) << R.Out.substr(0, 600);
}

}  // namespace
