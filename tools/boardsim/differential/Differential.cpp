/*
 * Runs one board twice, first on the emulated image and then on the host build, and looks for the
 * first place where the two report models part. Each run gets its own Simulation, and
 * StatusAfterRun turns it into an exit status and a model already in compared form. Walk then
 * descends both models together and keeps one Difference. The exit statuses are looked at last, so
 * a difference in the models hides one in the statuses. CompareRuns enters at the comparison step
 * with finished models, which it first brings into compared form.
 */
#include "Differential.h"

#include <memory>

#include "ExitStatus.h"
#include "HostRunner.h"
#include "Names.h"
#include "Report.h"
#include "ReportMarks.h"
#include "Simulation.h"

namespace boardsim {
namespace {

using report::Json;

constexpr size_t kContextChars = 240;

// A value as the text report writes it: integers in hex, the rest as JSON.
std::string Show(const Json &J) {
  if (J.is_number_unsigned()) return Hex(J.get<uint64_t>());
  if (J.is_array() || J.is_object()) {
    std::string Out = J.is_array() ? "[" : "{";
    bool First = true;
    for (auto It = J.begin(); It != J.end(); ++It) {
      Out += First ? "" : ", ";
      First = false;
      if (J.is_object()) Out += Json(It.key()).dump() + ": ";
      Out += Show(It.value());
    }
    return Out + (J.is_array() ? "]" : "}");
  }
  // With the replace handler, a string that is not valid UTF-8 is written with replacement
  // characters; the default handler would throw.
  return J.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A null Value means that this side lacks the place and shows as "(none)". A null Holder, as at
// the root, leaves the context line out.
std::string InContext(const Json *Value, const Json *Holder) {
  std::string Out = Value ? Show(*Value) : "(none)";
  if (Holder) {
    std::string Context = Show(*Holder);
    if (Context.size() > kContextChars) Context = Context.substr(0, kContextChars) + "...";
    Out += "\n         in " + Context;
  }
  return Out;
}

// Walks both compared models in step; the first place where they part. Holder is the innermost
// object around the place, shown with each value so that the difference reads in its context.
struct Walk {
  size_t Values = 0;
  std::optional<Difference> First;

  void Part(const std::string &Path, const Json *A, const Json *B, const Json *HolderA, const Json *HolderB) {
    First = Difference{Path, InContext(A, HolderA), InContext(B, HolderB)};
  }

  // Object members are matched by key, so their order makes no difference. A pair of unlike kinds,
  // say an object against an array, falls through to the plain comparison at the end and parts
  // there.
  void Compare(const std::string &Path, const Json &A, const Json &B, const Json *HolderA, const Json *HolderB) {
    if (First) return;
    if (A.is_object() && B.is_object()) {
      for (auto It = A.begin(); It != A.end() && !First; ++It) {
        std::string Inner = Path.empty() ? It.key() : Path + "." + It.key();
        if (!B.contains(It.key()))
          Part(Inner, &It.value(), nullptr, &A, &B);
        else
          Compare(Inner, It.value(), B[It.key()], &A, &B);
      }
      // The first loop has seen the keys both sides share, so only keys missing from A are left to
      // find.
      for (auto It = B.begin(); It != B.end() && !First; ++It)
        if (!A.contains(It.key())) Part(Path.empty() ? It.key() : Path + "." + It.key(), nullptr, &It.value(), &A, &B);
      return;
    }
    if (A.is_array() && B.is_array()) {
      for (size_t i = 0; i < A.size() || i < B.size(); i++) {
        if (First) return;
        std::string Inner = Path + "[" + std::to_string(i) + "]";
        // An array that is longer on one side parts at the first index the other lacks: [1, 2]
        // against [1, 2, 3] gives "[2]", with "(none)" for the first.
        if (i >= A.size() || i >= B.size())
          Part(Inner, i < A.size() ? &A[i] : nullptr, i < B.size() ? &B[i] : nullptr, HolderA, HolderB);
        else
          Compare(Inner, A[i], B[i], HolderA, HolderB);
      }
      return;
    }
    // Only leaves are counted; an empty object or array adds nothing.
    Values++;
    if (A != B) Part(Path, &A, &B, HolderA, HolderB);
  }
};

// The run's exit status; Model receives its report's model as it is compared.
int StatusAfterRun(Simulation &S, Json &Model) {
  S.Run();
  // A run that used up its budget leaves Model untouched, and the caller must look at BudgetEnd
  // before comparing.
  if (S.BudgetEnd().empty()) {
    report::BuildingForm ComparedForm(report::Form::Compared);
    Model = BuildReportModel(S);
    report::MakeCompared(Model);
  }
  return ExitStatusOf(S);
}

std::optional<Difference> CompareComparedModels(const Json &ImageModel, int ImageStatus, const Json &HostModel,
                                                int HostStatus, size_t *Values) {
  Walk W;
  W.Compare("", ImageModel, HostModel, nullptr, nullptr);
  if (Values) *Values = W.Values;
  if (!W.First && ImageStatus != HostStatus)
    W.First = Difference{"", "exit status " + std::to_string(ImageStatus), "exit status " + std::to_string(HostStatus)};
  return W.First;
}

}  // namespace

std::string Difference::Describe() const {
  std::string Where = Path.empty() ? "the reports agree, but" : "first difference at " + Path;
  return Where + ":\n  image: " + Image + "\n  host:  " + Host;
}

std::optional<Difference> CompareRuns(const Json &ImageModel, int ImageStatus, const Json &HostModel, int HostStatus,
                                      size_t *Values) {
  return CompareComparedModels(report::Compared(ImageModel), ImageStatus, report::Compared(HostModel), HostStatus,
                               Values);
}

DifferentialRun RunBothBuilds(const std::string &ImagePath, const std::string &HostBuildPath,
                              const std::optional<LinkerMap> &Map, const BoardDescription &Board,
                              const std::function<void()> &BeforeHostRun) {
  return RunBothBuilds(std::make_shared<LoadedImage>(PeImage::Read(ImagePath), Map), HostBuildPath, Board,
                       BeforeHostRun);
}

DifferentialRun RunBothBuilds(std::shared_ptr<LoadedImage> Image, const std::string &HostBuildPath,
                              const BoardDescription &Board, const std::function<void()> &BeforeHostRun) {
  DifferentialRun D;
  // Copied before Image is moved into the first Simulation, since the host run needs the same
  // names.
  std::optional<LinkerMap> Map = Image->Map;
  {
    // The inner scope destroys the image's Simulation before the host build is loaded.
    Simulation S(std::move(Image), Board);
    D.ImageStatus = StatusAfterRun(S, D.ImageModel);
    D.BudgetEnd = S.BudgetEnd();
  }
  if (!D.BudgetEnd.empty()) return D;
  {
    Simulation S(HostBuild::Load(HostBuildPath), std::move(Map), Board);
    if (BeforeHostRun) BeforeHostRun();
    D.HostStatus = StatusAfterRun(S, D.HostModel);
    D.BudgetEnd = S.BudgetEnd();
  }
  if (!D.BudgetEnd.empty()) return D;
  // Both models are in compared form already, so this goes past CompareRuns and its conversion.
  D.First = CompareComparedModels(D.ImageModel, D.ImageStatus, D.HostModel, D.HostStatus, &D.Values);
  return D;
}

}  // namespace boardsim
