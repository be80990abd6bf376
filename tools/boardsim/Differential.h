// The image beside the host build of the same sources: both run on one board must give the
// same report. Only what must differ is masked: addresses inside the code under test (its
// routines, constants and globals), guest stack addresses, the calling routine beside each
// service call, on the outcome line the instruction count and where in the code the run
// stopped, and the memory checker's part (which only the emulator knows). The exit statuses
// must agree too, so that an image run with a memory finding (exit status 4) still differs.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "LinkerMap.h"

namespace boardsim {

// A text report with what must differ masked, line by line.
std::vector<std::string> MaskedReport(const std::string &Text);

struct Difference {
  size_t Line = 0;  // 1-based
  std::string Image, Host;
  // "first difference at line N:\n  image: ...\n  host:  ..."
  std::string Describe() const;
};
// The first line at which two text reports differ once masked; nothing when they agree.
std::optional<Difference> CompareReports(const std::string &ImageText, const std::string &HostText);

class Simulation;
// boardsim's exit status for how a run ended: 2 for a fault, 3 for a budget used up, else 0.
int ExitStatusOf(const Simulation &S);

struct DifferentialRun {
  std::string ImageReport, HostReport;  // text
  int ImageStatus = 0, HostStatus = 0;  // boardsim's exit status for each run's ending
  std::optional<Difference> First;      // also set when only the statuses differ
  size_t Lines = 0;
};
// Runs the board on the image, then on the host build (the same library path loaded afresh).
// Map is the image's linker map, which names routines in both reports.
DifferentialRun RunBothBuilds(const std::string &ImagePath, const std::string &HostBuildPath,
                              const std::optional<LinkerMap> &Map, const BoardDescription &Board);
// The same for an image already loaded (kept across runs by the fuzzer).
struct LoadedImage;
DifferentialRun RunBothBuilds(std::shared_ptr<LoadedImage> Image, const std::string &HostBuildPath,
                              const BoardDescription &Board);

}  // namespace boardsim
