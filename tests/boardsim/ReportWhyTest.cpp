// What the report says about why a run went as it did: the fault rules that answered calls and
// those that never did.
#include <gtest/gtest.h>

#include <string>

#include "BoardFile.h"
#include "Report.h"
#include "Simulation.h"

namespace {

using Json = nlohmann::ordered_json;

struct Reported {
  Json Model;
  std::string Text;
};

// The release image on a board given as board-file text.
Reported RunOn(const std::string &BoardText) {
  boardsim::Simulation S(boardsim::PeImage::Read(BOARDSIM_IMAGE), boardsim::LinkerMap::Read(BOARDSIM_MAP),
                         boardsim::ParseBoard(BoardText, "test", ""));
  S.Run();
  Reported R;
  R.Model = boardsim::BuildReport(S);
  R.Text = boardsim::RenderText(R.Model);
  return R;
}

bool Has(const std::string &Text, const std::string &Part) { return Text.find(Part) != std::string::npos; }

TEST(ReportWhy, FaultRulesMarkTheCallsTheyAnswerAndWarnOfThoseThatNeverMatch) {
  // Rule 0 answers the Setup read; rule 1 names a size the record's allocation does not have;
  // rule 2 lets every matching call pass.
  Reported R = RunOn(R"({"faults": [
      {"service": "GetVariable", "status": "EFI_DEVICE_ERROR"},
      {"service": "AllocatePool", "arg1": 1512},
      {"service": "AllocatePool", "arg1": 1511, "skip": 5}]})");
  int Marked = 0;
  for (const Json &C : R.Model["services"]) {
    if (!C.contains("fault_rule")) continue;
    Marked++;
    EXPECT_EQ(C["service"], "GetVariable");
    EXPECT_EQ(C["status"], "EFI_DEVICE_ERROR");
    EXPECT_EQ(C["fault_rule"], 0);
  }
  EXPECT_EQ(Marked, 1);
  const Json &Rules = R.Model["fault_rules"];
  ASSERT_EQ(Rules.size(), 3u);
  EXPECT_EQ(Rules[0]["answered"], 1);
  EXPECT_EQ(Rules[1]["matched"], 0);
  EXPECT_EQ(Rules[1]["answered"], 0);
  EXPECT_EQ(Rules[2]["matched"], 1);
  EXPECT_EQ(Rules[2]["answered"], 0);
  EXPECT_TRUE(Has(R.Text, ") = EFI_DEVICE_ERROR (fault rule 0)")) << R.Text;
  EXPECT_TRUE(Has(R.Text, "  1: AllocatePool (arg1 1512), once -> EFI_OUT_OF_RESOURCES: answered 0 of 0")) << R.Text;
  EXPECT_TRUE(Has(R.Text, "  warning: fault rule 1 matched no call\n")) << R.Text;
  EXPECT_TRUE(Has(R.Text, "  warning: fault rule 2 answered no call (all it matched passed)\n")) << R.Text;
  EXPECT_FALSE(Has(R.Text, "warning: fault rule 0")) << R.Text;
}

// A board without rules reports none and its text has no section for them.
TEST(ReportWhy, NoFaultRulesNoSection) {
  Reported R = RunOn("{}");
  EXPECT_TRUE(R.Model["fault_rules"].empty());
  EXPECT_FALSE(Has(R.Text, "Fault rules:"));
  for (const Json &C : R.Model["services"]) EXPECT_FALSE(C.contains("fault_rule"));
}

}  // namespace
