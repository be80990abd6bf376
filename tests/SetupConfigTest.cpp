// The Setup reader: the variable read once, the hooks in order, the mapping into the image.
#include <cstring>

#include "PlatformConfig/SetupConfig.h"
#include "PlatformFixture.h"

namespace {

// Checks which bytes of the Setup variable reach which SETUP_CONFIG fields, and what is left when
// the variable is absent, short or unreadable. Tests pass an image either straight to
// MapSetupToConfig or, through the GetVariable service, to ReadSetupConfig, which runs the hook
// table. Here the byte at offset i is i * 7 + 3 modulo 256; 7 is odd, so any 256 neighbouring
// offsets hold different bytes and a copy from a nearby wrong offset shows. Configs start filled
// with 0xCC, which tells an untouched field from a written one.
std::vector<uint8_t> Pattern(size_t Size = SETUP_VARIABLE_SIZE) {
  std::vector<uint8_t> Data(Size);
  for (size_t i = 0; i < Size; i++) Data[i] = uint8_t(i * 7 + 3);
  return Data;
}

// memset also covers any padding, so two configs can be compared whole with memcmp.
SETUP_CONFIG Sentinel() {
  SETUP_CONFIG Config;
  std::memset(&Config, 0xCC, sizeof Config);
  return Config;
}

struct HookCall {
  int Hook;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  SETUP_CONFIG *Config;
  const UINT8 *SetupData;
  UINT64 Reserved;
};
// Global because the hook table holds plain function pointers, which cannot carry a test's own
// state.
std::vector<HookCall> gHookCalls;
SETUP_HOOK gOriginalHooks[2];

// The hook signature has no slot number, so N fixes it at compile time. The call is passed on to
// the saved hook, so the mapping still takes place while it is being recorded.
template <int N>
VOID EFIAPI RecordingHook(EFI_RUNTIME_SERVICES *RuntimeServices, SETUP_CONFIG *Config, const UINT8 *SetupData,
                          UINT64 Reserved) {
  gHookCalls.push_back({N, RuntimeServices, Config, SetupData, Reserved});
  gOriginalHooks[N](RuntimeServices, Config, SetupData, Reserved);
}

}  // namespace

class SetupConfigTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // ReadSetupConfig takes no service table as an argument, so the global must name this board's.
    // Tests that loop over cases call SetUp again after each Reset for the same reason.
    mEntryRuntimeServices = Board().RuntimeServices;
  }
  // Goes past the variable read and the hook table, so a failure here lies in the mapping alone.
  SETUP_CONFIG Map(const std::vector<uint8_t> &Data) {
    SETUP_CONFIG Config = Sentinel();
    RunToCompletion([&] { MapSetupToConfig(Board().RuntimeServices, &Config, Data.data(), 0); });
    return Config;
  }
  SETUP_CONFIG Read() {
    SETUP_CONFIG Config = Sentinel();
    RunToCompletion([&] { ReadSetupConfig(&Config); });
    return Config;
  }
};

TEST_F(SetupConfigTest, PlainCopies) {
  struct Field {
    const char *Name;
    // A pointer to a UINT8 member lets one loop check every single-byte copy; the wider Pcd225
    // needs its own check.
    UINT8 SETUP_CONFIG::*Member;
    size_t Offset;
  };
  const Field Fields[] = {
      {"Pcd809", &SETUP_CONFIG::Pcd809, 255},
      {"RecordByte136", &SETUP_CONFIG::RecordByte136, 260},
      {"RecordByte310", &SETUP_CONFIG::RecordByte310, 228},
      {"Pcd752", &SETUP_CONFIG::Pcd752, 230},
      {"Pcd784", &SETUP_CONFIG::Pcd784, 231},
      {"Pcd756", &SETUP_CONFIG::Pcd756, 232},
      {"Pcd793", &SETUP_CONFIG::Pcd793, 233},
      {"Pcd766", &SETUP_CONFIG::Pcd766, 234},
      {"Pcd755", &SETUP_CONFIG::Pcd755, 235},
      {"Pcd799", &SETUP_CONFIG::Pcd799, 236},
      {"Pcd800", &SETUP_CONFIG::Pcd800, 237},
      {"Pcd757", &SETUP_CONFIG::Pcd757, 238},
      {"Pcd753", &SETUP_CONFIG::Pcd753, 239},
      {"Pcd797", &SETUP_CONFIG::Pcd797, 240},
      {"Pcd783", &SETUP_CONFIG::Pcd783, 241},
      {"RecordByte436", &SETUP_CONFIG::RecordByte436, 259},
      {"RecordByte523", &SETUP_CONFIG::RecordByte523, 195},
      {"Pcd802", &SETUP_CONFIG::Pcd802, 196},
      {"Pcd741", &SETUP_CONFIG::Pcd741, 256},
      {"Pcd742", &SETUP_CONFIG::Pcd742, 257},
      {"RecordByte786", &SETUP_CONFIG::RecordByte786, 242},
      {"Pcd811", &SETUP_CONFIG::Pcd811, 243},
      {"Pcd728", &SETUP_CONFIG::Pcd728, 244},
      {"RecordByte790", &SETUP_CONFIG::RecordByte790, 245},
      {"RecordByte791", &SETUP_CONFIG::RecordByte791, 246},
      {"RecordByte792", &SETUP_CONFIG::RecordByte792, 247},
      {"RecordByte989", &SETUP_CONFIG::RecordByte989, 258},
  };
  std::vector<uint8_t> Data = Pattern();
  // The top bit is set on purpose: a sign-extended copy would give 0xFFFFFFAB instead of
  // 0x000000AB. The pattern leaves 0xF6 at offset 181, so reading more than one byte would show
  // too.
  Data[180] = 0xAB;
  SETUP_CONFIG Config = Map(Data);
  EXPECT_EQ(Config.SetupMissing, 0);
  for (const Field &F : Fields) EXPECT_EQ(Config.*F.Member, Data[F.Offset]) << F.Name;
  EXPECT_EQ(Config.Pcd225, 0x000000ABu);
}

