// What the differential compares of the report's model, marked where the model is built.
//
// The image and the host build of the same sources must give the same model on a board. Some
// values differ by their nature: where the code lies and what its file is called, how many
// instructions ran, where in the code a service was called from or a run stopped or faulted
// (and the processor's words for a fault), source files and lines, the memory checker's part
// (only the emulator has one). Such a value is built with one of the helpers below; everything
// else is compared as it is, so a new field is compared unless it is marked:
//
//   J["caller"] = BuildSpecific(S.Describe(Caller));  // not compared
//   J["interface"] = Address(S, Interface);           // "<code>" or "<stack>" there, else as it is
//   J["notify"] = RoutineName(S, Notify);             // a routine's name; an unnamed place in the
//                                                     // code is "<code>"
//
// A marked value is held as {"$printed": V, "$compared": C} (no "$compared": not compared).
// Printed() takes the marks off: what the text report and --json print. Compared() is what the
// differential compares: a value that is not compared is left out of its object (either side
// may lack the key) and stands as "<build-specific>" in an array.
#pragma once
#include <string>

#include "Json.h"

namespace boardsim {

class Simulation;

namespace report {

using Json = nlohmann::ordered_json;

// Printed as Printed, compared as Compared.
Json Marked(Json Printed, Json Compared);
// Printed, never compared.
Json BuildSpecific(Json Printed);
// An address: inside the code under test compared as "<code>", inside the guest stack as
// "<stack>", elsewhere (pool, devices, the board's buffers) as it is.
Json Address(const Simulation &S, uint64_t Value);
// A place in the code by name (Simulation::Describe, or Name when the caller has it already):
// compared by name; a place without one ("image+0x1189", "host+0x2A0", a bare address) as its
// address is.
Json RoutineName(const Simulation &S, uint64_t Value);
Json RoutineName(const Simulation &S, uint64_t Value, const std::string &Name);
// The compared form of RoutineName, for text made of names (a service call's detail).
std::string ComparedName(const Simulation &S, uint64_t Value, const std::string &Name);
// Free text that may name addresses in hex (a step's note): each one inside the code or the
// stack is compared as "<code>" or "<stack>".
Json TextNamingAddresses(const Simulation &S, const std::string &Text);

// The model without its marks (in place).
void TakeOffMarks(Json &Model);
// What the differential compares.
Json Compared(const Json &Model);
// The same made in place, without a second copy of the model.
void MakeCompared(Json &Model);

// What the helpers above build: the marks (what BuildReportModel gives), or one form alone,
// so that a model that is to be printed, or compared (once MakeCompared has taken off the
// values that are not), is built without the marks that only the other form needs. A report
// of a quarter of a million records holds about a third less.
enum class Form { Marked, Printed, Compared };
// While one is alive, the helpers build that form.
class BuildingForm {
 public:
  explicit BuildingForm(Form F);
  ~BuildingForm();
  BuildingForm(const BuildingForm &) = delete;
  BuildingForm &operator=(const BuildingForm &) = delete;

 private:
  Form Was_;
};

}  // namespace report
}  // namespace boardsim
