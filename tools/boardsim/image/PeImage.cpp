/*
 * Parses an x86-64 PE32+ image and maps it at a chosen address, with its base relocations applied.
 * Parse checks the headers, section table and relocation directory against the file and the size
 * limits and keeps the file's bytes. Load relies on those checks when it copies headers and
 * sections into a fresh mapping and patches the addresses in it. Reload keeps a snapshot of the
 * loaded image, so that a later run can start from the same bytes without mapping again. The
 * object owns the mapping, which Unload, the destructor or the next Load releases.
 */
#include "PeImage.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "Hex.h"
#include "InputFile.h"

namespace boardsim {

using vp::Hex;

namespace {

template <class T>
T Get(const std::vector<uint8_t> &File, uint64_t Offset, const char *What) {
  // Testing Offset first keeps the subtraction from wrapping, and Offset + sizeof(T) is avoided
  // because it could overflow. In a file of 64 bytes a 4-byte read at 60 fits, and one at 61
  // throws.
  if (Offset > File.size() || File.size() - Offset < sizeof(T))
    throw InputError(std::string("truncated image: the ") + What + " runs past the end of the file");
  T Value;
  // The offset may be unaligned for T, so the value is copied out, not read through a cast
  // pointer.
  std::memcpy(&Value, File.data() + Offset, sizeof(T));
  return Value;
}

const char *MachineName(uint16_t Machine) {
  switch (Machine) {
    case 0x014C:
      return "i386";
    case 0x01C0:
      return "ARM";
    case 0x01C4:
      return "ARMv7 Thumb-2";
    case 0xAA64:
      return "ARM64";
    case 0x0200:
      return "IA-64";
    case 0x5032:
      return "RISC-V 32";
    case 0x5064:
      return "RISC-V 64";
    case 0x0EBC:
      return "EFI byte code";
    case 0x6264:
      return "LoongArch 64";
    default:
      return "an unknown machine";
  }
}

// Align must be a power of two, as the mask depends on it. With 0x1000, 0x1234 becomes 0x2000,
// while 0x2000 and 0 stay as they are.
uint64_t AlignUp(uint64_t Value, uint64_t Align) { return (Value + Align - 1) & ~(Align - 1); }

}  // namespace

PeImage::~PeImage() { Unload(); }

PeImage::PeImage(PeImage &&O) noexcept
    : Path(std::move(O.Path)),
      PreferredBase(O.PreferredBase),
      LoadedBase(O.LoadedBase),
      SizeOfImage(O.SizeOfImage),
      EntryRva(O.EntryRva),
      Subsystem(O.Subsystem),
      SectionAlignment(O.SectionAlignment),
      RelocationsApplied(O.RelocationsApplied),
      Sections(std::move(O.Sections)),
      DebugDirectoryRva(O.DebugDirectoryRva),
      DebugDirectorySize(O.DebugDirectorySize),
      File_(std::move(O.File_)),
      HeadersSize_(O.HeadersSize_),
      RelocRva_(O.RelocRva_),
      RelocSize_(O.RelocSize_),
      Raw_(std::move(O.Raw_)),
      Mapping_(O.Mapping_),
      MappingSize_(O.MappingSize_),
      Loaded_(std::move(O.Loaded_)) {
  // The mapping now belongs to this object; without this the destructor of O would unmap it.
  O.Mapping_ = nullptr;
}

PeImage PeImage::Read(const std::string &Path) { return Parse(ReadInputFile(Path, "image", kImageFileLimit), Path); }

PeImage PeImage::Parse(std::vector<uint8_t> Bytes, const std::string &Path) {
  PeImage Image;
  Image.Path = Path;
  Image.File_ = std::move(Bytes);
  const auto &F = Image.File_;
  if (F.size() < 2 || F[0] != 'M' || F[1] != 'Z') {
    if (F.size() < 2) throw InputError("truncated image: " + std::to_string(F.size()) + " bytes, no DOS header");
    throw InputError("not a PE image: no MZ signature");
  }
  // Held in 64 bits, so that the offsets derived from this 32-bit field cannot wrap before Get
  // checks them.
  uint64_t PeOffset = Get<uint32_t>(F, 0x3C, "DOS header");
  if (Get<uint32_t>(F, PeOffset, "PE signature") != 0x00004550) throw InputError("not a PE image: no PE signature");
  uint64_t Coff = PeOffset + 4;
  uint16_t Machine = Get<uint16_t>(F, Coff, "COFF header");
  uint16_t SectionCount = Get<uint16_t>(F, Coff + 2, "COFF header");
  uint16_t OptionalSize = Get<uint16_t>(F, Coff + 16, "COFF header");
  uint16_t Characteristics = Get<uint16_t>(F, Coff + 18, "COFF header");
  if (Machine != 0x8664)
    throw InputError(std::string("image for another machine: ") + MachineName(Machine) + " (" + Hex(Machine) +
                     "), not x86-64");
  uint64_t Opt = Coff + 20;
  uint16_t Magic = Get<uint16_t>(F, Opt, "optional header");
  if (Magic != 0x20B) throw InputError("not a PE32+ image: optional header magic " + Hex(Magic));
  // The data directories begin 112 bytes into a PE32+ optional header. A smaller size would also
  // make the subtraction in the directory check wrap.
  if (OptionalSize < 112)
    throw InputError("not a PE32+ image: optional header of " + std::to_string(OptionalSize) + " bytes");
  Image.EntryRva = Get<uint32_t>(F, Opt + 16, "optional header");
  Image.PreferredBase = Get<uint64_t>(F, Opt + 24, "optional header");
  Image.SectionAlignment = Get<uint32_t>(F, Opt + 32, "optional header");
  Image.SizeOfImage = Get<uint32_t>(F, Opt + 56, "optional header");
  Image.HeadersSize_ = Get<uint32_t>(F, Opt + 60, "optional header");
  Image.Subsystem = Get<uint16_t>(F, Opt + 68, "optional header");
  uint32_t DirectoryCount = Get<uint32_t>(F, Opt + 108, "optional header");
  // Each directory takes 8 bytes: an optional header of 240 bytes has room for (240 - 112) / 8 =
  // 16.
  if (DirectoryCount > (OptionalSize - 112u) / 8)
    throw InputError("bad image: " + std::to_string(DirectoryCount) +
                     " data directories do not fit the optional header of " + std::to_string(OptionalSize) + " bytes");
  // Directory 5 holds the base relocations and directory 6 the debug data; an image may list
  // fewer.
  if (DirectoryCount > 5) {
    Image.RelocRva_ = Get<uint32_t>(F, Opt + 112 + 5 * 8, "data directory");
    Image.RelocSize_ = Get<uint32_t>(F, Opt + 112 + 5 * 8 + 4, "data directory");
  }
  if (DirectoryCount > 6) {
    Image.DebugDirectoryRva = Get<uint32_t>(F, Opt + 112 + 6 * 8, "data directory");
    Image.DebugDirectorySize = Get<uint32_t>(F, Opt + 112 + 6 * 8 + 4, "data directory");
  }
  // The loader maps sections with their own permissions, a page at least each.
  if (Image.SectionAlignment < 4096 || Image.SectionAlignment > kSectionAlignmentLimit ||
      (Image.SectionAlignment & (Image.SectionAlignment - 1)) != 0)
    throw InputError("bad image: SectionAlignment " + Hex(Image.SectionAlignment) +
                     " is not a power of two from 4 KiB to " + Hex(kSectionAlignmentLimit) +
                     ", so sections cannot be mapped with their own permissions");
  if (Image.SizeOfImage == 0 || Image.SizeOfImage > kImageSizeLimit)
    throw InputError("bad image: SizeOfImage " + Hex(Image.SizeOfImage) + " is not from 1 to " + Hex(kImageSizeLimit) +
                     " bytes");
  if (Image.SizeOfImage % Image.SectionAlignment != 0)
    throw InputError("bad image: SizeOfImage " + Hex(Image.SizeOfImage) + " is not a multiple of SectionAlignment " +
                     Hex(Image.SectionAlignment));
  // The section table follows the optional header at its declared size, whatever number of
  // directories it uses.
  uint64_t Table = Opt + OptionalSize;
  if (SectionCount == 0) throw InputError("bad image: no sections");
  if (SectionCount > kSectionLimit)
    throw InputError("bad image: " + std::to_string(SectionCount) + " sections, more than " +
                     std::to_string(kSectionLimit));
  uint64_t TableEnd = Table + 40ull * SectionCount;
  if (TableEnd > F.size()) throw InputError("truncated image: the section table runs past the end of the file");
  // Load copies this many bytes from the file, so the size must stay within it as well as cover
  // the table.
  if (Image.HeadersSize_ < TableEnd || Image.HeadersSize_ > F.size())
    throw InputError("bad image: SizeOfHeaders " + Hex(Image.HeadersSize_) +
                     " does not cover the headers and section table (" + Hex(TableEnd) + ") within the file (" +
                     Hex(F.size()) + " bytes)");
  if (Image.EntryRva >= Image.SizeOfImage) throw InputError("bad image: entry point outside the image");

  // Sections in ascending order, each on a SectionAlignment boundary above the headers, none
  // overlapping another.
  uint64_t Next = AlignUp(Image.HeadersSize_, Image.SectionAlignment);
  for (uint16_t i = 0; i < SectionCount; i++) {
    uint64_t S = Table + 40ull * i;
    // A name that fills all 8 bytes has no terminating NUL; find then returns npos and substr
    // keeps the whole name.
    std::string Raw(reinterpret_cast<const char *>(F.data() + S), 8);
    std::string Name = Printable(Raw.substr(0, Raw.find('\0')));
    std::string Which = "section " + std::to_string(i) + " (" + Name + ")";
    RawSection R{Get<uint32_t>(F, S + 12, "section table"), Get<uint32_t>(F, S + 8, "section table"),
                 Get<uint32_t>(F, S + 16, "section table"), Get<uint32_t>(F, S + 20, "section table")};
    uint32_t Flags = Get<uint32_t>(F, S + 36, "section table");
    // Added in 64 bits, since two 32-bit fields can wrap. A section without raw data has nothing
    // in the file, and its offset is not looked at.
    if (R.RawSize != 0 && ((uint64_t)R.RawOffset + R.RawSize > F.size()))
      throw InputError("truncated image: " + Which + " runs past the end of the file (" +
                       Hex((uint64_t)R.RawOffset + R.RawSize) + " > " + Hex(F.size()) + ")");
    // A virtual size of 0 means that the raw size counts, here and wherever the section's extent
    // is needed.
    uint64_t MemSize = AlignUp(R.VirtualSize ? R.VirtualSize : R.RawSize, Image.SectionAlignment);
    if (R.Rva % Image.SectionAlignment != 0)
      throw InputError("bad image: " + Which + " at RVA " + Hex(R.Rva) + " is not on a SectionAlignment boundary");
    if (R.Rva < Next)
      throw InputError("bad image: " + Which + " at RVA " + Hex(R.Rva) + " overlaps " +
                       (i == 0 ? std::string("the headers") : "the section before it") + " (up to " + Hex(Next) + ")");
    if ((uint64_t)R.Rva + MemSize > Image.SizeOfImage)
      throw InputError("bad image: " + Which + " lies outside the image (SizeOfImage " + Hex(Image.SizeOfImage) + ")");
    Next = R.Rva + MemSize;
    // Raw_ and Sections grow together, so one index names the same section in both.
    Image.Raw_.push_back(R);
    Image.Sections.push_back(
        {Name, R.Rva, MemSize, (Flags & 0x40000000u) != 0, (Flags & 0x80000000u) != 0, (Flags & 0x20000000u) != 0,
         R.VirtualSize ? R.VirtualSize : R.RawSize});
  }

  // Base relocations: the image is loaded at another address than it was linked for.
  if (Image.RelocSize_ == 0) {
    // Without relocations the image can run only where it was linked, so it must be linked for
    // kLoadBase; one flagged as stripped of relocations (0x0001) is refused in either case.
    if ((Characteristics & 0x0001) != 0 || Image.PreferredBase != kLoadBase)
      throw InputError("image has no base relocations and cannot be moved to " + Hex(kLoadBase) + " (linked for " +
                       Hex(Image.PreferredBase) + ")");
  } else {
    if (Image.RelocSize_ < 8)
      throw InputError("bad image: the base relocation directory of " + std::to_string(Image.RelocSize_) +
                       " bytes cannot hold a block");
    bool InSection = false;
    for (const RawSection &R : Image.Raw_) {
      // Load copies just this part of a section from the file. The directory must lie within it,
      // because the relocations are read from the mapped image.
      uint64_t Loaded = std::min(R.RawSize, R.VirtualSize ? R.VirtualSize : R.RawSize);
      if (Image.RelocRva_ >= R.Rva && Image.RelocRva_ + Image.RelocSize_ <= R.Rva + Loaded) InSection = true;
    }
    if (!InSection)
      throw InputError("bad image: the base relocations at RVA " + Hex(Image.RelocRva_) + " (" +
                       std::to_string(Image.RelocSize_) + " bytes) do not lie within a section's data");
  }
  return Image;
}

// The view points into the file's bytes as stored, without relocations, and must not outlive them.
// An index out of range and a section without raw data both give an empty view.
std::string_view PeImage::SectionBytes(size_t I) const {
  if (I >= Raw_.size()) return {};
  const RawSection &R = Raw_[I];
  if (R.RawSize == 0) return {};
  return {reinterpret_cast<const char *>(File_.data()) + R.RawOffset,
          std::min(R.RawSize, R.VirtualSize ? R.VirtualSize : R.RawSize)};
}

bool PeImage::InCode(uint64_t Address) const {
  if (!Contains(Address)) return false;
  uint64_t Rva = Address - LoadedBase;
  // Rva >= S.Rva is tested first so that the subtraction after it cannot wrap.
  for (const ImageSection &S : Sections)
    if (S.Execute && Rva >= S.Rva && Rva - S.Rva < S.Size) return true;
  return false;
}

void PeImage::Load(uint64_t Base) {
  Unload();
  MappingSize_ = AlignUp(SizeOfImage, 4096);
  void *Want = reinterpret_cast<void *>(Base);
  void *Got =
      mmap(Want, MappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // MAP_FIXED_NOREPLACE fails when the range is taken. A kernel that does not know the flag treats
  // the address as a hint and may map elsewhere, so the result is compared and such a mapping
  // given back.
  if (Got != Want) {
    if (Got != MAP_FAILED) munmap(Got, MappingSize_);
    throw InputError("cannot map the image at " + Hex(Base));
  }
  Mapping_ = Got;
  LoadedBase = Base;
  auto *Mem = static_cast<uint8_t *>(Mapping_);
  std::memcpy(Mem, File_.data(), std::min<size_t>(HeadersSize_, MappingSize_));
  for (const RawSection &R : Raw_) {
    // Raw bytes past the virtual size are file padding and stay out. Where the virtual size is the
    // larger, the rest reads as zero, as anonymous memory starts out.
    uint32_t Copy = std::min(R.RawSize, R.VirtualSize ? R.VirtualSize : R.RawSize);
    if (Copy) std::memcpy(Mem + R.Rva, File_.data() + R.RawOffset, Copy);
  }
  // Base relocations: blocks of a page RVA, a block size and 16-bit entries (type, offset).
  int64_t Delta = (int64_t)(Base - PreferredBase);
  RelocationsApplied = 0;
  uint64_t Pos = RelocRva_, End = RelocRva_ + RelocSize_;
  // The directory was checked as a whole in Parse, but the block sizes inside it are first seen
  // here. Fewer than 8 bytes left over cannot hold a block header and end the walk.
  while (Pos + 8 <= End) {
    uint32_t Page, BlockSize;
    std::memcpy(&Page, Mem + Pos, 4);
    std::memcpy(&BlockSize, Mem + Pos + 4, 4);
    // A size of 0 would keep Pos where it is and loop forever, and one past End would read entries
    // from outside the directory.
    if (BlockSize < 8 || Pos + BlockSize > End)
      throw InputError("bad image: the base relocation block at RVA " + Hex(Pos) + " has a size of " +
                       std::to_string(BlockSize) + " bytes, outside the directory");
    for (uint64_t E = Pos + 8; E + 2 <= Pos + BlockSize; E += 2) {
      uint16_t Entry;
      std::memcpy(&Entry, Mem + E, 2);
      // The top 4 bits are the type and the low 12 the offset in the page: 0xA050 in the block of
      // page 0x1000 is type 10 at RVA 0x1050.
      unsigned Type = Entry >> 12;
      uint64_t Target = (uint64_t)Page + (Entry & 0xFFF);
      // Type 0 pads a block to its alignment; it patches nothing and is not counted.
      if (Type == 0) continue;
      if (Type == 10) {
        if (Target + 8 > SizeOfImage) throw InputError("bad image: base relocation outside the image");
        uint64_t V;
        std::memcpy(&V, Mem + Target, 8);
        // Linked for 0x140000000 and loaded at 0x10000000, Delta is -0x130000000, and a stored
        // 0x140001050 becomes 0x10001050.
        V += Delta;
        std::memcpy(Mem + Target, &V, 8);
      } else if (Type == 3) {
        if (Target + 4 > SizeOfImage) throw InputError("bad image: base relocation outside the image");
        uint32_t V;
        std::memcpy(&V, Mem + Target, 4);
        // A 32-bit field takes the low half of Delta and wraps modulo 2^32.
        V += (uint32_t)Delta;
        std::memcpy(Mem + Target, &V, 4);
      } else {
        throw InputError("bad image: base relocation type " + std::to_string(Type) + " is not supported");
      }
      RelocationsApplied++;
    }
    Pos += BlockSize;
  }
}

void PeImage::Reload(uint64_t Base) {
  // Load clears Loaded_, so after a direct Load, or one that threw midway, the sizes differ and
  // the image is loaded anew.
  if (!Mapping_ || LoadedBase != Base || Loaded_.size() != MappingSize_) {
    Load(Base);
    Loaded_.assign(static_cast<uint8_t *>(Mapping_), static_cast<uint8_t *>(Mapping_) + MappingSize_);
    return;
  }
  // Undoes whatever was written to the image since the snapshot, relocations included in the copy.
  // The whole mapping must be writable at this point.
  std::memcpy(Mapping_, Loaded_.data(), MappingSize_);
}

void PeImage::Unload() {
  if (Mapping_) munmap(Mapping_, MappingSize_);
  Mapping_ = nullptr;
  // The snapshot goes with its mapping, so Reload cannot take it for the contents of a later one.
  // Calling Unload again does nothing.
  Loaded_.clear();
}

}  // namespace boardsim
