// boardsim: runs a PE32+ driver image on the virtual board and reports what it did.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "BoardFile.h"
#include "Coverage.h"
#include "Report.h"
#include "Simulation.h"

namespace {

enum Exit { kNormal = 0, kBadInput = 1, kFault = 2, kBudget = 3 };

}  // namespace

int main(int argc, char **argv) {
  CLI::App App{"Runs a driver image on the virtual board and reports what it did."};
  std::string ImagePath = BOARDSIM_DEFAULT_IMAGE, BoardPath, MapPath, CoveragePath;
  bool Json = false, PrintBoard = false;
  App.add_option("image", ImagePath, "PE32+ image to run (default: the release build's image)");
  App.add_option("--board", BoardPath, "board description (JSON); the embedded default board without it");
  App.add_option("--map", MapPath, "linker map of the image, to name routines");
  App.add_flag("--json", Json, "print the report as JSON");
  App.add_option("--coverage", CoveragePath,
                 "write the image's blocks that ran to FILE (with --map, also the code covered per routine)");
  App.add_flag("--print-default-board", PrintBoard, "print the embedded default board and exit");
  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &E) {
    return App.exit(E) == 0 ? kNormal : kBadInput;
  }
  if (PrintBoard) {
    std::cout << boardsim::DefaultBoardText() << "\n";
    return kNormal;
  }
  try {
    boardsim::BoardDescription Board =
        BoardPath.empty() ? boardsim::DefaultBoard() : boardsim::ReadBoardFile(BoardPath);
    boardsim::PeImage Image = boardsim::PeImage::Read(ImagePath);
    std::optional<boardsim::LinkerMap> Map;
    if (!MapPath.empty()) Map = boardsim::LinkerMap::Read(MapPath);
    boardsim::Coverage Blocks(Image.SizeOfImage);
    boardsim::Simulation Run(std::move(Image), std::move(Map), std::move(Board));
    if (!CoveragePath.empty()) Run.Cpu().SetCoverage(&Blocks);
    Run.Run();
    if (!CoveragePath.empty()) {
      std::ofstream Out(CoveragePath);
      Out << Blocks.Render(Run.Map() ? &*Run.Map() : nullptr);
      if (!Out) throw boardsim::InputError("cannot write the coverage file " + CoveragePath);
    }
    auto Report = boardsim::BuildReport(Run);
    if (Json)
      std::cout << Report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    else
      std::cout << boardsim::RenderText(Report);
    std::cout.flush();
    const boardsim::Machine &M = Run.Cpu();
    if (M.Stopped() && M.LastStop().Kind == boardsim::StopKind::Fault) {
      const boardsim::RunOutcome &O = M.LastStop();
      std::fprintf(stderr, "boardsim: emulation fault: %s, at instruction 0x%llX in %s (bytes %s)\n", O.Reason.c_str(),
                   (unsigned long long)O.Address, Run.Describe(O.Address).c_str(), O.Instruction.c_str());
      return kFault;
    }
    if (M.Stopped() && M.LastStop().Kind == boardsim::StopKind::Budget) {
      std::fprintf(stderr, "boardsim: %s, at 0x%llX in %s\n", M.LastStop().Reason.c_str(),
                   (unsigned long long)M.LastStop().Address, Run.Describe(M.LastStop().Address).c_str());
      return kBudget;
    }
    return kNormal;
  } catch (const boardsim::InputError &E) {
    std::fprintf(stderr, "boardsim: %s\n", E.what());
    return kBadInput;
  }
}
