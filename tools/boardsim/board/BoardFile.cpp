/*
 * Turns the JSON text of a board file into a BoardDescription, or throws an InputError that names
 * the field at fault. ParseStrict builds the tree, then ReadFields walks it by the BoardField
 * tables: ReadValues stores the simple values of an object, and ReadParts then calls the Read
 * functions below for its lists and maps. Those functions call back into ReadValues and ReadParts
 * for nested records. Checker carries the file's name and directory through all of this and
 * converts single values. Values come before parts because they often fix the size of the storage
 * that the parts fill.
 */
#include "BoardFile.h"

#include <set>

#include "BoardFormat.h"
#include "BoardParts.h"
#include "InputFile.h"
#include "Json.h"
#include "ChipsetRegisters.h"
#include "Devices.h"
#include "Names.h"
#include "ProcessorModel.h"
#include "S3SaveTable.h"

namespace boardsim {

using nlohmann::json;

namespace {

// The deepest nesting of arrays and objects a board file may have: far beyond any board's, and
// shallow enough that no parse of a deeper nest runs out of stack.
constexpr int kNestingLimit = 64;

}  // namespace

// Converts single JSON values with range checks and reports errors under the field's path. It
// holds no reading state, so one const instance serves a whole parse.
class Checker {
 public:
  // Directory: where a file the board names lies, when its path is relative.
  Checker(std::string File, std::string Directory) : File_(Printable(File)), Directory_(std::move(Directory)) {}

  // Callers use a value right after a failed check has called this, so it must not return. Path is
  // escaped here but What is not: a caller that puts input text into What passes it through
  // Printable first.
  [[noreturn]] void Fail(const std::string &Path, const std::string &What) const {
    throw InputError("board file " + File_ + ": field '" + Printable(Path) + "' " + What);
  }
  // The object at Path holds only the fields the board format describes at Format (the
  // format's path: "heap_buffers[]" for any element), for a sequence step those of its action.
  void Fields(const json &Object, const std::string &Path, const std::string &Format,
              const std::string &Action = "") const {
    if (!Object.is_object()) Fail(Path.empty() ? "(top)" : Path, "must be an object");
    // A field with Only set belongs to one sequence action. With the default empty Action, just
    // the fields common to all objects of this format are accepted, and the suggestion is drawn
    // from the same selection.
    const std::vector<const BoardField *> &Allowed = BoardFieldsIn(Format);
    for (auto It = Object.begin(); It != Object.end(); ++It) {
      bool Known = false;
      for (const BoardField *F : Allowed) Known |= It.key() == F->Name() && (!F->Only || Action == F->Only);
      if (!Known)
        throw InputError("board file " + File_ + ": unknown field '" + Printable(Join(Path, It.key())) + "'" +
                         DidYouMean(It.key(), BoardFieldNames(Format, Action)));
    }
  }
  static std::string Join(const std::string &Path, const std::string &Key) {
    // An empty Path is the top object, so its fields read "cr4" and not ".cr4".
    return Path.empty() ? Key : Path + "." + Key;
  }

