// boardsim: runs a PE32+ driver image on the virtual board and reports what it did.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "BoardFile.h"
#include "Coverage.h"
#include "Differential.h"
#include "ExitStatus.h"
#include "GdbServer.h"
#include "Hex.h"
#include "HostSignals.h"
#include "InputFile.h"
#include "Report.h"
#include "Simulation.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The sanitizer build holds freed memory back (256 MB by default) to catch late uses of it. A
// run whose report holds a quarter of a million records frees more than that while building
// it, and the held memory would take a run within the limits past the 1 GiB it may use; the
// fuzzers keep the same smaller quarantine for the same reason.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=32"; }
// Unicorn does not free the bitmap it keeps of a page whose code the guest rewrote often: the
// emulator's leak, not boardsim's, and without this a run of such code would end in the
// sanitizer's report (exit status 1) where the release build ends as the run does.
extern "C" const char *__lsan_default_suppressions() { return "leak:tb_invalidate_phys_page_fast_x86_64\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
#endif
#endif

namespace {

using vp::Hex;
using boardsim::kExitBadInput, boardsim::kExitBudget, boardsim::kExitBuildsDisagree, boardsim::kExitFault,
    boardsim::kExitMemoryFinding, boardsim::kExitNormal;

// The host build runs natively: a runaway loop ends the run with one line, as the emulator's
// budget does (its faults end the run as the emulator's do). The alarm is armed just before the
// host build runs. BOARDSIM_HOST_SECONDS sets another limit (for tests).
double gHostSeconds = 30;
// The largest report printed.
constexpr size_t kReportLimit = 64u << 20;

// Runs as the SIGALRM handler, interrupting the host build wherever it happens to be. It therefore
// writes straight to descriptor 2 and leaves with _exit, which runs no exit handlers or
// destructors and flushes no stdio buffers that the interrupted code may have been changing.
void HostBuildTimeout(int) {
  char Text[96];
  // The text fits the buffer: the fixed words take 57 characters and %g prints at most about a
  // dozen, well under 96.
  int N = std::snprintf(Text, sizeof Text, "boardsim: the host build ran for %g seconds without ending\n", gHostSeconds);
  if (N > 0) (void)!write(2, Text, (size_t)N);
  _exit(kExitBudget);
}

// Starts a one-shot wall-clock limit. The --host path calls it directly once the library is
// loaded; the --differential path hands it to RunBothBuilds as a callback.
void GuardHostBuildTime() {
  // atof gives 0 for text that is no number, so "abc", "0" and "-1" all leave the default of 30 in
  // place, while "2.5" sets 2.5 seconds.
  if (const char *Seconds = std::getenv("BOARDSIM_HOST_SECONDS"); Seconds && std::atof(Seconds) > 0)
    gHostSeconds = std::atof(Seconds);
  // The handler has to be in place before the timer starts, because the default action of SIGALRM
  // ends the process without a message or the budget status.
  signal(SIGALRM, HostBuildTimeout);
  itimerval Timer{};
  // The whole and fractional seconds are split: 2.5 becomes tv_sec 2 and tv_usec 500000. The
  // interval stays zero from the initializer, so the timer fires once.
  Timer.it_value.tv_sec = (time_t)gHostSeconds;
  Timer.it_value.tv_usec = (suseconds_t)((gHostSeconds - (double)Timer.it_value.tv_sec) * 1e6);
  setitimer(ITIMER_REAL, &Timer, nullptr);
}

// Every message is one line on stderr beginning "boardsim:"; control characters that input
// text may have brought in are escaped.
int Message(int Status, const std::string &Text) {
  std::string Line = "boardsim: ";
  // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, pass through
  // unchanged; as negative chars they would compare below 0x20 and be escaped. A newline inside
  // the text becomes the four characters \x0A, which keeps the message on one line.
  for (unsigned char C : Text) {
    if (C < 0x20 || C == 0x7F) {
      char T[8];
      std::snprintf(T, sizeof T, "\\x%02X", C);
      Line += T;
    } else {
      Line += (char)C;
    }
  }
  // Added after the loop, so that the line's own end is not escaped.
  Line += "\n";
  std::fputs(Line.c_str(), stderr);
  // Handing the status back lets callers print and leave in one statement, as in return
  // Message(kExitBadInput, ...).
  return Status;
}

// The report is the run's product: a write or flush error on stdout (a full disk, a closed
// descriptor) ends the run with one line and exit status 1 instead of losing it.
void WriteOut(const std::string &Text) {
  errno = 0;
  bool Written = std::fwrite(Text.data(), 1, Text.size(), stdout) == Text.size();
  if (std::fflush(stdout) != 0 || !Written || std::ferror(stdout))
    throw boardsim::InputError(std::string("cannot write the report to stdout: ") +
                               (errno ? std::strerror(errno) : "write error"));
}

// A standard descriptor that is closed is held by /dev/null, read-only: nothing boardsim opens
// later (the coverage file) can take its number, and a report written to a closed stdout fails
// as a write there, not elsewhere.
void HoldClosedStandardDescriptors() {
  for (int Fd = 0; Fd <= 2; Fd++)
    if (fcntl(Fd, F_GETFD) < 0 && errno == EBADF) {
      int Held = open("/dev/null", O_RDONLY | O_NOCTTY);
      if (Held >= 0 && Held != Fd) {
        dup2(Held, Fd);
        close(Held);
      }
    }
}

// Tells how to connect and where the symbols go, then waits for gdb; a gdb that does not come
// ends the run before it starts.
void WaitForGdb(boardsim::GdbServer &Gdb, boardsim::Simulation &Run, int Seconds) {
  std::string Where = "127.0.0.1:" + std::to_string(Gdb.Port());
  std::fprintf(stderr, "boardsim: gdb: waiting on %s for %d seconds; in gdb: target remote %s\n", Where.c_str(),
               Seconds, Where.c_str());
  const boardsim::PeImage &Image = Run.Image();
  std::string Symbols = Image.Path;
  // Only a dot in the file name counts as an extension. "out.d/Board.efi" becomes "out.d/Board",
  // but in "out.d/Board" a slash follows the last dot, so nothing is cut; both end up as
  // "out.d/Board.debug".
  if (size_t Dot = Symbols.rfind('.'); Dot != std::string::npos && Symbols.find('/', Dot) == std::string::npos)
    Symbols.erase(Dot);
  Symbols += ".debug";
  if (Run.Symbols()) Symbols = Run.Symbols()->Path();  // the one the report reads (--symbols)
  std::string Command = "add-symbol-file " + Symbols;
  // add-symbol-file takes the address of .text as a plain argument and the other sections as -s
  // NAME ADDRESS. Addresses are those of the loaded image, so a base of 0x30000000 and an Rva of
  // 0x1000 give 0x30001000; main calls SetUp first for this reason. An empty section name is
  // skipped too, since its first character reads as the terminator.
  for (const boardsim::ImageSection &S : Image.Sections) {
    if (S.Name == ".reloc" || S.Name.rfind(".debug", 0) == 0 || S.Name[0] != '.') continue;
    Command += (S.Name == ".text" ? " " : " -s " + S.Name + " ") + Hex(Image.LoadedBase + S.Rva);
  }
  std::fprintf(stderr, "boardsim: gdb: source %s\n", BOARDSIM_GDB_UNWINDER);
  // The add-symbol-file command is offered only when this process can read the file. A missing
  // file is not an error: the wait for gdb goes on either way.
  if (access(Symbols.c_str(), R_OK) == 0)
    std::fprintf(stderr, "boardsim: gdb: %s\n", Command.c_str());
  else
    std::fprintf(stderr, "boardsim: gdb: no symbol file %s beside the image; gdb sees the guest without symbols\n",
                 Symbols.c_str());
  std::fflush(stderr);
  if (!Gdb.Accept(Seconds))
    throw boardsim::InputError("--gdb: no gdb connected to " + Where + " within " + std::to_string(Seconds) +
                               (Seconds == 1 ? " second" : " seconds"));
}

// " at Entry/ImageEntry.cpp:34" with the image's symbol file, else nothing.
std::string SourceLine(const boardsim::Simulation &Run, uint64_t Address) {
  std::string Line = Run.SourceAt(Address);
  return Line.empty() ? "" : " at " + Line;
}

// The command line as given: each value, and whether the option that sets it was given.
struct Options {
  std::string ImagePath = BOARDSIM_DEFAULT_IMAGE, BoardPath, MapPath, CoveragePath, SymbolsPath,
              CoverageFormat = "blocks", HostBuildPath = BOARDSIM_DEFAULT_HOST_BUILD, HtmlPath, HtmlCoverage;
  bool Json = false, PrintBoard = false, Resume = false, Host = false, Differential = false, NoMemoryCheck = false,
       NoSymbols = false;
  std::optional<uint16_t> GdbPort;
  int GdbSeconds = 60;
  bool ImageGiven = false, BoardGiven = false, MapGiven = false, HostBuildGiven = false, CoverageGiven = false,
       SymbolsGiven = false, GdbTimeoutGiven = false, CoverageFormatGiven = false, HtmlGiven = false,
       HtmlCoverageGiven = false;
};

// Reads the command line into O; the exit status when it ends boardsim there (--help, an error).
std::optional<int> ParseCommandLine(int argc, char **argv, Options &O) {
  CLI::App App{"Runs a driver image on the virtual board and reports what it did."};
  CLI::Option *ImageOption = App.add_option("image", O.ImagePath,
                 "PE32+ image to run (default: the release build's image); with --host, the host build's library");
  App.add_flag("--host", O.Host,
               "run the host build of the same sources instead of the image (default: the release build's "
               "library); --map then names its routines as the image's map does");
  CLI::Option *BoardOption = App.add_option("--board", O.BoardPath, "board description (JSON); the embedded default board without it");
  CLI::Option *MapOption = App.add_option("--map", O.MapPath, "linker map of the image, to name routines");
  CLI::Option *SymbolsOption = App.add_option(
      "--symbols", O.SymbolsPath,
      "the image's symbol file (DWARF in PE/COFF), to give source lines beside the names of guest code "
      "(default: IMAGE with the extension .debug, when there is one)");
  App.add_flag("--no-symbols", O.NoSymbols, "give no source lines, even with a symbol file beside the image");
  App.add_flag("--differential", O.Differential,
               "run the image and then the host build (--host-build) on the board and compare the reports; "
               "exit status 5 at the first difference");
  CLI::Option *HostBuildOption = App.add_option("--host-build", O.HostBuildPath, "the host build's library for --differential");
  App.add_flag("--json", O.Json, "print the report as JSON");
  CLI::Option *CoverageOption = App.add_option("--coverage", O.CoveragePath,
                 "write the image's blocks that ran to FILE (with --map, also the code covered per routine)");
  CLI::Option *CoverageFormatOption =
      App.add_option("--coverage-format", O.CoverageFormat,
                     "blocks: the blocks and routines (default); lcov: the source lines that ran, as an lcov "
                     "tracefile (needs the symbol file)")
          ->check(CLI::IsMember({"blocks", "lcov"}));
  CLI::Option *HtmlOption = App.add_option(
      "--html", O.HtmlPath,
      "also write the report as one self-contained web page to FILE: the run's phases as a timeline, the services, "
      "PCD writes, boot script and replay, the findings");
  CLI::Option *HtmlCoverageOption = App.add_option(
      "--html-coverage", O.HtmlCoverage,
      "the coverage pages' folder (coverage_html's html/) as the page reaches it: source lines in the page link to "
      "their lines there");
  App.add_flag("--s3-resume", O.Resume, "end the board's sequence with an S3 suspend and resume");
  App.add_flag("--no-memory-check", O.NoMemoryCheck, "run without the memory checker (for speed comparisons)");
  App.add_option("--gdb", O.GdbPort,
                 "wait for gdb on 127.0.0.1:PORT (0: a free port, printed) before the image's entry, and serve it");
  CLI::Option *GdbTimeoutOption =
      App.add_option("--gdb-timeout", O.GdbSeconds, "seconds to wait for gdb to connect (default 60)")
          ->check(CLI::Range(1, 3600));
  App.add_flag("--print-default-board", O.PrintBoard, "print the embedded default board and exit");
  try {
    App.parse(argc, argv);
  } catch (const CLI::CallForHelp &E) {
    return App.exit(E);
  } catch (const CLI::ParseError &E) {
    std::string What = E.what();
    return Message(kExitBadInput, What + " (see --help)");
  }
  O.ImageGiven = ImageOption->count() != 0;
  O.BoardGiven = BoardOption->count() != 0;
  O.MapGiven = MapOption->count() != 0;
  O.HostBuildGiven = HostBuildOption->count() != 0;
  O.CoverageGiven = CoverageOption->count() != 0;
  O.SymbolsGiven = SymbolsOption->count() != 0;
  O.GdbTimeoutGiven = GdbTimeoutOption->count() != 0;
  O.CoverageFormatGiven = CoverageFormatOption->count() != 0;
  O.HtmlGiven = HtmlOption->count() != 0;
  O.HtmlCoverageGiven = HtmlCoverageOption->count() != 0;
  return std::nullopt;
}

// Every option given changes the run, or the run is refused (throws InputError).
void CheckOptions(const Options &O) {
  if (O.GdbPort && (O.Host || O.Differential)) throw boardsim::InputError("--gdb is for image runs");
  if (O.GdbTimeoutGiven && !O.GdbPort) throw boardsim::InputError("--gdb-timeout is for --gdb");
  struct PathOption {
    bool Given;
    const std::string &Path;
    const char *Name;
  };
  for (const PathOption &P : {PathOption{O.ImageGiven, O.ImagePath, "the image"},
                              PathOption{O.BoardGiven, O.BoardPath, "--board"}, PathOption{O.MapGiven, O.MapPath, "--map"},
                              PathOption{O.HostBuildGiven, O.HostBuildPath, "--host-build"},
                              PathOption{O.CoverageGiven, O.CoveragePath, "--coverage"},
                              PathOption{O.SymbolsGiven, O.SymbolsPath, "--symbols"},
                              PathOption{O.HtmlGiven, O.HtmlPath, "--html"},
                              PathOption{O.HtmlCoverageGiven, O.HtmlCoverage, "--html-coverage"}})
    if (P.Given && P.Path.empty()) throw boardsim::InputError(std::string(P.Name) + " is an empty file name");
  if (O.Host && O.Differential)
    throw boardsim::InputError("--host runs the host build alone; --differential runs both builds");
  if (O.HostBuildGiven && !O.Differential)
    throw boardsim::InputError("--host-build names the host build for --differential; --host LIBRARY runs one alone");
  if (O.Differential && (O.Json || O.CoverageGiven || O.HtmlGiven))
    throw boardsim::InputError(
        "--differential prints only how the two reports compare: no --json, --coverage or --html");
  if (O.HtmlCoverageGiven && !O.HtmlGiven) throw boardsim::InputError("--html-coverage is for the page of --html FILE");
  if ((O.SymbolsGiven || O.NoSymbols) && (O.Host || O.Differential))
    throw boardsim::InputError("--symbols and --no-symbols are for image runs: the host build and --differential "
                               "read no symbol file");
  if (O.SymbolsGiven && O.NoSymbols) throw boardsim::InputError("--symbols names the file --no-symbols refuses");
  if (O.CoverageFormatGiven && !O.CoverageGiven)
    throw boardsim::InputError("--coverage-format is the form of --coverage FILE");
  if (O.NoMemoryCheck && (O.Host || O.Differential))
    throw boardsim::InputError("--no-memory-check is for image runs: the host build runs without the memory "
                               "checker, and --differential compares the builds as they are");
}

int PrintDefaultBoard() {
  try {
    WriteOut(std::string(boardsim::DefaultBoardText()) + "\n");
  } catch (const boardsim::InputError &E) {
    return Message(kExitBadInput, E.what());
  }
  return kExitNormal;
}

// The image and the host build on one board: one line saying how their reports compare.
int RunDifferential(const Options &O, const std::optional<boardsim::LinkerMap> &Map,
                    const boardsim::BoardDescription &Board) {
  boardsim::DifferentialRun D = boardsim::RunBothBuilds(O.ImagePath, O.HostBuildPath, Map, Board, GuardHostBuildTime);
  if (!D.BudgetEnd.empty()) return Message(kExitBudget, D.BudgetEnd);
  if (D.First) {
    WriteOut(Board.Name + ": " + D.First->Describe() + "\n");
    return kExitBuildsDisagree;
  }
  WriteOut(Board.Name + ": " + std::to_string(D.Values) + " values agree (exit status " +
           std::to_string(D.ImageStatus) + ")\n");
  return kExitNormal;
}

// The run the options ask for, set up but not started: the host build, or the image with its
// symbol file, coverage (into Blocks) and memory checker.
std::unique_ptr<boardsim::Simulation> PrepareRun(Options &O, std::optional<boardsim::LinkerMap> Map,
                                                 boardsim::BoardDescription Board,
                                                 std::unique_ptr<boardsim::Coverage> &Blocks) {
  if (O.Host) {
    if (!O.ImageGiven) O.ImagePath = BOARDSIM_DEFAULT_HOST_BUILD;
    if (!O.HtmlPath.empty())
      boardsim::CheckOutputFile(O.HtmlPath, "page",
                                {{O.ImagePath, "the host build"}, {O.BoardPath, "the board file"}, {O.MapPath, "the linker map"}});
    auto Run = std::make_unique<boardsim::Simulation>(boardsim::HostBuild::Load(O.ImagePath), std::move(Map),
                                                      std::move(Board));
    GuardHostBuildTime();
    return Run;
  }
  boardsim::PeImage Image = boardsim::PeImage::Read(O.ImagePath);
  Blocks = std::make_unique<boardsim::Coverage>(Image.SizeOfImage);
  if (!O.SymbolsGiven && !O.NoSymbols) O.SymbolsPath = boardsim::SymbolFile::BesideImage(O.ImagePath);
  for (auto [Path, What] : {std::pair{&O.CoveragePath, "coverage file"}, {&O.HtmlPath, "page"}})
    if (!Path->empty())
      boardsim::CheckOutputFile(*Path, What,
                                {{O.ImagePath, "the image"},
                                 {O.BoardPath, "the board file"},
                                 {O.MapPath, "the linker map"},
                                 {O.NoSymbols ? "" : O.SymbolsPath, "the symbol file"},
                                 {Path == &O.HtmlPath ? O.CoveragePath : "", "the coverage file"}});
  auto Run = std::make_unique<boardsim::Simulation>(std::move(Image), std::move(Map), std::move(Board));
  if (!O.SymbolsPath.empty() && !O.NoSymbols) Run->SetSymbols(boardsim::SymbolFile::Read(O.SymbolsPath, Run->Image()));
  if (O.CoverageFormat == "lcov" && !Run->Symbols())
    throw boardsim::InputError("--coverage-format lcov needs the image's symbol file (--symbols FILE)");
  if (!O.CoveragePath.empty()) Run->Emulator().SetCoverage(Blocks.get());
  Run->SetMemoryCheck(!O.NoMemoryCheck);
  return Run;
}

// A gdb server on the port asked for, serving the run once gdb has connected.
std::unique_ptr<boardsim::GdbServer> ServeGdb(const Options &O, boardsim::Simulation &Run) {
  auto Gdb = std::make_unique<boardsim::GdbServer>(*O.GdbPort);
  Run.SetUp();  // the image lies where gdb will see it
  WaitForGdb(*Gdb, Run, O.GdbSeconds);
  Gdb->Attach(Run.Emulator());
  return Gdb;
}

void WriteCoverage(const Options &O, const boardsim::Simulation &Run, const boardsim::Coverage &Blocks) {
  std::ofstream Out(O.CoveragePath);
  if (O.CoverageFormat == "lcov")
    Out << Blocks.RenderLcov(*Run.Symbols(), Run.Description().Name);
  else
    Out << Blocks.Render(Run.Map() ? &*Run.Map() : nullptr);
  Out.close();
  if (!Out) throw boardsim::InputError("cannot write the coverage file " + boardsim::Printable(O.CoveragePath));
}

// Prints the report (text or JSON) and writes its page (--html); the exit status when it is
// too large to print.
std::optional<int> PrintReport(const Options &O, const boardsim::Simulation &Run) {
  auto Report = boardsim::BuildReport(Run);
  std::string Text = O.Json ? Report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n"
                            : boardsim::RenderText(Report);
  if (Text.size() > kReportLimit)
    return Message(kExitBudget, "budget of " + std::to_string(kReportLimit) +
                                    " bytes of report used up (the report has " + std::to_string(Text.size()) + ")");
  if (!O.HtmlPath.empty()) {
    std::ofstream Out(O.HtmlPath);
    Out << boardsim::RenderHtml(Report, O.HtmlCoverage);
    Out.close();
    if (!Out) throw boardsim::InputError("cannot write the page " + boardsim::Printable(O.HtmlPath));
  }
  WriteOut(Text);
  return std::nullopt;
}

// The run's exit status, with the one line that says why when it did not end normally.
int EndOfRun(const boardsim::Simulation &Run) {
  const boardsim::CodeRunner &M = Run.Runner();
  // Where the run stopped, as far as it is known: the instruction's address (none for an end
  // between instructions), its routine when it has a name, its bytes when they were read.
  auto At = [&Run](const boardsim::RunOutcome &O, const std::string &Lead, bool Bytes) {
    if (O.Address == 0 && O.Instruction.empty()) return std::string();
    std::string Name = Run.Describe(O.Address);
    return Lead + Hex(O.Address) + (Name.empty() || Name == Hex(O.Address) ? "" : " in " + Name) +
           SourceLine(Run, O.Address) + (Bytes && !O.Instruction.empty() ? " (bytes " + O.Instruction + ")" : "");
  };
  switch (boardsim::ExitStatusOf(Run)) {
    case kExitMemoryFinding: {
      const boardsim::MemoryCheck *C = Run.Checker();
      const boardsim::MemoryFinding &F = C->Findings().front();
      std::string Where = F.Instruction ? Run.Describe(F.Instruction) : "";
      std::string By = F.Routine.empty() ? Where : Where.empty() ? F.Routine : F.Routine + ", called from " + Where;
      std::string Line = F.Routine.empty() ? Run.SourceAt(F.Instruction) : Run.CallSourceAt(F.Instruction);
      if (!Line.empty()) By += " at " + Line;
      size_t N = C->Findings().size() + C->Dropped();
      return Message(kExitMemoryFinding, "memory checker: " + std::to_string(N) + (N == 1 ? " finding" : " findings") +
                                             ", the first: " + boardsim::FindingKindName(F.Kind) + " " +
                                             boardsim::AccessKindName(F.Access) + " at " + Hex(F.Address) + " by " +
                                             By + " in " + F.Region);
    }
    case kExitFault: {
      const boardsim::RunOutcome &O = M.LastStop();
      return Message(kExitFault, "emulation fault: " + O.Reason + At(O, ", at instruction ", true));
    }
    case kExitBudget: {
      const boardsim::RunOutcome &O = M.LastStop();
      return Message(kExitBudget, O.Reason + At(O, ", at ", false));
    }
    default:
      return kExitNormal;
  }
}

}  // namespace

int main(int argc, char **argv) {
  HoldClosedStandardDescriptors();
  Options O;
  if (std::optional<int> Status = ParseCommandLine(argc, argv, O)) return *Status;
  if (O.PrintBoard) return PrintDefaultBoard();
  std::unique_ptr<boardsim::GdbServer> Gdb;
  // gdb sees the process exit with the run's exit status.
  auto Done = [&Gdb](int Status) {
    if (Gdb) Gdb->Exit(Status);
    return Status;
  };
  try {
    CheckOptions(O);
    boardsim::BoardDescription Board =
        O.BoardPath.empty() ? boardsim::DefaultBoard() : boardsim::ReadBoardFile(O.BoardPath);
    if (O.Resume) boardsim::AppendS3Resume(Board);
    std::optional<boardsim::LinkerMap> Map;
    if (!O.MapPath.empty()) Map = boardsim::LinkerMap::Read(O.MapPath);
    if (O.Host && !O.CoveragePath.empty()) throw boardsim::InputError("--coverage is for images, not the host build");
    if (O.Differential) return RunDifferential(O, Map, Board);

    std::unique_ptr<boardsim::Coverage> Blocks;
    std::unique_ptr<boardsim::Simulation> Run = PrepareRun(O, std::move(Map), std::move(Board), Blocks);
    if (O.GdbPort) Gdb = ServeGdb(O, *Run);
    Run->Run();
    // A host budget used up: its one line, and no report.
    if (!Run->BudgetEnd().empty()) return Done(Message(kExitBudget, Run->BudgetEnd()));
    if (!O.CoveragePath.empty()) WriteCoverage(O, *Run, *Blocks);
    if (std::optional<int> Status = PrintReport(O, *Run)) return Done(*Status);
    return Done(EndOfRun(*Run));
  } catch (const boardsim::InputError &E) {
    return Done(Message(kExitBadInput, E.what()));
  } catch (const std::bad_alloc &) {
    return Done(Message(kExitBadInput, "the input needs more host memory than there is"));
  } catch (const std::exception &E) {
    return Done(Message(kExitBadInput, std::string("cannot use the input: ") + E.what()));
  }
}
