#include "BoardFuzzRun.h"

#include "Differential.h"
#include "ExitStatus.h"
#include "FuzzFiles.h"
#include "HostRunner.h"
#include "InputFile.h"
#include "Names.h"
#include "Report.h"

namespace fuzzboard {

namespace {

// Inputs keep bringing code not run before, so the processor keeps its code hook on every
// instruction: sparse hooks would seldom last, and each end of them translates the image again.
std::shared_ptr<boardsim::LoadedImage> Load(const std::string &Image, const std::string &Map) {
  auto Loaded =
      std::make_shared<boardsim::LoadedImage>(boardsim::PeImage::Read(Image), boardsim::LinkerMap::Read(Map));
  Loaded->Cpu.AllowSparseHooks(false);
  return Loaded;
}

RunVerdict VerdictOf(boardsim::Simulation &Run) {
  const boardsim::Machine &M = Run.Emulator();
  RunVerdict V;
  // A host budget used up is the end the board's budgets promise, not a finding.
  if (!Run.BudgetEnd().empty()) {
    V.What = Run.BudgetEnd();
    return V;
  }
  // What went wrong first, as boardsim's exit status ranks it.
  if (boardsim::ExitStatusOf(Run) == boardsim::kExitMemoryFinding) {
    const boardsim::MemoryCheck *C = Run.Checker();
    // Only the first finding is described; further ones show up as "(and more)". An instruction
    // address of 0 leaves Where empty.
    const boardsim::MemoryFinding &F = C->Findings().front();
    std::string Where = F.Instruction ? Run.Describe(F.Instruction) : "";
    V.Finding = true;
    V.What = std::string("memory checker: ") + boardsim::FindingKindName(F.Kind) + " " +
             boardsim::AccessKindName(F.Access) + " of " + std::to_string(F.Width) + " bytes at " +
             boardsim::Hex(F.Address) + " by " + (F.Routine.empty() ? Where : F.Routine + ", called from " + Where) +
             " in " + F.Region + (C->Findings().size() > 1 ? " (and more)" : "");
    return V;
  }
  if (!M.Stopped()) {
    V.What = "the run ended";
    return V;
  }
  const boardsim::RunOutcome &O = M.LastStop();
  V.What = std::string(boardsim::StopKindName(O.Kind)) + ": " + O.Reason + " at " + Run.Describe(O.Address);
  switch (O.Kind) {
    case boardsim::StopKind::Returned:
    case boardsim::StopKind::FatalStop:
      break;
    // rfind from position 0 tests only the start of the text, so whatever Describe puts after the
    // routine name does not matter.
    case boardsim::StopKind::Halted:
      // The designed halt loops in HaltForever; an endless loop anywhere else is a hang.
      V.Finding = Run.Describe(O.Address).rfind("HaltForever", 0) != 0;
      break;
    case boardsim::StopKind::Budget:
    case boardsim::StopKind::Fault:
      V.Finding = true;
      break;
  }
  return V;
}

}  // namespace

BoardRunner::BoardRunner(bool PrintingImage)
    : BoardRunner(FuzzFile(PrintingImage ? BOARDSIM_DEBUG_IMAGE : BOARDSIM_IMAGE),
                  FuzzFile(PrintingImage ? BOARDSIM_DEBUG_MAP : BOARDSIM_MAP)) {}

// Blocks_ takes its size from Loaded_, which must therefore stay declared before it. ImageFile_
// keeps the unpatched file bytes that callers lay patches over.
BoardRunner::BoardRunner(const std::string &ImagePath, const std::string &MapPath)
    : Loaded_(Load(ImagePath, MapPath)),
      Blocks_(Loaded_->Image.SizeOfImage),
      ImageFile_(boardsim::ReadInputFile(ImagePath, "image", boardsim::kImageFileLimit)) {}

RunVerdict BoardRunner::RunPatched(const std::vector<uint8_t> &ImageFile, const boardsim::BoardDescription &Board) {
  auto Image =
      std::make_shared<boardsim::LoadedImage>(boardsim::PeImage::Parse(ImageFile, Loaded_->Image.Path), Loaded_->Map);
  Image->Cpu.AllowSparseHooks(false);  // a processor of one run learns nothing it could use
  boardsim::Simulation Run(Image, Board);
  Run.Emulator().SetCoverage(&Blocks_);
  Blocks_.StartRun();
  Run.Run();
  Run.Emulator().SetCoverage(nullptr);
  if (Run.BudgetEnd().empty()) {  // a host budget's end has no report
    auto Report = boardsim::BuildReport(Run);
    volatile size_t Rendered = Report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).size() +
                               boardsim::RenderText(Report).size();
    (void)Rendered;
  }
  RunVerdict V = VerdictOf(Run);
  V.What += ", exit status " + std::to_string(boardsim::ExitStatusOf(Run));
  V.Finding = false;
  return V;
}

RunVerdict BoardRunner::Run(const boardsim::BoardDescription &Board) {
  RunVerdict V;
  nlohmann::ordered_json ImageModel;
  int ImageStatus = 0;
  bool BudgetEnd = false;  // a host budget's end leaves nothing to compare
  {
    // This Simulation ends with the block, so the verdict, and the model and status when a
    // comparison will follow, are taken out before then.
    boardsim::Simulation Run(Loaded_, Board);
    Run.Emulator().SetCoverage(&Blocks_);
    Blocks_.StartRun();
    Run.Run();
    Run.Emulator().SetCoverage(nullptr);
    V = VerdictOf(Run);
    BudgetEnd = !Run.BudgetEnd().empty();
    if (!HostBuild_.empty() && !V.Finding && !BudgetEnd) {
      ImageModel = boardsim::BuildReportModel(Run);
      ImageStatus = boardsim::ExitStatusOf(Run);
    }
  }
  if (HostBuild_.empty() || V.Finding || BudgetEnd) return V;
  boardsim::Simulation Host(boardsim::HostBuild::Load(HostBuild_), Loaded_->Map, Board);
  Host.Run();
  // A host run cut short by its budget has no full report to compare, so the image's verdict
  // stands.
  if (!Host.BudgetEnd().empty()) return V;
  // The image's side goes first, the host build's second; an empty result means they agree.
  std::optional<boardsim::Difference> D =
      boardsim::CompareRuns(ImageModel, ImageStatus, boardsim::BuildReportModel(Host), boardsim::ExitStatusOf(Host));
  if (D) {
    V.Finding = true;
    V.What = "the host build disagrees with the image, " + D->Describe();
  }
  return V;
}

}  // namespace fuzzboard