TEST_F(SetupConfigTest, FlagsAndPairsTakeOnlyTheirLowBits) {
  std::vector<uint8_t> Data = Pattern();
  // 0x02, 0xFE and 0x80 are nonzero with bit 0 clear, so a test for nonzero instead of bit 0 would
  // set too many flags.
  const uint8_t Flags[8] = {0x02, 0x01, 0x03, 0xFE, 0xFF, 0x00, 0x11, 0x80};
  const uint8_t Pairs771[4] = {0x07, 0x01, 0x02, 0x03};
  const uint8_t Pairs775[4] = {0xFC, 0x05, 0x0A, 0xFF};
  std::memcpy(&Data[212], Flags, 8);
  std::memcpy(&Data[220], Pairs771, 4);
  std::memcpy(&Data[224], Pairs775, 4);
  SETUP_CONFIG Config = Map(Data);
  // Byte 212 gives bit 0 and byte 219 gives bit 7: 2 + 4 + 16 + 64 = 86 = 0x56.
  EXPECT_EQ(Config.PcdFlags785, 0x56);  // bits 0 of 212..219: 0 1 1 0 1 0 1 0
  // Each byte keeps its low two bits, shifted by 0, 2, 4 and 6: 3 + 4 + 32 + 192 = 231 = 0xE7.
  EXPECT_EQ(Config.PcdPairs771, 0xE7);  // 3, 1, 2, 3 from the lowest pair up
  EXPECT_EQ(Config.PcdPairs775, 0xE4);  // 0, 1, 2, 3
}

// PCD 781's value comes from 669 alone; the flags of 204 to 211 keep a field of their own.
TEST_F(SetupConfigTest, ValueAt669AndTheBitsOf204To211AreKeptApart) {
  struct Case {
    uint8_t Bits204;  // every byte 204..211
    uint64_t Value669;
    uint64_t Pcd781;
    uint8_t Flags758;
  };
  // Values up to 0xFF are kept whole; larger ones lose their low byte, as 0x1FF becomes 0x100.
  // 0xFF and 0x100 each appear with the flags set and clear, so any influence of the flags on
  // Pcd781 would show.
  const Case Cases[] = {
      {0x01, 0xFF, 0xFF, 0xFF},
      {0x01, 0x100, 0x100, 0xFF},
      {0x01, 0x1234, 0x1200, 0xFF},
      {0x01, 0x0, 0x0, 0xFF},
      {0x00, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFF00ull, 0x00},
      {0x01, 0x0807060504030201ull, 0x0807060504030200ull, 0xFF},
      {0x00, 0x1FF, 0x100, 0x00},
      {0x00, 0xFF, 0xFF, 0x00},
      {0xFE, 0x100, 0x100, 0x00},  // only bit 0 of each byte counts
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> Data = Pattern();
    std::memset(&Data[204], C.Bits204, 8);
    std::memcpy(&Data[669], &C.Value669, 8);
    SETUP_CONFIG Config = Map(Data);
    EXPECT_EQ(Config.Pcd781, C.Pcd781) << std::hex << C.Value669;
    EXPECT_EQ(Config.PcdFlags758, C.Flags758) << std::hex << C.Value669;
  }
}

// The mapping leaves even SetupMissing alone when it gets no data; raising that flag is left to
// ReadSetupConfig.
TEST_F(SetupConfigTest, NoDataWritesNothing) {
  SETUP_CONFIG Config = Sentinel();
  RunToCompletion([&] { MapSetupToConfig(Board().RuntimeServices, &Config, NULL, 0); });
  SETUP_CONFIG Untouched = Sentinel();
  EXPECT_EQ(std::memcmp(&Config, &Untouched, sizeof Config), 0);
}

TEST_F(SetupConfigTest, VariableReadOnceWithTheBufferSize) {
  SetSetup(Pattern());
  SETUP_CONFIG Config = Read();
  EXPECT_EQ(Config.SetupMissing, 0);
  EXPECT_EQ(Config.RecordByte136, Pattern()[260]);
  // Must stop the test on failure, since the next line indexes the call log.
  ASSERT_EQ(Board().CountCalls(vp::Service::GetVariable), 1u);
  const vp::ServiceCall &Call = Board().Calls[0];
  ASSERT_EQ(Call.Id, vp::Service::GetVariable);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Call.Args[0])), u"Setup");
  EXPECT_TRUE(GuidEquals(*reinterpret_cast<const EFI_GUID *>(Call.Args[1]), gSetupVariableGuid));
  EXPECT_EQ(Call.Args[2], 0u);    // no attributes
  EXPECT_EQ(Call.Args[4], 681u);  // data size passed in
}

