// Loading a PE32+ image into host memory at a fixed address below 4 GiB, where the emulated
// processor sees it at the same address: headers and sections copied, base relocations applied.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "InputFile.h"

namespace boardsim {

struct ImageSection {
  std::string Name;
  uint64_t Rva = 0;
  uint64_t Size = 0;  // in memory, rounded up to the section alignment
  bool Read = false, Write = false, Execute = false;
  uint64_t DataSize = 0;  // the bytes the linker put there (VirtualSize), before the rounding
};

class PeImage {
 public:
  // Where boardsim loads every image, and what it can load there.
  static constexpr uint64_t kLoadBase = 0x30000000ull;
  static constexpr uint64_t kImageSizeLimit = 64ull << 20;
  static constexpr uint32_t kSectionAlignmentLimit = 1u << 21;
  static constexpr uint16_t kSectionLimit = 96;

  // Reads and checks the file; throws InputError naming what is wrong.
  static PeImage Read(const std::string &Path);
  // Checks an image held in memory; Path names it in the report.
  static PeImage Parse(std::vector<uint8_t> Bytes, const std::string &Path);
  // Maps the image at Base (host and guest alike) and relocates it there.
  void Load(uint64_t Base);
  // The image as Load left it, again (a reused board): loads it first when it is not loaded.
  void Reload(uint64_t Base);
  void Unload();
  ~PeImage();
  PeImage(PeImage &&Other) noexcept;
  PeImage &operator=(PeImage &&) = delete;
  PeImage(const PeImage &) = delete;

  std::string Path;
  uint64_t PreferredBase = 0;
  uint64_t LoadedBase = 0;
  uint64_t SizeOfImage = 0;
  uint64_t EntryRva = 0;
  uint16_t Subsystem = 0;
  uint32_t SectionAlignment = 0;
  size_t RelocationsApplied = 0;
  std::vector<ImageSection> Sections;

  uint64_t Entry() const { return LoadedBase + EntryRva; }
  bool Contains(uint64_t Address) const { return Address >= LoadedBase && Address - LoadedBase < SizeOfImage; }
  bool InCode(uint64_t Address) const;
  // The file's bytes of section I as they are loaded (fewer than its DataSize when the rest is
  // zero-filled).
  std::string_view SectionBytes(size_t I) const;
  // The debug directory (RVA and size; 0 when there is none): it names the link, not the code.
  uint64_t DebugDirectoryRva = 0, DebugDirectorySize = 0;

 private:
  PeImage() = default;
  std::vector<uint8_t> File_;
  uint32_t HeadersSize_ = 0;
  uint64_t RelocRva_ = 0, RelocSize_ = 0;
  struct RawSection {
    uint32_t Rva, VirtualSize, RawSize, RawOffset;
  };
  std::vector<RawSection> Raw_;
  void *Mapping_ = nullptr;
  size_t MappingSize_ = 0;
  std::vector<uint8_t> Loaded_;  // the mapping's bytes after Load
};

}  // namespace boardsim
