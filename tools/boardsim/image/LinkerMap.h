// The linker map of the image: names of routines and globals by address.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace boardsim {

class PeImage;

class LinkerMap {
 public:
  // Reads an lld-link /map file; throws InputError when it cannot be read or holds no symbols.
  static LinkerMap Read(const std::string &Path);
  // Throws InputError when the map is not of this image: its preferred load address or entry
  // point differs, a section it lists lies elsewhere or reaches past the image's section, or a
  // symbol lies outside the image.
  void CheckBelongsTo(const PeImage &Image) const;
  bool Empty() const { return Symbols_.empty(); }
  // All names at exactly this RVA ("" when none), joined by " = " (identical routines share one address).
  std::string NamesAt(uint64_t Rva) const;
  // "Name" or "Name+0x12" for the nearest symbol at or below Rva; "" when none.
  std::string Describe(uint64_t Rva) const;
  // RVA of a symbol, or ~0 when absent.
  uint64_t Find(const std::string &Name) const;

  // The routines: symbols in the map's .text pieces, each reaching to the next symbol or the
  // end of its piece; names folded to one address joined by " = ".
  struct Routine {
    std::string Name;
    uint64_t Rva = 0, Size = 0;
  };
  const std::vector<Routine> &Routines() const { return Routines_; }

 private:
  struct Symbol {
    uint64_t Rva;
    std::string Name;
  };
  std::vector<Symbol> Symbols_;  // sorted by RVA
  std::vector<Routine> Routines_;
  // What the map says of the link, to compare with the image's headers.
  struct Section {
    unsigned Number = 0;                   // 1 for the image's first section
    std::optional<uint64_t> Rva;           // from its symbols, when it has any
    uint64_t End = 0;                      // where its last piece ends, from the section's start
  };
  std::string Path_;
  uint64_t Preferred_ = 0;
  std::optional<std::pair<unsigned, uint64_t>> Entry_;  // section and offset
  std::vector<Section> Sections_;
};

}  // namespace boardsim
