/*
 * Wraps report values in marks, so that one document can be both printed and compared with another
 * run. A mark is an object with the printed value and, where there is one, a value to compare;
 * without the second it is build-specific. The builders consult a per-thread form, which
 * BuildingForm sets for a scope, and return a bare value or a mark. TakeOffMarks later keeps the
 * printed side, while Compared (on a copy) and MakeCompared (in place) keep the other.
 */
#include "ReportMarks.h"

#include <cctype>

#include "Names.h"
#include "Simulation.h"

namespace boardsim::report {
namespace {

const char kPrinted[] = "$printed";
const char kCompared[] = "$compared";

thread_local Form Building = Form::Marked;

bool IsMark(const Json &J) { return J.is_object() && J.contains(kPrinted); }

std::string ComparedAddress(const Simulation &S, uint64_t Value) {
  // Code is tested before the stack, whose top is exclusive. An empty result means that the value
  // is compared as it stands.
  if (S.InCode(Value)) return "<code>";
  if (Value >= S.StackBase() && Value < S.StackTop()) return "<stack>";
  return "";
}

}  // namespace

BuildingForm::BuildingForm(Form F) : Was_(Building) { Building = F; }
BuildingForm::~BuildingForm() { Building = Was_; }

Json Marked(Json Printed, Json Compared) {
  if (Building == Form::Printed) return Printed;
  if (Building == Form::Compared) return Compared;
  Json J = Json::object();
  J[kPrinted] = std::move(Printed);
  J[kCompared] = std::move(Compared);
  return J;
}

Json BuildSpecific(Json Printed) {
  if (Building == Form::Printed) return Printed;
  Json J = Json::object();
  // In the compared form the value is dropped but the mark stays, since its presence is what lets
  // Compared and MakeCompared remove the member.
  J[kPrinted] = Building == Form::Compared ? Json() : std::move(Printed);
  return J;
}

Json Address(const Simulation &S, uint64_t Value) {
  if (Building == Form::Printed) return Value;
  std::string Where = ComparedAddress(S, Value);
  return Where.empty() ? Json(Value) : Marked(Value, Where);
}

std::string ComparedName(const Simulation &S, uint64_t Value, const std::string &Name) {
  // Names made from an offset or a bare address move with the layout, so they are compared by
  // region; real names are compared as they are.
  bool Unnamed = Name.rfind("image+0x", 0) == 0 || Name.rfind("host+0x", 0) == 0 || Name == Hex(Value);
  std::string Where = Unnamed ? ComparedAddress(S, Value) : "";
  return Where.empty() ? Name : Where;
}

Json RoutineName(const Simulation &S, uint64_t Value, const std::string &Name) {
  if (Building == Form::Printed) return Name;
  std::string C = ComparedName(S, Value, Name);
  return C == Name ? Json(Name) : Marked(Name, C);
}

Json TextNamingAddresses(const Simulation &S, const std::string &Text) {
  if (Building == Form::Printed) return Text;
  std::string Out;
  auto IsHex = [](char C) { return std::isxdigit(static_cast<unsigned char>(C)) != 0; };
  for (size_t i = 0; i < Text.size();) {
    if (Text.compare(i, 2, "0x") == 0 && i + 2 < Text.size() && IsHex(Text[i + 2])) {
      size_t End = i + 2;
      while (End < Text.size() && IsHex(Text[End])) End++;
      // More than 16 digits do not fit in 64 bits and would make stoull throw, so such a number is
      // copied unchanged.
      std::string Where =
          End - i - 2 <= 16 ? ComparedAddress(S, std::stoull(Text.substr(i + 2, End - i - 2), nullptr, 16)) : "";
      Out += Where.empty() ? Text.substr(i, End - i) : Where;
      i = End;
    } else {
      Out += Text[i++];
    }
  }
  return Out == Text ? Json(Text) : Marked(Text, Out);
}

Json RoutineName(const Simulation &S, uint64_t Value) { return RoutineName(S, Value, S.Describe(Value)); }

void TakeOffMarks(Json &J) {
  if (IsMark(J)) {
    // The value is moved out first, because it lives inside the object that the next line
    // overwrites.
    Json Printed = std::move(J[kPrinted]);
    J = std::move(Printed);
    TakeOffMarks(J);
    return;
  }
  if (J.is_structured())
    for (Json &E : J) TakeOffMarks(E);
}

Json Compared(const Json &J) {
  if (IsMark(J)) return J.contains(kCompared) ? Compared(J[kCompared]) : Json("<build-specific>");
  if (J.is_array()) {
    Json Out = Json::array();
    for (const Json &E : J) Out.push_back(Compared(E));
    return Out;
  }
  if (J.is_object()) {
    Json Out = Json::object();
    // A build-specific member vanishes from an object, but an array element becomes a placeholder,
    // which keeps the positions of the others.
    for (auto It = J.begin(); It != J.end(); ++It)
      if (!IsMark(It.value()) || It.value().contains(kCompared)) Out[It.key()] = Compared(It.value());
    return Out;
  }
  return J;
}

void MakeCompared(Json &J) {
  if (IsMark(J)) {
    Json Value = J.contains(kCompared) ? std::move(J[kCompared]) : Json("<build-specific>");
    J = std::move(Value);
    MakeCompared(J);
    return;
  }
  if (J.is_array()) {
    for (Json &E : J) MakeCompared(E);
  } else if (J.is_object()) {
    for (auto It = J.begin(); It != J.end();)
      if (IsMark(It.value()) && !It.value().contains(kCompared)) {
        // erase returns the next position, so the iterator advances only in the other branch.
        It = J.erase(It);
      } else {
        MakeCompared(It.value());
        ++It;
      }
  }
}

}  // namespace boardsim::report
