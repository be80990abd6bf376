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

 private:
  struct Symbol {
    uint64_t Rva;
    std::string Name;
  };
  std::vector<Symbol> Symbols_;  // sorted by RVA
};

}  // namespace boardsim
