// One fuzzed board run on a machine kept across inputs, and whether its end is a finding.
// Findings: a memory checker's finding, an emulation fault, the instruction or call budget used up, an endless loop
// anywhere but the designed halt. A fatal stop, the halt and any error status are the driver's
// designed answers, not findings; nor is a host budget used up (what the run keeps, S3 resume
// work), the end the board's budgets promise. Host crashes and sanitizer reports end the process. With a
// host build given, every input also runs on it, and a report that differs from the image's is
// a finding too.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "Coverage.h"
#include "Simulation.h"

namespace fuzzboard {

struct RunVerdict {
  bool Finding = false;
  std::string What;  // how the run ended
};

class BoardRunner {
 public:
  // The release image, or the printing image; or an image and its map given by path.
  explicit BoardRunner(bool PrintingImage);
  BoardRunner(const std::string &ImagePath, const std::string &MapPath);
  // The host build of the same sources (its library) to run every input on as well.
  void CompareWithHostBuild(std::string Library) { HostBuild_ = std::move(Library); }
  RunVerdict Run(const boardsim::BoardDescription &Board);
  // The image-mutating mode: the image file with its code and data bytes patched, loaded on a
  // processor of its own for this run (Unicorn keeps no code translated from other bytes). Its
  // report is rendered (text and JSON) and its exit status worked out, as boardsim would. Any
  // end of the run is the guest's doing; only what breaks the host (a crash, a sanitizer report,
  // more than the fuzzer's time or memory limit) is a finding.
  RunVerdict RunPatched(const std::vector<uint8_t> &ImageFile, const boardsim::BoardDescription &Board);
  // The image file's bytes, as the loader read them.
  const std::vector<uint8_t> &ImageFile() const { return ImageFile_; }
  boardsim::Coverage &Blocks() { return Blocks_; }
  const boardsim::LoadedImage &Loaded() const { return *Loaded_; }

 private:
  std::shared_ptr<boardsim::LoadedImage> Loaded_;
  boardsim::Coverage Blocks_;
  std::string HostBuild_;
  std::vector<uint8_t> ImageFile_;
};

}  // namespace fuzzboard
