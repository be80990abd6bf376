/*
 * Runs one board on an image and on a host build and finds the first place where the two runs
 * disagree. RunBothBuilds fills a DifferentialRun with the report and exit status of each run, one
 * Simulation after the other, and Finish then compares them. The comparison passes both texts
 * through MaskedReport, which reads the code and stack ranges from a report's first two lines and
 * masks the later lines by them. Exit statuses decide only when the masked reports agree.
 */
#include "Differential.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "HostRunner.h"
#include "Report.h"
#include "Simulation.h"

namespace boardsim {
namespace {

bool IsHexDigit(char C) { return std::isxdigit(static_cast<unsigned char>(C)) != 0; }

bool StartsWith(const std::string &S, const std::string &Prefix) { return S.compare(0, Prefix.size(), Prefix) == 0; }

// The number after Key in Line ("" when Key is absent).
std::string After(const std::string &Line, const std::string &Key) {
  size_t At = Line.find(Key);
  if (At == std::string::npos) return "";
  // Taking 'x' along with the hex digits keeps a "0x" prefix in the result: "loaded at
  // 0x140000000," gives "0x140000000".
  size_t From = At + Key.size(), To = From;
  while (To < Line.size() && (IsHexDigit(Line[To]) || Line[To] == 'x')) To++;
  return Line.substr(From, To - From);
}

// The number that ends just before Key, as in "20480 bytes in memory".
std::string Before(const std::string &Line, const std::string &Key) {
  size_t At = Line.find(Key);
  if (At == std::string::npos) return "";
  size_t From = At;
  while (From > 0 && std::isdigit(static_cast<unsigned char>(Line[From - 1]))) From--;
  return Line.substr(From, At - From);
}

struct Ranges {
  uint64_t CodeLow = 0, CodeHigh = 0, StackLow = 0, StackHigh = 0;
};

std::optional<Ranges> ReadRanges(const std::vector<std::string> &Lines) {
  // All four numbers must be found; with one missing there are no ranges, and MaskedReport then
  // returns its lines unmasked.
  if (Lines.size() < 2) return std::nullopt;
  std::string Size = Before(Lines[0], " bytes in memory"), Base = After(Lines[0], "loaded at ");
  std::string StackLow = After(Lines[1], "Guest stack "), StackHigh = After(Lines[1], " to ");
  if (Size.empty() || Base.empty() || StackLow.empty() || StackHigh.empty()) return std::nullopt;
  Ranges R;
  R.CodeLow = std::strtoull(Base.c_str(), nullptr, 16);
  // Both ranges exclude their high end: base 0x140000000 with 20480 bytes gives a CodeHigh of
  // 0x140005000.
  R.CodeHigh = R.CodeLow + std::strtoull(Size.c_str(), nullptr, 10);
  R.StackLow = std::strtoull(StackLow.c_str(), nullptr, 16);
  R.StackHigh = std::strtoull(StackHigh.c_str(), nullptr, 16);
  return R;
}

// Hex numbers inside the code or the stack, and "image+0x..."/"host+0x..." names, masked.
std::string MaskNumbers(const std::string &Line, const Ranges &R) {
  std::string Out;
  for (size_t i = 0; i < Line.size();) {
    for (const char *Prefix : {"image+0x", "host+0x"}) {
      std::string P = Prefix;
      // A letter or digit just before the name rules it out, so the tail of a longer word is not
      // masked.
      if (Line.compare(i, P.size(), P) == 0 && (i == 0 || !std::isalnum(static_cast<unsigned char>(Line[i - 1])))) {
        size_t End = i + P.size();
        while (End < Line.size() && IsHexDigit(Line[End])) End++;
        Out += "<code>";
        i = End;
        break;
      }
    }
    // A masked name may end the line; going on would append the string's terminating zero to Out.
    if (i >= Line.size()) break;
    if (Line.compare(i, 2, "0x") == 0 && i + 2 < Line.size() && IsHexDigit(Line[i + 2])) {
      size_t End = i + 2;
      while (End < Line.size() && IsHexDigit(Line[End])) End++;
      std::string Digits = Line.substr(i + 2, End - i - 2);
      // More than 16 digits do not fit in 64 bits, so such a number is copied as it stands.
      uint64_t V = Digits.size() <= 16 ? std::strtoull(Digits.c_str(), nullptr, 16) : 0;
      if (Digits.size() <= 16 && V >= R.CodeLow && V < R.CodeHigh)
        Out += "<code>";
      else if (Digits.size() <= 16 && V >= R.StackLow && V < R.StackHigh)
        Out += "<stack>";
      else
        Out += Line.substr(i, End - i);
      i = End;
      continue;
    }
    Out += Line[i++];
  }
  return Out;
}

std::string TextOf(Simulation &S, int &Status) {
  S.Run();
  Status = ExitStatusOf(S);
  return RenderText(BuildReport(S));
}

void Finish(DifferentialRun &D) {
  D.First = CompareReports(D.ImageReport, D.HostReport);
  // Counted after masking, so lines that the masking leaves out do not count.
  D.Lines = MaskedReport(D.ImageReport).size();
  // E.Line stays 0 here, which makes Describe say that the reports agree.
  if (!D.First && D.ImageStatus != D.HostStatus) {
    Difference E;
    E.Image = "exit status " + std::to_string(D.ImageStatus);
    E.Host = "exit status " + std::to_string(D.HostStatus);
    D.First = E;
  }
}

}  // namespace

int ExitStatusOf(const Simulation &S) {
  // A memory finding outranks the way the run ended: a run that also faulted still gives 4.
  if (const MemoryCheck *C = S.Checker(); C && !C->Findings().empty()) return 4;
  const CodeRunner &M = S.Runner();
  if (!M.Stopped()) return 0;
  if (M.LastStop().Kind == StopKind::Fault) return 2;
  if (M.LastStop().Kind == StopKind::Budget) return 3;
  return 0;
}

std::vector<std::string> MaskedReport(const std::string &Text) {
  std::vector<std::string> Lines;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
  std::optional<Ranges> R = ReadRanges(Lines);
  if (!R) return Lines;
  // The first line holds the load address and size, so fixed text replaces it whole.
  std::vector<std::string> Out{"<code under test>"};
  for (size_t i = 1; i < Lines.size(); i++) {
    std::string Line = Lines[i];
    // The memory checker watches the emulated processor only: its part (a line and its
    // findings below it) is left out; a finding still shows in the image run's exit status.
    if (StartsWith(Line, "Memory checker:")) {
      while (i + 1 < Lines.size() && StartsWith(Lines[i + 1], "  ")) i++;
      // i now stands on the last indented line, and the loop's own step moves past it.
      continue;
    }
    if (StartsWith(Line, "Outcome: ")) {
      // For example, "Outcome: fault (at 0x140001050); 812 instructions" loses the bracket here
      // and the count below, leaving "Outcome: fault".
      if (size_t At = Line.find(" (at "); At != std::string::npos) {
        size_t Close = Line.rfind(')');
        if (Close != std::string::npos && Close > At) Line.erase(At, Close - At + 1);
      }
      if (size_t At = Line.rfind("; ");
          At != std::string::npos && Line.size() > 13 && Line.compare(Line.size() - 13, 13, " instructions") == 0)
        Line.erase(At);
    }
    if (size_t At = Line.rfind("   <- "); At != std::string::npos) Line.erase(At);
    Out.push_back(MaskNumbers(Line, *R));
  }
  return Out;
}

std::string Difference::Describe() const {
  std::string Where = Line ? "first difference at line " + std::to_string(Line) : "the reports agree, but";
  return Where + ":\n  image: " + Image + "\n  host:  " + Host;
}

std::optional<Difference> CompareReports(const std::string &ImageText, const std::string &HostText) {
  std::vector<std::string> A = MaskedReport(ImageText), B = MaskedReport(HostText);
  // Running to the longer length makes surplus lines a difference too; the number given counts
  // masked lines, not those of the raw report.
  for (size_t i = 0; i < A.size() || i < B.size(); i++) {
    std::string L = i < A.size() ? A[i] : "(the report has ended)";
    std::string R = i < B.size() ? B[i] : "(the report has ended)";
    if (L != R) return Difference{i + 1, L, R};
  }
  return std::nullopt;
}

DifferentialRun RunBothBuilds(const std::string &ImagePath, const std::string &HostBuildPath,
                              const std::optional<LinkerMap> &Map, const BoardDescription &Board) {
  return RunBothBuilds(std::make_shared<LoadedImage>(PeImage::Read(ImagePath), Map), HostBuildPath, Board);
}

DifferentialRun RunBothBuilds(std::shared_ptr<LoadedImage> Image, const std::string &HostBuildPath,
                              const BoardDescription &Board) {
  DifferentialRun D;
  // Copied first, because the move below leaves Image null.
  std::optional<LinkerMap> Map = Image->Map;
  {
    Simulation S(std::move(Image), Board);
    D.ImageReport = TextOf(S, D.ImageStatus);
  }
  {
    Simulation S(HostBuild::Load(HostBuildPath), std::move(Map), Board);
    D.HostReport = TextOf(S, D.HostStatus);
  }
  Finish(D);
  return D;
}

}  // namespace boardsim