  // An unsigned number: a JSON integer, or a string in decimal or 0x hex.
  uint64_t Number(const json &V, const std::string &Path, uint64_t Max = ~0ull) const {
    uint64_t Value = 0;
    // The order of the tests matters: the library counts unsigned numbers as integers too, so what
    // reaches the second test is negative. An integer literal too large for 64 bits arrives as a
    // float and is refused there, as are 1.0 and 1e3.
    if (V.is_number_unsigned()) {
      Value = V.get<uint64_t>();
    } else if (V.is_number_integer()) {
      Fail(Path, "must not be negative");
    } else if (V.is_number_float()) {
      Fail(Path, "must be an integer from 0 to " + Hex(Max));
    } else if (V.is_string()) {
      auto Parsed = ParseNumber(V.get<std::string>());
      if (!Parsed) Fail(Path, "must be a number (an integer or a \"0x...\" string of at most 64 bits)");
      Value = *Parsed;
    } else {
      Fail(Path, "must be a number (an integer or a \"0x...\" string)");
    }
    if (Value > Max) Fail(Path, "must be at most " + Hex(Max));
    return Value;
  }
  bool Bool(const json &V, const std::string &Path) const {
    if (!V.is_boolean()) Fail(Path, "must be true or false");
    return V.get<bool>();
  }
  std::string String(const json &V, const std::string &Path) const {
    if (!V.is_string()) Fail(Path, "must be a string");
    return V.get<std::string>();
  }
  const json &Array(const json &V, const std::string &Path, size_t Limit) const {
    if (!V.is_array()) Fail(Path, "must be an array");
    // A list of exactly Limit entries is accepted. The result is the caller's own V, not a copy,
    // so it lives as long as the parsed tree.
    if (V.size() > Limit)
      Fail(Path, "has " + std::to_string(V.size()) + " entries, more than " + std::to_string(Limit));
    return V;
  }
  // Decimal digits, or 0x and hexadecimal digits; nothing else (no sign, no white space) and
  // nothing that does not fit 64 bits.
  static std::optional<uint64_t> ParseNumber(const std::string &S) {
    // A bare "0x" is not taken as the hex form and then fails on the x as a decimal digit. A
    // leading zero has no meaning of its own: "010" is ten.
    bool HexForm = S.size() > 2 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X');
    size_t First = HexForm ? 2 : 0;
    if (S.size() == First) return std::nullopt;
    unsigned Base = HexForm ? 16 : 10;
    uint64_t V = 0;
    for (size_t i = First; i < S.size(); i++) {
      char C = S[i];
      unsigned Digit;
      if (C >= '0' && C <= '9')
        Digit = C - '0';
      else if (HexForm && C >= 'a' && C <= 'f')
        Digit = C - 'a' + 10;
      else if (HexForm && C >= 'A' && C <= 'F')
        Digit = C - 'A' + 10;
      else
        return std::nullopt;
      // Tests for overflow before multiplying. For 18446744073709551615, V is 1844674407370955161
      // before the last digit and the bound (~0ull - 5) / 10 is the same, so it passes; with a
      // last digit of 6 the bound is one lower and the text is refused.
      if (V > (~0ull - Digit) / Base) return std::nullopt;
      V = V * Base + Digit;
    }
    return V;
  }
  // A key of an object of numbers (offset, token, register): each value once, whatever its notation.
  template <class Map>
  uint64_t Key(const std::string &Path, const std::string &Key, uint64_t Max, const Map &Seen, const char *What) const {
    // The JSON parse sees "16" and "0x10" as different keys, so the repeat has to be found by
    // value. Seen is only consulted: the caller must store the entry under the returned value
    // before it asks for the next key. Max must fit the map's key type, or the cast below would
    // cut the value.
    auto V = ParseNumber(Key);
    if (!V || *V > Max) Fail(Join(Path, Key), std::string("is not ") + What + " (0 to " + Hex(Max) + ")");
    if (Seen.count((typename Map::key_type) * V)) Fail(Join(Path, Key), "names " + Hex(*V) + " a second time");
    return *V;
  }
  // Offsets to bytes: {"260": 90, "0x10": [1, 2, 3]}; writes into Bytes, which must be large
  // enough. No byte may be given twice.
  void Bytes(const json &V, const std::string &Path, std::vector<uint8_t> &Bytes) const {
    if (!V.is_object()) Fail(Path, "must be an object of offsets to byte values");
    // Tracks the bytes set by this one object. Bytes keeps its size throughout, so whatever is not
    // named here retains the fill the caller gave it.
    std::vector<bool> Given(Bytes.size(), false);
    for (auto It = V.begin(); It != V.end(); ++It) {
      std::string Here = Join(Path, It.key());
      auto Offset = ParseNumber(It.key());
      if (!Offset) Fail(Here, "is not an offset (decimal or 0x hex)");
      std::vector<uint8_t> Values;
      if (It->is_array()) {
        // Refuses an overlong list before its elements are converted and collected.
        if (It->size() > Bytes.size())
          Fail(Here, "lies beyond the " + std::to_string(Bytes.size()) + " bytes of the data");
        for (size_t i = 0; i < It->size(); i++)
          Values.push_back((uint8_t)Number((*It)[i], Here + "[" + std::to_string(i) + "]", 0xFF));
      } else {
        Values.push_back((uint8_t)Number(*It, Here, 0xFF));
      }
      // Subtracting from the size avoids Offset + Values.size(), which could wrap for an offset
      // near 2^64. With 16 bytes of data, offset 14 leaves room for 2 values, so a list of 3 is
      // refused.
      if (*Offset > Bytes.size() || Values.size() > Bytes.size() - *Offset)
        Fail(Here, "lies beyond the " + std::to_string(Bytes.size()) + " bytes of the data");
      for (size_t i = 0; i < Values.size(); i++) {
        // Offsets are compared as numbers, so lists can collide: {"0x10": [1, 2, 3], "18": 9} sets
        // byte 18 twice and fails at "18".
        if (Given[*Offset + i]) Fail(Here, "sets byte " + std::to_string(*Offset + i) + ", which is given already");
        Given[*Offset + i] = true;
        Bytes[*Offset + i] = Values[i];
      }
    }
  }
  // "HEAP" (four characters) or a number.
  uint32_t Signature(const json &V, const std::string &Path) const {
    // The first character goes into the lowest byte, so "HEAP" gives 0x50414548, which reads HEAP
    // in little-endian memory. Four characters that form a number, such as "1234" or "0x1F", are
    // taken as that number.
    if (V.is_string() && V.get<std::string>().size() == 4 && !ParseNumber(V.get<std::string>())) {
      std::string Sig = V.get<std::string>();
      return (uint8_t)Sig[0] | (uint8_t)Sig[1] << 8 | (uint8_t)Sig[2] << 16 | (uint32_t)(uint8_t)Sig[3] << 24;
    }
    return (uint32_t)Number(V, Path, 0xFFFFFFFF);
  }
  // A status name (EFI_OUT_OF_RESOURCES) or a number.
  uint64_t Status(const json &V, const std::string &Path, uint64_t Max) const {
    // The name is tried first; Max applies to numbers. A string that is neither is caught below,
    // ahead of Number, so that the message can suggest a status name.
    if (V.is_string() && ParseStatus(V.get<std::string>())) return *ParseStatus(V.get<std::string>());
    if (V.is_string() && !ParseNumber(V.get<std::string>()))
      Fail(Path, "is not a status name (EFI_OUT_OF_RESOURCES, ...) or a number" +
                     DidYouMean(V.get<std::string>(), StatusNames()));
    return Number(V, Path, Max);
  }
  // Already escaped by the constructor, so messages use it as it is. Directory is kept raw because
  // it is used to open files.
  const std::string &File() const { return File_; }
  const std::string &Directory() const { return Directory_; }

 private:
  std::string File_, Directory_;
};

namespace {

// Builds the tree from the parse's events, and follows them for what the tree does not show: a
// key given twice in one object (the tree keeps the last) and nesting deeper than any board
// needs, refused as the parse reaches it. (The library's parse with a callback does the same
// but searches the enclosing object or list for a discarded value at the end of each one, which
// makes a long list of objects cost the square of its length.)
class StrictParse {
 public:
  // Thrown from inside the library's parse to abandon it at once; ParseStrict turns it into an
  // InputError.
  struct TooDeep {};
  std::string Duplicate;  // the path of the first key given twice

