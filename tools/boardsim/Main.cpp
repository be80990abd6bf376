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

// Every message is one line on stderr beginning "boardsim:"; control characters that input
// text may have brought in are escaped.
int Message(int Status, const std::string &Text) {
  std::string Line = "boardsim: ";
  for (unsigned char C : Text) {
    if (C < 0x20 || C == 0x7F) {
      char T[8];
      std::snprintf(T, sizeof T, "\\x%02X", C);
      Line += T;
    } else {
      Line += (char)C;
    }
  }
  Line += "\n";
  std::fputs(Line.c_str(), stderr);
  return Status;
}

std::string Hex(uint64_t Value) {
  char T[24];
  std::snprintf(T, sizeof T, "0x%llX", (unsigned long long)Value);
  return T;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App App{"Runs a driver image on the virtual board and reports what it did."};
  std::string ImagePath = BOARDSIM_DEFAULT_IMAGE, BoardPath, MapPath, CoveragePath;
  bool Json = false, PrintBoard = false, Resume = false;
  App.add_option("image", ImagePath, "PE32+ image to run (default: the release build's image)");
  App.add_option("--board", BoardPath, "board description (JSON); the embedded default board without it");
  App.add_option("--map", MapPath, "linker map of the image, to name routines");
  App.add_flag("--json", Json, "print the report as JSON");
  App.add_option("--coverage", CoveragePath,
                 "write the image's blocks that ran to FILE (with --map, also the code covered per routine)");
  App.add_flag("--s3-resume", Resume, "end the board's sequence with an S3 suspend and resume");
  App.add_flag("--print-default-board", PrintBoard, "print the embedded default board and exit");
  try {
    App.parse(argc, argv);
  } catch (const CLI::CallForHelp &E) {
    return App.exit(E);
  } catch (const CLI::ParseError &E) {
    std::string What = E.what();
    return Message(kBadInput, What + " (see --help)");
  }
  if (PrintBoard) {
    std::cout << boardsim::DefaultBoardText() << "\n";
    return kNormal;
  }
  try {
    boardsim::BoardDescription Board =
        BoardPath.empty() ? boardsim::DefaultBoard() : boardsim::ReadBoardFile(BoardPath);
    if (Resume) boardsim::AppendS3Resume(Board);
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
      return Message(kFault, "emulation fault: " + O.Reason + ", at instruction " + Hex(O.Address) + " in " +
                                 Run.Describe(O.Address) + " (bytes " + O.Instruction + ")");
    }
    if (M.Stopped() && M.LastStop().Kind == boardsim::StopKind::Budget) {
      const boardsim::RunOutcome &O = M.LastStop();
      return Message(kBudget, O.Reason + ", at " + Hex(O.Address) + " in " + Run.Describe(O.Address));
    }
    return kNormal;
  } catch (const boardsim::InputError &E) {
    return Message(kBadInput, E.what());
  } catch (const std::bad_alloc &) {
    return Message(kBadInput, "the input needs more host memory than there is");
  } catch (const std::exception &E) {
    return Message(kBadInput, std::string("cannot use the input: ") + E.what());
  }
}
