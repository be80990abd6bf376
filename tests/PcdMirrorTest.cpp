// The PCD mirroring: 46 or 47 calls in a fixed order, none without Setup.
#include <cstring>
#include <map>

#include "PlatformFixture.h"
#include "VirtualPlatform/SetupMapping.h"

namespace {

std::string Text(const std::string &Op, uint64_t Token, uint64_t Value) {
  return Op + " " + std::to_string(Token) + " " + std::to_string(Value);
}

std::vector<std::string> PcdLogText() {
  std::vector<std::string> Out;
  for (const vp::PcdCall &C : vp::Board().PcdLog) Out.push_back(Text(C.Op, C.Token, C.Value));
  return Out;
}

// A Setup variable whose mirrored bytes are all distinct, with the packed fields set apart.
// Bytes 204 to 211 alternate in bit 0, starting with Bit204; their other bits are noise.
std::vector<uint8_t> SetupWith(uint64_t Value669, int Bit204 = 1) {
  std::vector<uint8_t> S(681);
  for (size_t i = 0; i < S.size(); i++) S[i] = uint8_t(i * 13 + 5);
  S[255] = 2;                                                        // SetBool receives the byte unchanged
  const uint8_t Flags[8] = {1, 0, 2, 0xFE, 0x10, 0x00, 0x06, 0x81};  // 0x81
  const uint8_t Pairs[8] = {0x07, 0x01, 0x02, 0x03, 0xFC, 0x05, 0x0A, 0xFF};
  std::memcpy(&S[212], Flags, 8);
  std::memcpy(&S[220], Pairs, 8);
  const uint8_t Noise[8] = {0x00, 0xFE, 0x02, 0x10, 0xFE, 0x80, 0x04, 0x00};
  for (int i = 0; i < 8; i++) S[204 + i] = uint8_t(Noise[i] | ((Bit204 + i) & 1));
  std::memcpy(&S[669], &Value669, 8);
  return S;
}

// The calls the platform's mapping prescribes for this Setup; Set781 is what the case expects
// of token 781 (nothing: no call).
std::vector<std::string> Expected(const std::vector<uint8_t> &S, std::optional<uint64_t> Set781) {
  std::vector<std::string> E;
  for (const vp::ExpectedPcdWrite &W : vp::ExpectedPcdWrites(S)) {
    if (W.Mapping->Token == 781) {
      EXPECT_EQ(W.Written, Set781.has_value());
      if (Set781) EXPECT_EQ(W.Value, *Set781);
    }
    if (W.Written) E.push_back(Text(W.Mapping->Op, W.Mapping->Token, W.Value));
  }
  return E;
}

}  // namespace

class PcdMirrorTest : public PlatformTest {};

// Tokens 758 to 765 take bit 0 of Setup bytes 204 to 211 whatever the value at 669, which
// only decides whether token 781 is written.
TEST_F(PcdMirrorTest, CallsInTableOrder) {
  struct Case {
    uint64_t Value669;
    int Bit204;
    std::optional<uint64_t> Set781;
    size_t Calls;
  };
  const Case Cases[] = {
      {0x12345, 1, 0x12300, 47},   {0x100, 0, 0x100, 47}, {0xFF, 1, std::nullopt, 46},  // token 781 keeps its value
      {0xFF, 0, std::nullopt, 46}, {0x0, 1, 0x0, 47},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "value at 669: 0x" << std::hex << C.Value669 << ", bit 0 of 204: " << C.Bit204);
    Board().Reset();
    SetUp();
    SetSetup(SetupWith(C.Value669, C.Bit204));
    Publish();
    std::vector<std::string> Log = PcdLogText();
    EXPECT_EQ(Log.size(), C.Calls);
    EXPECT_EQ(Log, Expected(SetupWith(C.Value669, C.Bit204), C.Set781));
  }
}

// The mapping the calls are checked against gives the worked values: flags 0x81, pairs 0xE7
// and 0xE4, a SetBool byte of 2 passed as 2, the fixed tokens.
TEST(PcdMapping, GivesTheWorkedValues) {
  std::map<uint64_t, uint64_t> Value;
  for (const vp::ExpectedPcdWrite &W : vp::ExpectedPcdWrites(SetupWith(0x100))) Value[W.Mapping->Token] = W.Value;
  const std::pair<uint64_t, uint64_t> Worked[] = {{809, 2},     {225, uint8_t(180 * 13 + 5)},
                                                  {781, 0x100}, {785, 1},
                                                  {786, 0},     {791, 0},
                                                  {792, 1},     {771, 3},
                                                  {772, 1},     {773, 2},
                                                  {774, 3},     {775, 0},
                                                  {776, 1},     {777, 2},
                                                  {778, 3},     {227, 0},
                                                  {229, 0},     {750, 1}};
  for (auto [Token, V] : Worked) EXPECT_EQ(Value[Token], V) << Token;
  EXPECT_EQ(vp::ExpectedPcdWrites(SetupWith(0x100)).size(), 47u);
}

TEST_F(PcdMirrorTest, NoCallsWithoutSetup) {
  Publish();
  EXPECT_TRUE(Board().PcdLog.empty());
}

TEST_F(PcdMirrorTest, FailingSetsAreIgnored) {
  SetSetup(SetupWith(0x100));
  Board().AddFault({.Service = vp::Service::PcdSet8, .Status = EFI_INVALID_PARAMETER, .Times = -1});
  Board().AddFault({.Service = vp::Service::PcdSetBool, .Status = EFI_INVALID_PARAMETER, .Times = -1});
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(PcdLogText(), Expected(SetupWith(0x100), 0x100));
}