  explicit StrictParse(json &Result) : Tree_(Result) {}

  // The parser goes on as long as a handler returns true. Each complete value passes through Done,
  // which keeps the array index in step with the tree.
  bool null() { return Tree_.null() && Done(); }
  bool boolean(bool V) { return Tree_.boolean(V) && Done(); }
  bool number_integer(json::number_integer_t V) { return Tree_.number_integer(V) && Done(); }
  bool number_unsigned(json::number_unsigned_t V) { return Tree_.number_unsigned(V) && Done(); }
  bool number_float(json::number_float_t V, const json::string_t &Text) { return Tree_.number_float(V, Text) && Done(); }
  bool string(json::string_t &V) { return Tree_.string(V) && Done(); }
  bool binary(json::binary_t &V) { return Tree_.binary(V) && Done(); }
  // Open comes before the tree's own start, so a level beyond the limit is refused before the tree
  // grows. At the end Close removes the finished level first, so that Done advances the index of
  // the enclosing array and not of the one just ended.
  bool start_object(std::size_t Size) { return Open(false) && Tree_.start_object(Size); }
  bool start_array(std::size_t Size) { return Open(true) && Tree_.start_array(Size); }
  bool end_object() { return Close() && Tree_.end_object() && Done(); }
  bool end_array() { return Close() && Tree_.end_array() && Done(); }
  bool key(json::string_t &Key) {
    // A key arrives only inside an object, so a level exists. The path is worked out now, while
    // the levels still lead to this key. The parse carries on after a duplicate, and a syntax
    // error further on is therefore reported in its place.
    Level &L = Levels_.back();
    L.Key = Key;
    if (!L.Keys.insert(L.Key).second && Duplicate.empty()) Duplicate = Where();
    return Tree_.key(Key);
  }
  template <class Exception>
  bool parse_error(std::size_t Position, const std::string &Token, const Exception &E) {
    return Tree_.parse_error(Position, Token, E);  // throws E
  }

 private:
  // One open array or object. Index counts the finished elements of an array; Key and Keys serve
  // an object and stay empty for an array.
  struct Level {
    bool Array;
    size_t Index = 0;
    std::string Key;
    std::set<std::string> Keys;
  };
  nlohmann::detail::json_sax_dom_parser<json> Tree_;
  std::vector<Level> Levels_;

