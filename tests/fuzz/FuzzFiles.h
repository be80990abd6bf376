// Files a fuzz target reads at run time (the images, their maps, the host builds): where the
// build left them, or beside the program when it runs elsewhere (a distributed engine's
// output folder holds each target with these files).
#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fuzzboard {

inline std::string FuzzFile(const char *Built) {
  std::error_code Error;
  if (std::filesystem::exists(Built, Error)) return Built;
  std::filesystem::path Program = std::filesystem::read_symlink("/proc/self/exe", Error);
  if (Error) return Built;
  std::filesystem::path Beside = Program.parent_path() / std::filesystem::path(Built).filename();
  return std::filesystem::exists(Beside, Error) ? Beside.string() : std::string(Built);
}

}  // namespace fuzzboard
