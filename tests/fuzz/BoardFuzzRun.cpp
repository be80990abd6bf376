#include "BoardFuzzRun.h"

namespace fuzzboard {

namespace {

std::shared_ptr<boardsim::LoadedImage> Load(bool PrintingImage) {
  return std::make_shared<boardsim::LoadedImage>(
      boardsim::PeImage::Read(PrintingImage ? BOARDSIM_DEBUG_IMAGE : BOARDSIM_IMAGE),
      boardsim::LinkerMap::Read(PrintingImage ? BOARDSIM_DEBUG_MAP : BOARDSIM_MAP));
}

}  // namespace

BoardRunner::BoardRunner(bool PrintingImage) : Loaded_(Load(PrintingImage)), Blocks_(Loaded_->Image.SizeOfImage) {}

RunVerdict BoardRunner::Run(const boardsim::BoardDescription &Board) {
  boardsim::Simulation Run(Loaded_, Board);
  Run.Cpu().SetCoverage(&Blocks_);
  Blocks_.StartRun();
  Run.Run();
  Run.Cpu().SetCoverage(nullptr);
  const boardsim::Machine &M = Run.Cpu();
  RunVerdict V;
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

}  // namespace fuzzboard
