// The board file's format, described once: every field with its type, range, help text and
// binding, the place in the board description that the field's value goes to. The parser reads
// each object by walking its fields here, the writer writes them by the same walk, a field's
// default is what a default-constructed record holds, the fuzz input's walk takes its fields'
// ranges and places from here, and docs/board.md's board-file table is BoardFormatTable() (a
// test compares them).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BoardFile.h"

namespace boardsim {

class Checker;
struct BoardField;
// The parts of a board file that take more than a value (lists, maps, byte blocks, objects
// with checks of their own): their reader (BoardFile.cpp) and writer (BoardWriter.cpp).
using PartReader = void (*)(const Checker &C, const BoardField &F, const void *Json, const std::string &Path,
                            void *Record);
using PartWriter = void (*)(const BoardField &F, const void *Record, void *Json);  // Json: left null to omit

// Where a field's value goes: a member of the record that the field's object fills (the
// board description for the board's own fields; a group of fields such as `uart` fills the
// record of the object it stands in). Records are told apart by a tag, so that a binding is
// never used on another record.
struct FieldBinding {
  enum Kind : uint8_t {
    Number,     // an unsigned number from Least to the field's Max
    Count,      // such a number, or -1 for all
    Flag,       // true or false
    Text,       // a string
    Signature,  // four characters or a number
    Status,     // a status name or a number
    Bytes,      // offsets to bytes, into a block the object's reader has sized
    Group,      // an object of fields on the same record
    Object,     // an object of fields on a record of its own
    Part,       // read and written by the part's own routines
  } What = Part;
  bool Hex = false;       // numbers written in hex
  bool Optional = false;  // a std::optional member: absent until given
  uint64_t Least = 0;
  const void *Record = nullptr;        // the tag of the record the field is read into
  const void *Nested = nullptr;        // Object: the tag of its own record
  const void *(*Default)() = nullptr;  // a default-constructed record
  // Numbers, counts, flags, signatures and statuses as uint64_t; Given: an optional one is given.
  uint64_t (*Get)(const void *Record) = nullptr;
  void (*Set)(void *Record, uint64_t Value) = nullptr;
  bool (*Given)(const void *Record) = nullptr;
  const std::string *(*GetText)(const void *Record) = nullptr;  // null: not given
  void (*SetText)(void *Record, const std::string &Value) = nullptr;
  std::vector<uint8_t> *(*Data)(void *Record) = nullptr;
  const std::vector<uint8_t> *(*DataIn)(const void *Record) = nullptr;
  // Object: its record in the record, made present if it is not; Peek: null when absent.
  void *(*Open)(void *Record) = nullptr;
  const void *(*Peek)(const void *Record) = nullptr;
  PartReader Read = nullptr;
  PartWriter Write = nullptr;
};

template <class R>
inline constexpr char kRecordTag = 0;

struct BoardField {
  // Where: "setup", "setup.size"; "[]" an array's element ("heap_buffers[].size"), "{}" the
  // value of an object keyed by numbers ("pcd_buffers{}.size").
  const char *Path;
  const char *Type;  // as docs/board.md gives it
  uint64_t Max;      // numbers: the largest value the field takes (0 for other types)
  FieldBinding Bind;
  // The default as docs/board.md gives it where it is no value of the record ("required",
  // "none", ...); null: the value a default-constructed record holds.
  const char *Prose;
  const char *Help;
  const char *Only = nullptr;  // a sequence step's field: the action it belongs to

  const char *Name() const;  // the last part of the path
  bool Required() const;
  std::string Default() const;
  std::string Elements() const { return std::string(Path) + "[]"; }  // the format's path of an element
  std::string Entries() const { return std::string(Path) + "{}"; }   // and of a keyed entry
  // Throws std::logic_error unless the field's binding is on the record of that tag.
  void CheckRecord(const void *Tag) const;
  // Record as the record the field's binding is on, which must be an R.
  template <class R>
  R &On(void *Record) const {
    CheckRecord(&kRecordTag<R>);
    return *static_cast<R *>(Record);
  }
  template <class R>
  const R &On(const void *Record) const {
    CheckRecord(&kRecordTag<R>);
    return *static_cast<const R *>(Record);
  }
};

// Records of a board file's objects that become the board's parts only once all their fields
// are read (sizes and fills before the bytes, the debug buffer's header before the data).
struct SetupRecord {
  uint64_t Size = 681;
  uint8_t Fill = 0;
  uint32_t Attributes = BoardDescription().SetupAttributes;
  std::string File, Format = "raw";
  std::vector<uint8_t> Data;
};
struct PcdBufferRecord {
  uint64_t Size = 16;
  uint8_t Fill = 0;
  std::vector<uint8_t> Data;
};
struct HeapBufferRecord {
  HeapBufferSpec Spec;
  std::optional<uint64_t> Size;
  std::optional<vp::DebugBufferLayout> Debug;
};
struct PciDeviceRecord {
  PciDeviceSpec Spec;
  std::optional<uint16_t> DeviceId;
  std::vector<bool> Given = std::vector<bool>(0x1000);  // register bytes given
};
using SubsystemIdRecord = std::pair<uint64_t, uint32_t>;

const std::vector<BoardField> &BoardFields();
// The field at Path (which must be described).
const BoardField &BoardFieldAt(const std::string &Path);
// The fields an object at Path may hold ("" for the board itself), in order, for every action
// of a sequence step (a step field's action in its Only).
const std::vector<const BoardField *> &BoardFieldsIn(const std::string &Path);
// Their names; for a sequence step, those of its action.
std::vector<std::string> BoardFieldNames(const std::string &Path, const std::string &Action = "");
// docs/board.md's table of the board's fields (Markdown).
std::string BoardFormatTable();

}  // namespace boardsim
