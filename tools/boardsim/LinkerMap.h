// The linker map of the image: names of routines and globals by address.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

class LinkerMap {
 public:
  // Reads an lld-link /map file; throws InputError when it cannot be read or holds no symbols.
  static LinkerMap Read(const std::string &Path);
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
};

}  // namespace boardsim