TEST_F(SetupConfigTest, VariableSizeAndStatus) {
  struct Case {
    const char *Name;
    std::optional<size_t> Size;
    // Perform makes the service do the read and still return this status, so the reader has to go
    // by the status and not by the bytes in its buffer.
    std::optional<EFI_STATUS> Fault;  // the answer of GetVariable (performing the read)
    bool Missing;
  };
  const Case Cases[] = {
      {"no variable", std::nullopt, std::nullopt, true},
      {"681 bytes", 681, std::nullopt, false},
      {"682 bytes: buffer too small", 682, std::nullopt, true},
      {"4096 bytes", 4096, std::nullopt, true},
      {"read fails", 681, EFI_DEVICE_ERROR, true},
      {"warning counts as read", 681, EFI_WARN_STALE_DATA, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A variable or fault left from the previous case would otherwise decide this one.
    Board().Reset();
    SetUp();
    if (C.Size) SetSetup(Pattern(*C.Size));
    if (C.Fault) Board().AddFault({.Service = vp::Service::GetVariable, .Status = *C.Fault, .Perform = true});
    SETUP_CONFIG Config = Read();
    EXPECT_EQ(Config.SetupMissing, C.Missing ? 1 : 0);
    if (C.Missing) {
      // Nothing but the flag was written.
      SETUP_CONFIG Expected = Sentinel();
      Expected.SetupMissing = 1;
      EXPECT_EQ(std::memcmp(&Config, &Expected, sizeof Config), 0);
    } else {
      EXPECT_EQ(Config.RecordByte989, Pattern()[258]);
    }
  }
}

TEST_F(SetupConfigTest, BytesBeyondAShortVariableReadZero) {
  // Both reads use the same stack buffer; the second must not see what the first left there.
  SETUP_CONFIG First = Sentinel(), Second = Sentinel();
  RunToCompletion([&] {
    SetSetup(std::vector<uint8_t>(SETUP_VARIABLE_SIZE, 0xEE));
    ReadSetupConfig(&First);
    // 181 bytes cover offsets 0 to 180, so Pcd225 takes the last byte present and the other fields
    // checked below lie past the end. Without clearing, they would show 0xEE from the first read.
    SetSetup(std::vector<uint8_t>(181, 0x11));
    ReadSetupConfig(&Second);
  });
  EXPECT_EQ(First.RecordByte136, 0xEE);
  EXPECT_EQ(Second.SetupMissing, 0);
  EXPECT_EQ(Second.Pcd225, 0x11u);  // offset 180, inside the variable
  EXPECT_EQ(Second.RecordByte136, 0);
  EXPECT_EQ(Second.Pcd809, 0);
  EXPECT_EQ(Second.RecordByte523, 0);
  EXPECT_EQ(Second.Pcd781, 0u);
  EXPECT_EQ(Second.PcdFlags785, 0);
}

TEST_F(SetupConfigTest, HooksRunInOrderOnceEach) {
  ASSERT_EQ(mSetupHooks[0], &MapSetupToConfig);
  ASSERT_EQ(mSetupHooks[1], &EmptyEntryPoint);
  // The null entry ends the table after two hooks.
  ASSERT_EQ(mSetupHooks[2], nullptr);
  for (bool WithSetup : {true, false}) {
    SCOPED_TRACE(WithSetup ? "with Setup" : "without Setup");
    Board().Reset();
    SetUp();
    if (WithSetup) SetSetup(Pattern());
    gHookCalls.clear();
    // Saved after SetUp, and only valid while the table holds the real hooks: if slot 0 still held
    // RecordingHook<0>, it would call itself without end.
    gOriginalHooks[0] = mSetupHooks[0];
    gOriginalHooks[1] = mSetupHooks[1];
    mSetupHooks[0] = RecordingHook<0>;
    mSetupHooks[1] = RecordingHook<1>;
    SETUP_CONFIG Config = Sentinel();
    // Called directly and not through Read(), whose config is a local of its own, because the
    // hooks' Config pointer is compared with &Config below.
    RunToCompletion([&] { ReadSetupConfig(&Config); });
    ASSERT_EQ(gHookCalls.size(), 2u);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(gHookCalls[i].Hook, i);
      EXPECT_EQ(gHookCalls[i].RuntimeServices, Board().RuntimeServices);
      EXPECT_EQ(gHookCalls[i].Config, &Config);
      EXPECT_EQ(gHookCalls[i].Reserved, 0u);
      // Both hooks run without a variable too; a null SetupData is how they learn of it.
      EXPECT_EQ(gHookCalls[i].SetupData == nullptr, !WithSetup);
    }
    EXPECT_EQ(Config.SetupMissing, WithSetup ? 0 : 1);
  }
}
