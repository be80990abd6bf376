// The differential's comparison of two report models: what the marks leave out or mask, and
// how the first difference is named.
#include <gtest/gtest.h>

#include <functional>

#include "Differential.h"
#include "ReportMarks.h"

namespace {

using boardsim::report::BuildSpecific;
using boardsim::report::Json;
using boardsim::report::Marked;

// A small model as BuildReportModel builds one; Change alters one side.
Json Model(const std::function<void(Json &)> &Change = {}) {
  Json M;
  // A value wrapped in BuildSpecific may differ between the two runs: as an object member it drops
  // out of the comparison, key included, so this whole "image" object compares as {}.
  M["image"] = {{"path", BuildSpecific("PlatformConfigDxe.efi")}, {"size", BuildSpecific(20480u)}};
  M["outcome"] = {{"result", "completed"}, {"instructions", BuildSpecific(1234u)}};
  Json Call;
  Call["service"] = "LocateProtocol";
  // The first argument compares as the text "<code>" but prints as its number, 805310464. Two
  // different code addresses therefore agree, while an unmarked 0x30001000 on one side differs
  // from the marked one on the other.
  Call["args"] = Json::array({Marked(0x30001000u, "<code>"), 0u, 0x40001F00u});
  Call["caller"] = BuildSpecific("ImageEntry+0x1C");
  M["services"] = Json::array({Call});
  // Change runs last because the cases index into the finished model, as in services[0].args[2].
  // The test guards the default argument: calling an empty std::function throws.
  if (Change) Change(M);
  return M;
}

TEST(DifferentialCompare, ComparesWhatIsNotMarkedAndNamesTheFirstDifference) {
  struct Case {
    const char *Name;
    // Edits the host's model only; the image side is the unchanged Model() with exit status 0.
    std::function<void(Json &)> Host;
    int HostStatus;
    const char *Difference;  // "" when the runs agree
  } Cases[] = {
      {"same model", {}, 0, ""},
      {"build-specific values differ",
       [](Json &M) {
         M["image"]["path"] = BuildSpecific("libPlatformConfigDxeHost.so");
         M["outcome"]["instructions"] = BuildSpecific(99u);
         M["services"][0]["caller"] = BuildSpecific("host+0x2A0");
       },
       0, ""},
      {"a build-specific key on one side only",
       [](Json &M) {
         // The edits work in both directions: a marked key added on the host side and one missing
         // from it are both ignored.
         M["image"]["host_build"] = BuildSpecific(true);
         M["outcome"].erase("instructions");
       },
       0, ""},
      {"an address in each side's code",
       [](Json &M) { M["services"][0]["args"][0] = Marked(0x7F0000001000u, "<code>"); }, 0, ""},
      {"an argument differs", [](Json &M) { M["services"][0]["args"][2] = 0x40001F08u; }, 0,
       "first difference at services[0].args[2]:\n"
       "  image: 0x40001F00\n         in {\"service\": \"LocateProtocol\", \"args\": [\"<code>\", 0x0, 0x40001F00]}\n"
       "  host:  0x40001F08\n         in {\"service\": \"LocateProtocol\", \"args\": [\"<code>\", 0x0, 0x40001F08]}"},
      {"a new field is compared unless marked", [](Json &M) { M["outcome"]["source_line"] = 12u; }, 0,
       "first difference at outcome.source_line:\n  image: (none)\n         in {\"result\": \"completed\"}\n"
       "  host:  0xC\n         in {\"result\": \"completed\", \"source_line\": 0xC}"},
      {"a marked field that is compared", [](Json &M) { M["services"][0]["args"][0] = 0x30001000u; }, 0,
       "first difference at services[0].args[0]:"},
      {"one service call more", [](Json &M) { M["services"].push_back(M["services"][0]); }, 0,
       "first difference at services[1]:\n  image: (none)"},
      {"the exit statuses differ", {}, 4,
       "the reports agree, but:\n  image: exit status 0\n  host:  exit status 4"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The count shows that something was compared, so that agreement cannot come from marks that
    // leave nothing over.
    size_t Values = 0;
    std::optional<boardsim::Difference> D = boardsim::CompareRuns(Model(), 0, Model(C.Host), C.HostStatus, &Values);
    EXPECT_GT(Values, 0u);
    // Agreement leaves D empty, so the case must end here, before the code below dereferences it.
    if (!*C.Difference) {
      EXPECT_FALSE(D) << D->Describe();
      continue;
    }
    ASSERT_TRUE(D);
    // rfind from position 0 tests for a prefix, so a case may give just the start of a
    // description, such as "first difference at services[0].args[0]:".
    EXPECT_EQ(D->Describe().rfind(C.Difference, 0), 0u) << D->Describe();
  }
}

// The model as printed and as compared: taken off a marked model, or built in that form
// alone (and, to be compared, made in place), each form is the same.
TEST(DifferentialCompare, PrintedAndComparedModelsTakeWhatTheMarksSay) {
  // The list covers a marked array element: it is masked as "<build-specific>" rather than
  // dropped, which keeps the 2 after it at index 1.
  auto WithList = [](Json &M) { M["outcome"]["list"] = Json::array({BuildSpecific(1u), 2u}); };
  // The expected strings are compared with dump() as text, so the order of keys counts as well:
  // they stand in the order Model inserts them.
  const char *Printed = R"({"image":{"path":"PlatformConfigDxe.efi","size":20480},)"
                        R"("outcome":{"result":"completed","instructions":1234,"list":[1,2]},)"
                        R"("services":[{"service":"LocateProtocol","args":[805310464,0,1073749760],)"
                        R"("caller":"ImageEntry+0x1C"}]})";
  const char *Compared = R"({"image":{},"outcome":{"result":"completed","list":["<build-specific>",2]},)"
                         R"("services":[{"service":"LocateProtocol","args":["<code>",0,1073749760]}]})";
  Json TakenOff = Model(WithList);
  boardsim::report::TakeOffMarks(TakenOff);
  EXPECT_EQ(TakenOff.dump(), Printed);
  using boardsim::report::BuildingForm, boardsim::report::Form;
  {
    // The form holds while this object lives, so the model must be built inside the braces; the
    // check after them needs marks again.
    BuildingForm Unmarked(Form::Printed);
    EXPECT_EQ(Model(WithList).dump(), Printed);
  }
  EXPECT_NE(Model(WithList).dump(), Printed) << "marks are built again once the form is gone";
  EXPECT_EQ(boardsim::report::Compared(Model(WithList)).dump(), Compared);
  for (Form F : {Form::Marked, Form::Compared}) {
    SCOPED_TRACE(F == Form::Marked ? "marked, made in place" : "compared alone, made in place");
    // Declared before the model is built, since the form acts on building. From either form,
    // MakeCompared must arrive at the same text.
    BuildingForm Building(F);
    Json InPlace = Model(WithList);
    boardsim::report::MakeCompared(InPlace);
    EXPECT_EQ(InPlace.dump(), Compared);
  }
}

}  // namespace