  bool Open(bool Array) {
    // The new level counts itself: 64 nested levels pass and the 65th throws.
    Levels_.push_back({Array, 0, {}, {}});
    if (Levels_.size() > kNestingLimit) throw TooDeep();
    return true;
  }
  bool Close() {
    Levels_.pop_back();
    return true;
  }
  bool Done() {  // a value has ended: the next element of an enclosing array follows
    if (!Levels_.empty() && Levels_.back().Array) Levels_.back().Index++;
    return true;
  }
  std::string Where() const {  // the path of the key being read
    // Each open object still holds the key whose value is being read, so the levels spell out the
    // way down: key "sequence", index 2, key "action" give sequence[2].action.
    std::string Path;
    for (const Level &L : Levels_)
      Path = L.Array ? Path + "[" + std::to_string(L.Index) + "]" : Checker::Join(Path, L.Key);
    return Path;
  }
};

// Parses JSON text, refusing an object that names a key twice and nesting deeper than any
// board needs.
json ParseStrict(const std::string &Text, const Checker &C) {
  json J;
  StrictParse Parse(J);
  try {
    // The library's own sax_parse also instantiates its binary formats' readers for the handler,
    // code no board file reaches: the text parser alone.
    auto Input = nlohmann::detail::input_adapter(Text);
    // The arguments ask for no callback, for exceptions on errors, and for comments to be refused
    // as syntax errors. The final true also refuses text after the JSON value.
    nlohmann::detail::parser<json, decltype(Input)>(std::move(Input), nullptr, true, false).sax_parse(&Parse, true);
  } catch (const StrictParse::TooDeep &) {
    throw InputError("board file " + C.File() + ": nested deeper than " + std::to_string(kNestingLimit) + " levels");
  } catch (const json::out_of_range &E) {
    // This handler must stand before the one for json::exception, its base class. The library's
    // messages open with a bracketed identifier and a space, and cutting after the first space
    // leaves the readable part.
    std::string What = E.what();
    throw InputError("board file " + C.File() + ": a number out of range (" +
                     Printable(What.substr(What.find(' ') + 1)) + ")");
  } catch (const json::exception &E) {
    std::string What = E.what();
    throw InputError("board file " + C.File() + ": not valid JSON (" + Printable(What.substr(What.find(' ') + 1)) +
                     ")");
  }
  if (!Parse.Duplicate.empty()) C.Fail(Parse.Duplicate, "is given twice");
  return J;
}

// The fields of the object E at Path into Record, by the board format's description of the
// object at Format: the object holds only described fields, the required ones among them;
// then its values (numbers, flags, texts, groups and nested objects) and, once those are read,
// its parts (lists, maps, bytes) in the format's order. ReadValues and ReadParts apart are for
// an object whose reader sizes something between them.
void ReadValues(const Checker &C, const json &E, const std::string &Path, const std::string &Format, void *Record,
                const void *Tag, const std::string &Action = "");
// Once a record is passed as void * its type is lost, so a tag travels with it. The templates
// below derive both from the same R; call those where the type is known, so that record and tag
// cannot disagree.
void ReadParts(const Checker &C, const json &E, const std::string &Path, const std::string &Format, void *Record,
               const void *Tag, const std::string &Action = "");
template <class R>
void ReadValues(const Checker &C, const json &E, const std::string &Path, const std::string &Format, R &Record,
                const std::string &Action = "") {
  ReadValues(C, E, Path, Format, &Record, &kRecordTag<R>, Action);
}
template <class R>
void ReadParts(const Checker &C, const json &E, const std::string &Path, const std::string &Format, R &Record,
               const std::string &Action = "") {
  ReadParts(C, E, Path, Format, &Record, &kRecordTag<R>, Action);
}
// For records whose storage needs no sizing between the two passes. Otherwise call ReadValues,
// size the data, then call ReadParts.
template <class R>
void ReadFields(const Checker &C, const json &E, const std::string &Path, const std::string &Format, R &Record,
                const std::string &Action = "") {
  ReadValues(C, E, Path, Format, Record, Action);
  ReadParts(C, E, Path, Format, Record, Action);
}

bool Applies(const BoardField &F, const std::string &Action, const void *Tag) {
  // Checks the record's type even for a field that the action then rules out, so a mismatched
  // table entry does not depend on the input to show up.
  F.CheckRecord(Tag);
  return !F.Only || Action == F.Only;
}

void ReadValues(const Checker &C, const json &E, const std::string &Path, const std::string &Format, void *Record,
                const void *Tag, const std::string &Action) {
  // Unknown fields are reported first, then missing ones, then bad values. Values are stored in
  // the order of the format's table, not in the order the file gives them.
  C.Fields(E, Path, Format, Action);
  const std::vector<const BoardField *> &Fields = BoardFieldsIn(Format);
  for (const BoardField *F : Fields)
    if (Applies(*F, Action, Tag) && F->Required() && !E.contains(F->Name()))
      C.Fail(Checker::Join(Path, F->Name()), "is required");
  for (const BoardField *F : Fields) {
    auto It = E.find(F->Name());
    if (It == E.end() || !Applies(*F, Action, Tag)) continue;
    const FieldBinding &B = F->Bind;
    const json &V = *It;
    std::string Here = Checker::Join(Path, F->Name());
    switch (B.What) {
      case FieldBinding::Number: {
        // The upper bound comes from the field and is enforced by Number; the lower bound comes
        // from the binding and is enforced here.
        uint64_t Value = C.Number(V, Here, F->Max);
        if (Value < B.Least) C.Fail(Here, "must be at least " + std::to_string(B.Least));
        B.Set(Record, Value);
        break;
      }
      case FieldBinding::Count:
        // The JSON integer -1 stands for ~0ull and skips the F->Max check. Other negative numbers,
        // and the string "-1", are refused by Number.
        B.Set(Record, V.is_number_integer() && V.get<int64_t>() == -1 ? ~0ull : C.Number(V, Here, F->Max));
        break;
      case FieldBinding::Flag:
        B.Set(Record, C.Bool(V, Here));
        break;
      case FieldBinding::Text:
        B.SetText(Record, C.String(V, Here));
        break;
      case FieldBinding::Signature:
        B.Set(Record, C.Signature(V, Here));
        break;
      case FieldBinding::Status:
        B.Set(Record, C.Status(V, Here, F->Max));
        break;
      case FieldBinding::Group:
        // A group is a nested JSON object whose fields land in the same record, hence the
        // unchanged Record and Tag. Its parts are read at once, before later values of the
        // enclosing object.
        ReadValues(C, V, Here, F->Path, Record, Tag);
        ReadParts(C, V, Here, F->Path, Record, Tag);
        break;
      case FieldBinding::Object: {
        // Here the nested object has a record of its own, obtained from Open, and is checked
        // against that record's tag.
        void *Nested = B.Open(Record);
        ReadValues(C, V, Here, F->Path, Nested, B.Nested);
        ReadParts(C, V, Here, F->Path, Nested, B.Nested);
        break;
      }
      // Left for ReadParts, since their storage may depend on values not read yet.
      case FieldBinding::Bytes:
      case FieldBinding::Part:
        break;
    }
  }
}

void ReadParts(const Checker &C, const json &E, const std::string &Path, const std::string &Format, void *Record,
               const void *Tag, const std::string &Action) {
  // Run ReadValues on the same object first: unknown and missing fields are checked there and not
  // again here.
  for (const BoardField *F : BoardFieldsIn(Format)) {
    auto It = E.find(F->Name());
    if (It == E.end() || !Applies(*F, Action, Tag)) continue;
    // The vector must have its final size by now, because Checker::Bytes refuses offsets beyond
    // its end instead of growing it.
    if (F->Bind.What == FieldBinding::Bytes)
      C.Bytes(*It, Checker::Join(Path, F->Name()), *F->Bind.Data(Record));
    else if (F->Bind.What == FieldBinding::Part)
      F->Bind.Read(C, *F, &*It, Checker::Join(Path, F->Name()), Record);
  }
}

// The part's JSON, as its reader gets it.
const json &JsonOf(const void *Json) { return *static_cast<const json *>(Json); }

std::string Element(const std::string &Path, size_t i) { return Path + "[" + std::to_string(i) + "]"; }

bool KnownProtocol(const std::string &Name) {
  for (const std::string &K : KnownProtocols())
    if (K == Name) return true;
  return false;
}

}  // namespace

void ReadSetup(const Checker &C, const BoardField &F, const void *Json, const std::string &P, void *Record) {
  // A setup of null leaves the board's Setup untouched. Otherwise the content comes either from a
  // file or from size, fill and bytes, and mixing the two is refused.
  BoardDescription &B = F.On<BoardDescription>(Record);
  const json &V = JsonOf(Json);
  if (V.is_null()) return;
  SetupRecord S;
  ReadValues(C, V, P, F.Path, S);
  B.SetupAttributes = S.Attributes;
  if (V.contains("file")) {
    for (const char *Other : {"size", "fill", "bytes"})
      if (V.contains(Other)) C.Fail(P + "." + Other, "cannot be given with setup.file");
    if (S.Format != "raw" && S.Format != "efivarfs") C.Fail(P + ".format", "must be \"raw\" or \"efivarfs\"");
    if (S.Format == "efivarfs" && V.contains("attributes"))
      C.Fail(P + ".attributes", "cannot be given with an efivarfs file, which holds them");
    std::string Path = S.File;
    // A relative path is taken from the board file's directory, not the working directory; with an
    // empty Directory it is used as given.
    if (!Path.empty() && Path[0] != '/' && !C.Directory().empty()) Path = C.Directory() + "/" + Path;
    std::vector<uint8_t> Data;
    // The error is caught to be thrown again under the board's field, so the message tells both
    // which field names the file and why reading it failed.
    try {
      Data = ReadInputFile(Path, "Setup file", kSetupFileLimit);
    } catch (const InputError &E) {
      C.Fail(P + ".file", std::string("names a file that cannot be read: ") + E.what());
    }
    size_t Prefix = S.Format == "efivarfs" ? 4 : 0;
    // A variable holds at least one byte: firmware deletes a variable written with none.
    if (Data.size() <= Prefix)
      C.Fail(P + ".file", S.Format == "efivarfs" ? "holds no data after the efivarfs attribute prefix (4 bytes)"
                                                 : "names an empty file");
    // The read limit leaves room for the 4-byte prefix, so a raw file of 0x10001 bytes gets past
    // ReadInputFile and is stopped here.
    if (Data.size() - Prefix > 0x10000) C.Fail(P + ".file", "holds more than 0x10000 bytes of Setup");
    if (S.Format == "efivarfs") {
      // The prefix is a little-endian number: 07 00 00 00 gives attributes 7. It replaces the
      // value stored above and is then cut off, leaving the variable's data alone.
      B.SetupAttributes = Data[0] | Data[1] << 8 | Data[2] << 16 | (uint32_t)Data[3] << 24;
      Data.erase(Data.begin(), Data.begin() + 4);
    }
    B.Setup = std::move(Data);
    return;
  }
  if (V.contains("format")) C.Fail(P + ".format", "needs setup.file");
  // As for a file: firmware deletes a variable written with no data.
  if (S.Size == 0) C.Fail(P + ".size", "must be at least 1: a variable holds at least one byte");
  // Fill first, then let the given bytes overwrite it: size 4, fill 0xFF and bytes {"1": 0} make
  // FF 00 FF FF.
  S.Data.assign(S.Size, S.Fill);
  ReadParts(C, V, P, F.Path, S);
  B.Setup = std::move(S.Data);
}

void ReadHeapBuffers(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  BoardDescription &B = F.On<BoardDescription>(Record);
  const json &V = C.Array(JsonOf(Json), Path, F.Max);
  uint64_t Total = 0;
  for (size_t i = 0; i < V.size(); i++) {
    std::string P = Element(Path, i);
    HeapBufferRecord H;
    ReadValues(C, V[i], P, F.Elements(), H);
    // Checks the size that is derived from the debug buffer's capacity; an explicit size takes
    // precedence over it in the next step.
    if (H.Debug && !H.Size && vp::kDebugBufferDataOffset + H.Debug->Capacity > kHeapBufferDataLimit)
      C.Fail(P + ".debug_buffer.capacity", "makes a buffer of " + Hex(vp::kDebugBufferDataOffset + H.Debug->Capacity) +
                                               " bytes, more than a heap-buffer HOB holds (" +
                                               Hex(kHeapBufferDataLimit) + ")");
    size_t Size = H.Size ? *H.Size : H.Debug ? vp::kDebugBufferDataOffset + H.Debug->Capacity : 0;
    // The running total is tested before the buffer is allocated, so the limit also bounds the
    // memory used here.
    Total += Size;
    if (Total > kHeapBufferBytesLimit)
      C.Fail(P + ".size", "brings the heap buffers to more than " + std::to_string(kHeapBufferBytesLimit) + " bytes");
    // The order decides who wins: zeros, then the debug buffer's header, then the board's own
    // bytes, which can thus override parts of the header.
    H.Spec.Buffer.Data.assign(Size, 0);
    if (H.Debug) vp::WriteDebugBufferHeader(H.Spec.Buffer.Data, *H.Debug);
    ReadParts(C, V[i], P, F.Elements(), H);
    B.HeapBuffers.push_back(std::move(H.Spec));
  }
}

void ReadPcds(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  BoardDescription &B = F.On<BoardDescription>(Record);
  const json &V = JsonOf(Json);
  if (!V.is_object()) C.Fail(Path, "must be an object of token numbers to values");
  for (auto It = V.begin(); It != V.end(); ++It) {
    // Each value is stored before the next key is checked, which is what lets Key notice a token
    // written in two notations.
    uint64_t Token = C.Key(Path, It.key(), ~0ull, B.Pcds, "a token number");
    B.Pcds[Token] = C.Number(*It, Path + "." + It.key());
  }
}

void ReadPcdBuffers(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  BoardDescription &B = F.On<BoardDescription>(Record);
  const json &V = JsonOf(Json);
  if (!V.is_object()) C.Fail(Path, "must be an object of token numbers to buffers");
  if (V.size() > F.Max)
    C.Fail(Path, "has " + std::to_string(V.size()) + " entries, more than " + std::to_string(F.Max));
  uint64_t Total = 0;
  for (auto It = V.begin(); It != V.end(); ++It) {
    std::string P = Path + "." + It.key();
    uint64_t Token = C.Key(Path, It.key(), ~0ull, B.PcdBuffers, "a token number");
    // A token has either a value or a buffer. This sees only what ReadPcds has stored already, so
    // the format must list pcds ahead of the buffers.
    if (B.Pcds.count(Token)) C.Fail(P, "names token " + Hex(Token) + ", which pcds gives a value already");
    PcdBufferRecord R;
    ReadValues(C, *It, P, F.Entries(), R);
    // Counted before the allocation below, so an oversized request is refused without reserving
    // its memory.
    Total += R.Size;
    if (Total > kPcdBufferBytesLimit)
      C.Fail(P + ".size", "brings the PCD buffers to more than " + std::to_string(kPcdBufferBytesLimit) + " bytes");
    R.Data.assign(R.Size, R.Fill);
    ReadParts(C, *It, P, F.Entries(), R);
    B.PcdBuffers[Token] = std::move(R.Data);
  }
}

void ReadSubsystemIds(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  BoardDescription &B = F.On<BoardDescription>(Record);
  const json &V = C.Array(JsonOf(Json), Path, F.Max);
  // Built apart and moved in at the end, so the board's list is replaced as a whole.
  std::vector<SubsystemIdRecord> List(V.size());
  for (size_t i = 0; i < V.size(); i++) ReadFields(C, V[i], Element(Path, i), F.Elements(), List[i]);
  B.SubsystemIds = std::move(List);
}

void ReadMsrs(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  BoardDescription &B = F.On<BoardDescription>(Record);
  const json &V = JsonOf(Json);
  if (!V.is_object()) C.Fail(Path, "must be an object of MSR numbers to values");
  for (auto It = V.begin(); It != V.end(); ++It) {
    // The limit of 0xFFFFFFFF makes the cast to 32 bits lossless.
    uint32_t Index = (uint32_t)C.Key(Path, It.key(), 0xFFFFFFFF, B.Msrs, "an MSR number");
    B.Msrs[Index] = C.Number(*It, Path + "." + It.key());
  }
}

void ReadPciDevices(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  BoardDescription &B = F.On<BoardDescription>(Record);
  const json &V = C.Array(JsonOf(Json), Path, F.Max);
  std::vector<PciDeviceSpec> Devices;
  for (size_t i = 0; i < V.size(); i++) {
    std::string P = Element(Path, i);
    PciDeviceRecord R;
    ReadValues(C, V[i], P, F.Elements(), R);
    // D refers into R, so the registers that ReadParts stores through R are part of D when it is
    // moved into the list.
    PciDeviceSpec &D = R.Spec;
    // Compared before D joins the list, so a device is not matched against itself.
    for (const PciDeviceSpec &Other : Devices)
      if (Other.Bus == D.Bus && Other.Device == D.Device && Other.Function == D.Function)
        C.Fail(P, "describes bus " + std::to_string(D.Bus) + " device " + std::to_string(D.Device) + " function " +
                      std::to_string(D.Function) + " a second time");
    // Without a device_id the ID is derived from the position: device 2 function 1 gives 0x0100 +
    // 0x11 = 0x0111. The bus plays no part, so the same position on two buses yields the same ID.
    D.DeviceId = R.DeviceId ? *R.DeviceId : (uint16_t)(0x0100 + ((D.Device << 3) | D.Function));
    ReadParts(C, V[i], P, F.Elements(), R);
    Devices.push_back(std::move(D));
  }
  B.PciDevices = std::move(Devices);
}

namespace {

// Registers from offset 4 (the IDs have fields of their own) to the end of the function's
// 4 KiB; no byte given twice.
template <class Map>
void ReadRegisters(const Checker &C, const json &R, const std::string &Path, unsigned Width, PciDeviceRecord &D,
                   Map &Out) {
  if (!R.is_object()) C.Fail(Path, "must be an object of register offsets to values");
  for (auto It = R.begin(); It != R.end(); ++It) {
    std::string Here = Path + "." + It.key();
    // The largest offset still leaves Width bytes in the 4 KiB: 0xFFC for a 32-bit register, 0xFFF
    // for a byte.
    uint64_t Offset = C.Key(Path, It.key(), 0x1000 - Width, Out, "a register offset");
    if (Offset < 4) C.Fail(Here, "overlaps the vendor and device IDs; give vendor_id and device_id instead");
    // Given belongs to the device and is shared by both register widths. A 32-bit register at 0x10
    // claims 0x10 to 0x13, so a byte register at 0x12 is refused, though Out does not hold that
    // offset.
    for (unsigned b = 0; b < Width; b++) {
      if (D.Given[Offset + b]) C.Fail(Here, "overlaps a register given already");
      D.Given[Offset + b] = true;
    }
    // The mask follows the width: 0xFF for 1 byte, 0xFFFFFFFF for 4. The 64-bit constant is needed
    // because a shift by 32 would not fit a 32-bit one.
    Out[(uint16_t)Offset] = (typename Map::mapped_type)C.Number(*It, Here, (1ull << (8 * Width)) - 1);
  }
}

}  // namespace

void ReadRegisters32(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  PciDeviceRecord &D = F.On<PciDeviceRecord>(Record);
  ReadRegisters(C, JsonOf(Json), Path, 4, D, D.Spec.Registers32);
}

void ReadRegisters8(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  PciDeviceRecord &D = F.On<PciDeviceRecord>(Record);
  ReadRegisters(C, JsonOf(Json), Path, 1, D, D.Spec.Registers8);
}

void ReadIndexed(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  PciDeviceRecord &D = F.On<PciDeviceRecord>(Record);
  const json &R = JsonOf(Json);
  // Collects the entries apart, both for the duplicate check and to replace the device's map in
  // one step.
  std::map<uint32_t, uint32_t> File;
  if (!R.is_object()) C.Fail(Path, "must be an object of indexes to values");
  for (auto It = R.begin(); It != R.end(); ++It) {
    uint32_t Index = (uint32_t)C.Key(Path, It.key(), 0xFFFFFFFF, File, "an index");
    File[Index] = (uint32_t)C.Number(*It, Path + "." + It.key(), 0xFFFFFFFF);
  }
  D.Spec.Indexed = std::move(File);
}

void ReadProtocols(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  BoardDescription &B = F.On<BoardDescription>(Record);
  // Each protocol may be named once, so a list longer than the known names must hold a repeat or
  // an unknown name.
  const json &V = C.Array(JsonOf(Json), Path, KnownProtocols().size());
  for (size_t i = 0; i < V.size(); i++) {
    std::string P = Element(Path, i);
    std::string Name = C.String(V[i], P);
    if (!KnownProtocol(Name))
      C.Fail(P, "names no protocol this board can install: " + Printable(Name) + DidYouMean(Name, KnownProtocols()));
    for (const std::string &Earlier : B.Protocols)
      if (Earlier == Name) C.Fail(P, "names " + Name + " a second time");
    B.Protocols.push_back(Name);
  }
}

void ReadS3SaveTable(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  BoardDescription &B = F.On<BoardDescription>(Record);
  const json &V = JsonOf(Json);
  if (V.is_null()) return;
  S3TableSpec T;
  // Unlike most readers here, this one can fill its record in one go, as the table's offsets are
  // plain values; how they relate to each other is checked afterwards.
  ReadFields(C, V, Path, F.Path, T);
  // Has to precede the checks below, whose subtraction from T.Size relies on a size that is not
  // too small.
  if (T.Size < vp::kS3SaveTableHeaderSize)
    C.Fail(Path + ".size", "must be at least " + Hex(vp::kS3SaveTableHeaderSize) + " (the table's fields)");
  auto Inside = [&](const char *Field, uint64_t Offset, uint64_t Width) {
    if (Offset < vp::kS3SaveTableHeaderSize)
      C.Fail(Path + "." + Field, "lies inside the table's fields (below " + Hex(vp::kS3SaveTableHeaderSize) + ")");
    // The field must fit completely: in a table of 0x100 bytes a 4-byte marker can start at 0xFC
    // at the latest.
    if (Offset > T.Size - Width) C.Fail(Path + "." + Field, "lies outside the table");
  };
  Inside("boundary_offset", T.BoundaryOffset, 4);
  Inside("end_offset", T.EndOffset, 2);
  // Two ranges overlap when each begins before the other ends. With the 4-byte marker at 0x40, an
  // end offset of 0x3E or 0x44 just touches it and passes, while 0x3F to 0x43 are refused.
  if (T.EndOffset + 2 > T.BoundaryOffset && T.BoundaryOffset + 4 > T.EndOffset)
    C.Fail(Path + ".end_offset", "overlaps the boundary marker");
  B.S3SaveTable = T;
}

void ReadFaults(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  BoardDescription &B = F.On<BoardDescription>(Record);
  const json &V = C.Array(JsonOf(Json), Path, F.Max);
  for (size_t i = 0; i < V.size(); i++) {
    std::string P = Element(Path, i);
    // The check below needs service, status and perform together, so it waits until the whole rule
    // is read. Bit 63 marks an error in a 64-bit EFI status; warnings lack it and are treated like
    // success.
    vp::FaultRule R;
    ReadFields(C, V[i], P, F.Elements(), R);
    // Success means the work is done: a service that hands something back (a buffer, an
    // event, an interface, data) must not answer success without it.
    for (const FaultService &S : KnownFaultServices())
      if (S.Id == R.Service && S.HandsBack && !R.Perform && (R.Status >> 63) == 0)
        C.Fail(P + ".status", std::string("is not an error, so ") + S.Name +
                                  " would answer it without handing anything back; add \"perform\": true");
    B.Faults.push_back(R);
  }
}

void ReadFaultService(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  vp::FaultRule &R = F.On<vp::FaultRule>(Record);
  std::string Name = C.String(JsonOf(Json), Path);
  for (const FaultService &S : KnownFaultServices())
    if (Name == S.Name) {
      R.Service = S.Id;
      return;
    }
  // The list of names is needed for the suggestion alone, so it is built once the lookup has
  // failed.
  std::vector<std::string> Names;
  for (const FaultService &S : KnownFaultServices()) Names.push_back(S.Name);
  C.Fail(Path, "names no service that faults apply to: " + Printable(Name) + DidYouMean(Name, Names));
}

void ReadFaultGuid(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  vp::FaultRule &R = F.On<vp::FaultRule>(Record);
  // ParseGuid reports bad text as nullopt, which Fail turns into a message showing the expected
  // form.
  auto G = ParseGuid(C.String(JsonOf(Json), Path));
  if (!G) C.Fail(Path, "must be a GUID of the form 01234567-89AB-CDEF-0123-456789ABCDEF");
  R.Guid = *G;
}

void ReadSequence(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  BoardDescription &B = F.On<BoardDescription>(Record);
  // The action's field description is looked up on the first call and kept, so this function is
  // tied to the one list it is bound to.
  const json &V = C.Array(JsonOf(Json), Path, F.Max);
  // The step's action first: it decides which fields the step holds.
  static const BoardField &Action = BoardFieldAt(F.Elements() + ".action");
  for (size_t i = 0; i < V.size(); i++) {
    std::string P = Element(Path, i);
    const json &E = V[i];
    // These two checks are made by hand because the action is fetched before ReadFields, which
    // would otherwise make them.
    if (!E.is_object()) C.Fail(P, "must be an object");
    if (!E.contains(Action.Name())) C.Fail(Checker::Join(P, Action.Name()), "is required");
    SequenceStep S;
    // Calls the action's own reader directly. ReadFields then needs the action's name to select
    // the fields that apply, and it refuses a field that belongs to another action.
    Action.Bind.Read(C, Action, &E[Action.Name()], Checker::Join(P, Action.Name()), &S);
    ReadFields(C, E, P, F.Elements(), S, SequenceActionName(S.Action));
    // Done after the whole step is read, because the protocol matters for this action alone.
    if (S.Action == SequenceStep::InstallProtocol && !KnownProtocol(S.Protocol))
      C.Fail(P + ".protocol", "names no protocol this board can install: " + Printable(S.Protocol) +
                                  DidYouMean(S.Protocol, KnownProtocols()));
    B.Sequence.push_back(S);
  }
}

// Read before the step's other fields (ReadSequence), and once more, to the same action, by
// the walk over them.
void ReadStepAction(const Checker &C, const BoardField &F, const void *Json, const std::string &Path, void *Record) {
  SequenceStep &S = F.On<SequenceStep>(Record);
  std::string Action = C.String(JsonOf(Json), Path);
  for (const SequenceAction &A : kSequenceActions)
    if (Action == A.Name) {
      S.Action = A.Kind;
      return;
    }
  // Joins the names for the message: three of them would read "a", "b" or "c", each in quotes.
  std::string Names;
  for (size_t k = 0; k < std::size(kSequenceActions); k++)
    Names += std::string(k == 0                                ? ""
                         : k + 1 < std::size(kSequenceActions) ? ", "
                                                               : " or ") +
             "\"" + kSequenceActions[k].Name + "\"";
  C.Fail(Path, "must be " + Names);
}

void ReadChipsetRegisters(const Checker &C, const BoardField &F, const void *Json, const std::string &Path,
                          void *Record) {
  BoardDescription &B = F.On<BoardDescription>(Record);
  const json &V = JsonOf(Json);
  if (!V.is_object()) C.Fail(Path, "must be an object of register addresses to values");
  for (auto It = V.begin(); It != V.end(); ++It) {
    std::string P = Path + "." + It.key();
    // Addresses may take up all 64 bits here; the test that follows narrows them to the registers
    // the model has.
    uint64_t Address = C.Key(Path, It.key(), ~0ull, B.ChipsetRegisters, "a register address");
    if (!vp::ChipsetRegisterModel::IsRegister(Address))
      C.Fail(P, "is not a chipset register (0xFED80288, 0xFED802B0 or 0xFED80298)");
    // A bare number is short for an object that gives just the value; the other members of R keep
    // their defaults.
    BoardDescription::ChipsetRegisterSpec R;
    if (It->is_object())
      ReadFields(C, *It, P, F.Entries(), R);
    else
      R.Value = (uint32_t)C.Number(*It, P, 0xFFFFFFFF);
    B.ChipsetRegisters[Address] = R;
  }
}

void AppendS3Resume(BoardDescription &Board) {
  // Goes after the steps the board already has, so the resume comes last unless the caller appends
  // more.
  SequenceStep S;
  S.Action = SequenceStep::S3Resume;
  Board.Sequence.push_back(S);
}

const char *SequenceActionName(SequenceStep::Kind Kind) {
  // The reverse of the lookup in ReadStepAction. A kind without an entry yields "", which
  // ReadFields treats as no action, leaving only the fields common to all steps.
  for (const SequenceAction &A : kSequenceActions)
    if (A.Kind == Kind) return A.Name;
  return "";
}

// The protocols of the board's device table, by their names.
const std::vector<std::string> &KnownProtocols() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference. Device table entries without a protocol are left out, as they cannot be installed
  // by name.
  static const std::vector<std::string> Names = [] {
    std::vector<std::string> Out;
    for (const vp::DeviceEntry &E : vp::DeviceTable())
      if (E.Protocol) Out.push_back(E.Name);
    return Out;
  }();
  return Names;
}

