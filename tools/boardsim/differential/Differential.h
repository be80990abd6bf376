// The image beside the host build of the same sources: both run on one board must give the same
// report. The comparison is of the report's model (BuildReportModel), leaving out or masking
// only what the model marks where it is built (ReportMarks.h says what and how). The exit
// statuses must agree too, so that an image run with a memory finding (exit status 4) still
// differs.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BoardFile.h"
#include "Json.h"
#include "LinkerMap.h"

namespace boardsim {

struct Difference {
  std::string Path;         // where in the model, "services[48].args[4]"; "" when only the statuses differ
  std::string Image, Host;  // each side's value there (or its exit status), with what holds it
  // "first difference at PATH:\n  image: ...\n  host:  ..."
  std::string Describe() const;
};

// Two runs' report models (BuildReportModel) and exit statuses compared: the first difference
// of the models where they are compared, else of the statuses; nothing when they agree. Values,
// when given, receives how many values were compared.
std::optional<Difference> CompareRuns(const nlohmann::ordered_json &ImageModel, int ImageStatus,
                                      const nlohmann::ordered_json &HostModel, int HostStatus,
                                      size_t *Values = nullptr);

struct DifferentialRun {
  nlohmann::ordered_json ImageModel, HostModel;  // as they are compared (report::Compared)
  int ImageStatus = 0, HostStatus = 0;           // boardsim's exit status for each run's ending
  std::optional<Difference> First;               // also set when only the statuses differ
  size_t Values = 0;                             // how many values were compared
  // A host budget used up in either run (Simulation::BudgetEnd): that run has no report, so
  // nothing is compared (and after the image's, the host build does not run).
  std::string BudgetEnd;
};
// Runs the board on the image, then on the host build (the same library path loaded afresh);
// BeforeHostRun, when given, is called just before the host build runs. Map is the image's
// linker map, which names routines in both reports.
DifferentialRun RunBothBuilds(const std::string &ImagePath, const std::string &HostBuildPath,
                              const std::optional<LinkerMap> &Map, const BoardDescription &Board,
                              const std::function<void()> &BeforeHostRun = {});
// The same for an image already loaded (kept across runs by the fuzzer).
struct LoadedImage;
DifferentialRun RunBothBuilds(std::shared_ptr<LoadedImage> Image, const std::string &HostBuildPath,
                              const BoardDescription &Board, const std::function<void()> &BeforeHostRun = {});

}  // namespace boardsim
