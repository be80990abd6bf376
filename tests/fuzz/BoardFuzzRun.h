// One fuzzed board run on a machine kept across inputs, and whether its end is a finding.
// Findings: a memory checker's finding, an emulation fault, the instruction or call budget used up, an endless loop
// anywhere but the designed halt. A fatal stop, the halt and any error status are the driver's
// designed answers, not findings. Host crashes and sanitizer reports end the process. With a
// host build given, every input also runs on it, and a report that differs from the image's is
// a finding too.
#pragma once
#include <memory>
#include <string>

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
  boardsim::Coverage &Blocks() { return Blocks_; }
  const boardsim::LoadedImage &Loaded() const { return *Loaded_; }

 private:
  std::shared_ptr<boardsim::LoadedImage> Loaded_;
  boardsim::Coverage Blocks_;
  std::string HostBuild_;
};

}  // namespace fuzzboard