const std::vector<FaultService> &KnownFaultServices() {
  static const std::vector<FaultService> Services = [] {
    std::vector<FaultService> Out;
    // Services not marked for faults are skipped, so a board file cannot name them. data() carries
    // no length, so the names in the table must be null-terminated.
    for (const vp::ServiceInfo &S : vp::kServices)
      if (S.Faults) Out.push_back({S.Id, S.Name.data(), S.HandsBack});
    return Out;
  }();
  return Services;
}

BoardDescription ParseBoard(const std::string &Text, const std::string &Name, const std::string &Directory) {
  // The checker escapes the name for messages, while B.Name below keeps it as given.
  Checker C(Name, Directory);
  json J = ParseStrict(Text, C);
  BoardDescription B;
  B.Name = Name;
  // The empty path and the empty format both denote the top object.
  ReadFields(C, J, "", "", B);
  // The driver writes CR4 back with a bit of its own set: from a CR4 that no processor holds,
  // that move would fault.
  if (B.Cr4 && (*B.Cr4 & ~vp::ProcessorModel::kCr4Defined))
    C.Fail("cr4", "sets bits that CR4 does not have (" + Hex(*B.Cr4 & ~vp::ProcessorModel::kCr4Defined) + ")");
  return B;
}

BoardDescription ReadBoardFile(const std::string &Path) {
  std::vector<uint8_t> Bytes = ReadInputFile(Path, "board file", kBoardFileLimit);
  // The directory for relative file names: "boards/a.json" gives "boards", "/a.json" gives "/",
  // and a plain "a.json" gives ".".
  auto Slash = Path.rfind('/');
  return ParseBoard(std::string(Bytes.begin(), Bytes.end()), Path,
                    Slash == std::string::npos ? "."
                    : Slash == 0               ? "/"
                                               : Path.substr(0, Slash));
}

// The built-in text takes the same route as a file, with the same checks; its errors would name
// the board "(default)".
BoardDescription DefaultBoard() { return ParseBoard(DefaultBoardText(), "(default)", ""); }

}  // namespace boardsim
