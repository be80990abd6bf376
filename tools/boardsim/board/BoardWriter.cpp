// A board description written back as a board file, so that a board made by a program (the
// fuzzer's) can be replayed and kept as a test.
#include "BoardFile.h"
#include "BoardFormat.h"
#include "BoardParts.h"
#include "Json.h"
#include "Names.h"

namespace boardsim {
namespace {

using nlohmann::ordered_json;

// Offsets to bytes: one run from the first to the last byte that differs from Fill.
ordered_json BytesField(const std::vector<uint8_t> &Data, uint8_t Fill = 0) {
  // First and Last close in from both ends, so fill bytes inside the run are kept: 0, 0, 5, 0, 7,
  // 0 gives First 2 and Last 5, written as "2": [5, 0, 7]. The Last > First test stops the second
  // loop when all of Data is fill; the object then stays empty and the caller omits the field.
  size_t First = 0, Last = Data.size();
  while (First < Data.size() && Data[First] == Fill) First++;
  while (Last > First && Data[Last - 1] == Fill) Last--;
  ordered_json Bytes = ordered_json::object();
  if (First < Last) Bytes[std::to_string(First)] = std::vector<unsigned>(Data.begin() + First, Data.begin() + Last);
  return Bytes;
}

// The entries keep the order in which the map yields them, since ordered_json holds its keys in
// insertion order. An empty map gives an empty object, not null, so a caller that wants the field
// omitted has to test for that first.
template <class Map>
ordered_json NumberMap(const Map &Values) {
  ordered_json J = ordered_json::object();
  for (const auto &[Key, Value] : Values) J[Hex(Key)] = Hex(Value);
  return J;
}

// Objects one field a line, arrays of numbers or strings on one line.
void Write(const ordered_json &J, std::string &Out, int Indent) {
  // Pad is the children's indentation; the closing bracket goes back to Indent.
  std::string Pad(Indent + 2, ' ');
  // Empty objects and arrays fall through to the last branch, which puts them on one line as {} or
  // [].
  if (J.is_object() && !J.empty()) {
    Out += "{\n";
    size_t i = 0;
    for (auto It = J.begin(); It != J.end(); ++It, ++i) {
      Out += Pad + ordered_json(It.key()).dump() + ": ";
      Write(It.value(), Out, Indent + 2);
      Out += i + 1 < J.size() ? ",\n" : "\n";
    }
    Out += std::string(Indent, ' ') + "}";
  } else if (J.is_array() && !J.empty() && (J[0].is_object() || J[0].is_array())) {
    Out += "[\n";
    for (size_t i = 0; i < J.size(); i++) {
      Out += Pad;
      Write(J[i], Out, Indent + 2);
      Out += i + 1 < J.size() ? ",\n" : "\n";
    }
    Out += std::string(Indent, ' ') + "]";
  } else {
    // The replace handler writes bytes that are not valid UTF-8 as the replacement character; the
    // default handler would throw, and a description with such a string could not be written.
    Out += J.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }
}

// The fields of Record that the board format describes at Format, by the same walk as the
// parser's: a value where it is not the default-constructed record's (or the field is
// required, or an optional one is given), a group or object with what it holds, a part as
// its writer gives it.
ordered_json WriteFields(const void *Record, const void *Tag, const std::string &Format,
                         const std::string &Action = "") {
  ordered_json J = ordered_json::object();
  for (const BoardField *F : BoardFieldsIn(Format)) {
    const FieldBinding &B = F->Bind;
    // This must come before the accessors below, which take an untyped pointer: a field bound to
    // another record throws here instead of reading the wrong memory.
    F->CheckRecord(Tag);
    // A field tied to an action is written only for a step of that action. With the default empty
    // Action, such fields are left out.
    if (F->Only && Action != F->Only) continue;
    const char *Name = F->Name();
    bool Scalar = B.Get != nullptr;
    // An optional field is judged by whether it was given, so one given with the default's value
    // is still written. Other fields are compared with a default-constructed record and left out
    // when equal, because reading the file back starts from the same defaults.
    if (Scalar && !F->Required() && (B.Optional ? !B.Given(Record) : B.Get(Record) == B.Get(B.Default()))) continue;
    switch (B.What) {
      case FieldBinding::Number:
        if (B.Hex)
          J[Name] = Hex(B.Get(Record));
        else
          J[Name] = B.Get(Record);
        break;
      case FieldBinding::Count:
        // All is held as a uint64_t with the top bit set, which the cast turns negative:
        // 0xFFFFFFFFFFFFFFFF is written as -1, while 3 stays 3.
        J[Name] = (int64_t)B.Get(Record) < 0 ? -1 : (int64_t)B.Get(Record);
        break;
      case FieldBinding::Flag:
        J[Name] = B.Get(Record) != 0;
        break;
      case FieldBinding::Signature:
        J[Name] = Hex(B.Get(Record));
        break;
      case FieldBinding::Status:
        J[Name] = StatusName(B.Get(Record));
        break;
      case FieldBinding::Text:
        // Texts are read through GetText, not Get, so the default test above passes them by and is
        // made here.
        if (F->Required() || *B.GetText(Record) != *B.GetText(B.Default())) J[Name] = *B.GetText(Record);
        break;
      case FieldBinding::Bytes: {
        // The run is cut against a fill of 0, which is what Fill holds in the records the part
        // writers below build. A block filled with another value is therefore written out byte by
        // byte.
        ordered_json Bytes = BytesField(*B.DataIn(Record));
        if (!Bytes.empty()) J[Name] = Bytes;
        break;
      }
      case FieldBinding::Group: {
        // A group's fields live on the same record, so Record and Tag are passed on unchanged and
        // only the format path goes deeper.
        ordered_json G = WriteFields(Record, Tag, F->Path);
        if (!G.empty()) J[Name] = G;
        break;
      }
      case FieldBinding::Object:
        // A present object is written even when all its fields are defaults, as {}, so that its
        // presence is not lost.
        if (const void *Nested = B.Peek(Record)) J[Name] = WriteFields(Nested, B.Nested, F->Path);
        break;
      case FieldBinding::Part: {
        // V starts as null, and a part's writer omits its field by leaving it so. An empty array
        // or object is not null and is written.
        ordered_json V;
        B.Write(*F, Record, &V);
        if (!V.is_null()) J[Name] = std::move(V);
        break;
      }
    }
  }
  return J;
}
template <class R>
ordered_json WriteFields(const R &Record, const std::string &Format, const std::string &Action = "") {
  // The tag is taken from the record's static type, so pointer and tag agree for callers of this
  // overload.
  return WriteFields(&Record, &kRecordTag<R>, Format, Action);
}

// Json must point to an ordered_json, as the Part case of WriteFields passes it.
ordered_json &JsonOf(void *Json) { return *static_cast<ordered_json *>(Json); }

// A list of records, each as the format describes its elements; nothing when empty.
template <class List>
void WriteList(const BoardField &F, const List &Items, void *Json) {
  if (Items.empty()) return;
  ordered_json L = ordered_json::array();
  for (const auto &Item : Items) L.push_back(WriteFields(Item, F.Elements()));
  JsonOf(Json) = std::move(L);
}

}  // namespace

// The board's Setup is copied into a SetupRecord because the format's fields under this path are
// bound to that record. If the only non-zero bytes are at 180 and 195, the bytes become one run of
// 16 values from offset 180.
void WriteSetup(const BoardField &F, const void *Record, void *Json) {
  const BoardDescription &B = F.On<BoardDescription>(Record);
  if (!B.Setup) return;
  SetupRecord S;
  S.Size = B.Setup->size();
  S.Attributes = B.SetupAttributes;
  S.Data = *B.Setup;
  JsonOf(Json) = WriteFields(S, F.Path);
}

// Debug is left empty, so a debug buffer is written as the plain bytes of its block, header
// included, and not as a described object. Size is given explicitly because the run of bytes drops
// trailing zeros and cannot tell the length.
void WriteHeapBuffers(const BoardField &F, const void *Record, void *Json) {
  std::vector<HeapBufferRecord> Buffers;
  for (const HeapBufferSpec &H : F.On<BoardDescription>(Record).HeapBuffers)
    Buffers.push_back({H, H.Buffer.Data.size(), std::nullopt});
  WriteList(F, Buffers, Json);
}

void WritePcds(const BoardField &F, const void *Record, void *Json) {
  const BoardDescription &B = F.On<BoardDescription>(Record);
  if (!B.Pcds.empty()) JsonOf(Json) = NumberMap(B.Pcds);
}

void WritePcdBuffers(const BoardField &F, const void *Record, void *Json) {
  const BoardDescription &B = F.On<BoardDescription>(Record);
  if (B.PcdBuffers.empty()) return;
  ordered_json P = ordered_json::object();
  // Tokens are written as decimal keys, unlike the hex keys of NumberMap.
  for (const auto &[Token, Bytes] : B.PcdBuffers) {
    PcdBufferRecord R;
    R.Size = Bytes.size();
    R.Data = Bytes;
    P[std::to_string(Token)] = WriteFields(R, F.Entries());
  }
  JsonOf(Json) = std::move(P);
}

void WriteSubsystemIds(const BoardField &F, const void *Record, void *Json) {
  const BoardDescription &B = F.On<BoardDescription>(Record);
  if (!B.SubsystemIds) return;
  WriteList(F, *B.SubsystemIds, Json);
  // WriteList leaves null for an empty list, which would omit the field. A list that is present
  // but empty is written as [] to keep it apart from an absent one.
  if (JsonOf(Json).is_null()) JsonOf(Json) = ordered_json::array();
}

void WriteMsrs(const BoardField &F, const void *Record, void *Json) {
  const BoardDescription &B = F.On<BoardDescription>(Record);
  if (!B.Msrs.empty()) JsonOf(Json) = NumberMap(B.Msrs);
}

void WritePciDevices(const BoardField &F, const void *Record, void *Json) {
  const BoardDescription &B = F.On<BoardDescription>(Record);
  if (!B.PciDevices) return;
  std::vector<PciDeviceRecord> Devices;
  for (const PciDeviceSpec &D : *B.PciDevices) {
    // The device's fields are bound to PciDeviceRecord, whose DeviceId is a member apart from the
    // one in Spec, so it has to be set as well.
    PciDeviceRecord R;
    R.Spec = D;
    R.DeviceId = D.DeviceId;
    Devices.push_back(std::move(R));
  }
  WriteList(F, Devices, Json);
  // As for the subsystem IDs, present but empty is written as [].
  if (JsonOf(Json).is_null()) JsonOf(Json) = ordered_json::array();
}

void WriteRegisters32(const BoardField &F, const void *Record, void *Json) {
  const PciDeviceSpec &D = F.On<PciDeviceRecord>(Record).Spec;
  if (!D.Registers32.empty()) JsonOf(Json) = NumberMap(D.Registers32);
}

void WriteRegisters8(const BoardField &F, const void *Record, void *Json) {
  const PciDeviceSpec &D = F.On<PciDeviceRecord>(Record).Spec;
  if (!D.Registers8.empty()) JsonOf(Json) = NumberMap(D.Registers8);
}

void WriteIndexed(const BoardField &F, const void *Record, void *Json) {
  const PciDeviceSpec &D = F.On<PciDeviceRecord>(Record).Spec;
  // Indexed can be present and empty, which gives {}; the two register maps above are omitted when
  // empty.
  if (D.Indexed) JsonOf(Json) = NumberMap(*D.Indexed);
}

void WriteProtocols(const BoardField &F, const void *Record, void *Json) {
  const BoardDescription &B = F.On<BoardDescription>(Record);
  if (!B.Protocols.empty()) JsonOf(Json) = B.Protocols;
}

void WriteS3SaveTable(const BoardField &F, const void *Record, void *Json) {
  const BoardDescription &B = F.On<BoardDescription>(Record);
  if (B.S3SaveTable) JsonOf(Json) = WriteFields(*B.S3SaveTable, F.Path);
}

void WriteFaults(const BoardField &F, const void *Record, void *Json) {
  WriteList(F, F.On<BoardDescription>(Record).Faults, Json);
}

void WriteFaultService(const BoardField &F, const void *Record, void *Json) {
  JsonOf(Json) = vp::ServiceName(F.On<vp::FaultRule>(Record).Service);
}

void WriteFaultGuid(const BoardField &F, const void *Record, void *Json) {
  const vp::FaultRule &R = F.On<vp::FaultRule>(Record);
  if (R.Guid) JsonOf(Json) = GuidText(*R.Guid);
}

void WriteSequence(const BoardField &F, const void *Record, void *Json) {
  const BoardDescription &B = F.On<BoardDescription>(Record);
  if (B.Sequence.empty()) return;
  ordered_json L = ordered_json::array();
  // WriteList does not fit here, since each step's action name must go along to choose its fields:
  // a call_slot step skips the fields whose Only names another action.
  for (const SequenceStep &S : B.Sequence) L.push_back(WriteFields(S, F.Elements(), SequenceActionName(S.Action)));
  JsonOf(Json) = std::move(L);
}

void WriteStepAction(const BoardField &F, const void *Record, void *Json) {
  JsonOf(Json) = SequenceActionName(F.On<SequenceStep>(Record).Action);
}

void WriteChipsetRegisters(const BoardField &F, const void *Record, void *Json) {
  const BoardDescription &B = F.On<BoardDescription>(Record);
  if (B.ChipsetRegisters.empty()) return;
  ordered_json R = ordered_json::object();
  // Each address gets an entry, even if its fields are all defaults and the entry is {}.
  for (const auto &[Address, Spec] : B.ChipsetRegisters) R[Hex(Address)] = WriteFields(Spec, F.Entries());
  JsonOf(Json) = std::move(R);
}

// The empty path stands for the board itself, where the walk over the format begins.
std::string BoardToText(const BoardDescription &B) {
  std::string Out;
  Write(WriteFields(B, ""), Out, 0);
  return Out + "\n";
}

}  // namespace boardsim
