// The width-coded access routines, the post-code port channel, the serial port channel at
// I/O and memory-mapped bases, and the legacy COM1 channel.
#include "DebugOutput/PortChannels.h"
#include "DebugOutput/WidthAccess.h"
#include "DebugOutputFixture.h"
#include "VirtualPlatform/Uart16550.h"

namespace {

// ---- width-coded access ------------------------------------------------------------------

TEST_F(DebugOutputTest, WidthCodesSelectOneAccessOfTheirWidth) {
  // Codes 1, 2 and 3 mean 1, 2 and 4 bytes, so the code is not the byte count. Setting bit 7 as
  // well, as in 0x83, leaves the width unchanged.
  struct {
    WIDTH_CODE Code;
    uint8_t Bytes;
  } Codes[] = {{1, 1}, {0x81, 1}, {2, 2}, {0x82, 2}, {3, 4}, {0x83, 4}};
  // The read uses the first four bytes and the write the last four, so neither disturbs what the
  // other is checked against.
  uint64_t Memory = reinterpret_cast<uint64_t>(Board().ArenaAllocate(8));
  for (auto Code : Codes) {
    SCOPED_TRACE(Code.Code);
    // The checks below expect exactly two entries in each log, so the entries of the previous code
    // have to go first.
    Board().Cpu.Ports.clear();
    Board().Cpu.Mmio.clear();
    Board().Cpu.AddIoDevice({"regs", 0x700, 4, [](uint16_t, int) { return 0xA1B2C3D4u; }, nullptr});
    uint8_t In[8], Mem[8];
    std::memset(In, 0xEE, sizeof In);
    std::memset(Mem, 0xEE, sizeof Mem);
    const uint32_t Out = 0x11223344;
    // Refilled for each code because the write changes the upper half. Read as little-endian
    // numbers, the halves are 0x88776655 and 0xCCBBAA99.
    std::memcpy(reinterpret_cast<void *>(Memory), "\x55\x66\x77\x88\x99\xAA\xBB\xCC", 8);
    RunToCompletion([&] {
      IoReadWidth(Code.Code, 0x700, In);
      IoWriteWidth(Code.Code, 0x701, &Out);
      MemReadWidth(Code.Code, Memory, Mem);
      MemWriteWidth(Code.Code, Memory + 4, &Out);
    });
    // Four bytes are a case of their own because shifting a 32-bit value by 32 is undefined. Two
    // bytes give (1 << 16) - 1 = 0xFFFF.
    const uint32_t Mask = Code.Bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * Code.Bytes)) - 1;
    ASSERT_EQ(Board().Cpu.Ports.size(), 2u);
    EXPECT_EQ(Board().Cpu.Ports[0].Width, Code.Bytes);
    EXPECT_FALSE(Board().Cpu.Ports[0].Write);
    EXPECT_EQ(Board().Cpu.Ports[1].Width, Code.Bytes);
    EXPECT_EQ(Board().Cpu.Ports[1].Value, Out & Mask);
    ASSERT_EQ(Board().Cpu.Mmio.size(), 2u);
    EXPECT_EQ(Board().Cpu.Mmio[0].Width, Code.Bytes);
    EXPECT_EQ(Board().Cpu.Mmio[1].Width, Code.Bytes);
    // The values pass through the caller's memory with exactly the access width.
    uint32_t Read = 0;
    std::memcpy(&Read, In, Code.Bytes);
    EXPECT_EQ(Read, 0xA1B2C3D4u & Mask);
    // The first byte past the access must still hold the 0xEE fill; a routine that stored a full
    // 32-bit value for a narrow code would overwrite it.
    EXPECT_EQ(In[Code.Bytes], 0xEE);
    std::memcpy(&Read, Mem, Code.Bytes);
    EXPECT_EQ(Read, 0x88776655u & Mask);
    EXPECT_EQ(Mem[Code.Bytes], 0xEE);
    uint32_t Stored = 0;
    std::memcpy(&Stored, reinterpret_cast<void *>(Memory + 4), 4);
    // The write replaces the low bytes and keeps the rest: with two bytes, 0x3344 joins 0xCCBB0000
    // to give 0xCCBB3344.
    EXPECT_EQ(Stored, (Out & Mask) | (0xCCBBAA99u & ~Mask));
  }
}

TEST_F(DebugOutputTest, BadWidthCodeReachesTheRoutinesStopCode) {
  struct {
    const char *Name;
    uint32_t StopCode;
    std::function<void(WIDTH_CODE, uint32_t *)> Call;
  } Routines[] = {
      {"IoReadWidth", 0x10133, [](WIDTH_CODE W, uint32_t *V) { IoReadWidth(W, 0x700, V); }},
      {"IoWriteWidth", 0x10170, [](WIDTH_CODE W, uint32_t *V) { IoWriteWidth(W, 0x700, V); }},
      {"MemReadWidth", 0x10314, [](WIDTH_CODE W, uint32_t *V) { MemReadWidth(W, 0x40000000, V); }},
      {"MemWriteWidth", 0x10355, [](WIDTH_CODE W, uint32_t *V) { MemWriteWidth(W, 0x40000000, V); }},
  };
  for (auto &Routine : Routines) {
    // 0 and 4 lie just outside the valid codes, 0x80 and 0x84 are the same with bit 7 set, and
    // 0x101 has a valid low byte but a higher bit set, so a check of the low byte alone would let
    // it through.
    for (WIDTH_CODE Bad : {0u, 4u, 0x80u, 0x84u, 0x101u}) {
      SCOPED_TRACE(std::string(Routine.Name) + " code " + std::to_string(Bad));
      Board().Reset();
      Board().Cpu.Probe.Answers = true;  // the stop returns
      uint32_t Value = 0xCAFEF00D;
      RunToCompletion([&] { Routine.Call(Bad, &Value); });
      // Only the stop's own two writes; no access of the routine.
      EXPECT_EQ(Board().Cpu.PortWrites(0x80), (std::vector<uint32_t>{Routine.StopCode}));
      EXPECT_EQ(Board().Cpu.Ports.size(), 2u);
      EXPECT_TRUE(Board().Cpu.Mmio.empty());
      // Even the two read routines leave the caller's variable as it was.
      EXPECT_EQ(Value, 0xCAFEF00Du);
    }
  }
}

TEST_F(DebugOutputTest, BadWidthCodeHaltsWhenTheStopDoesNotReturn) {
  // A stop that gets no answer keeps writing to port 0x80 and does not return, so the run is ended
  // from outside at the third write. Without this condition the test would hang.
  Board().Cpu.StopWhen = [] { return vp::Board().Cpu.PortWrites(0x80).size() >= 3; };
  uint8_t Value = 0;
  vp::RunResult Result = Run([&] { IoWriteWidth(4, 0x700, &Value); });
  EXPECT_FALSE(Result.Completed);
  EXPECT_EQ(Board().Cpu.PortWrites(0x80)[0], 0x10170u);
  EXPECT_EQ(Board().Cpu.PortWrites(0x700).size(), 0u);
}

// ---- post-code port ----------------------------------------------------------------------

TEST_F(DebugOutputTest, PostCodeFraming) {
  // Each string reads width:value. Both markers go out as single 4-byte writes and the text as
  // single bytes, and an empty text still sends its two markers.
  RunToCompletion([] {
    PostCodePortPrint("AB", 2);
    PostCodePortPrint("", 0);
  });
  EXPECT_EQ(Writes(0x80),
            (std::vector<std::string>{"4:5F535452", "1:41", "1:42", "4:5F444E45", "4:5F535452", "4:5F444E45"}));
  EXPECT_EQ(Board().Cpu.Ports.size(), 6u);  // no reads, no waits
}

// ---- serial port -------------------------------------------------------------------------

struct SerialBase {
  const char *Name;
  uint64_t Base;
  // Used to set up the UART model and to choose which log to check. The driver receives just the
  // base and has to tell ports from memory by its value.
  bool MemoryMapped;
};

// gtest finds this overload through the namespace of SerialBase, so it has to stay beside it.
// Failures then show the name and not the raw bytes of the structure.
void PrintTo(const SerialBase &Base, std::ostream *Out) { *Out << Base.Name; }

// Runs each TEST_P once per base in the list below, with a UART model at that base. The model is
// created in SetUp because GetParam has a value only while a test runs, and the fixture owns it so
// that it outlives the driver's accesses.
class SerialPortTest : public DebugOutputTest, public ::testing::WithParamInterface<SerialBase> {
 protected:
  void SetUp() override {
    DebugOutputTest::SetUp();
    Uart = std::make_unique<vp::Uart16550>(GetParam().Base, GetParam().MemoryMapped);
    vp::Board().Attach(*Uart);
  }
  void Write(const std::string &Text) {
    RunToCompletion([&] { SerialPortWriteTextAt(GetParam().Base, Text.data(), Text.size()); });
  }
  std::unique_ptr<vp::Uart16550> Uart;
};

TEST_P(SerialPortTest, UsesTheRegistersOfItsBase) {
  Write("hi");
  EXPECT_EQ(Uart->Capture.Text(), "hi");
  // Status at register 5, data at register 0, 8-bit accesses only.
  uint64_t Base = GetParam().Base;
  if (GetParam().MemoryMapped) {
    EXPECT_TRUE(Board().Cpu.Ports.empty());
    // Two characters cost one status read and one data write each, four accesses in all, because
    // the model is ready at the first read.
    ASSERT_EQ(Board().Cpu.Mmio.size(), 4u);
    for (const vp::MmioAccess &A : Board().Cpu.Mmio) {
      EXPECT_EQ(A.Width, 1);
      // In memory the registers are four bytes apart, so register 5 lies at 5 * 4 = 0x14: base
      // 0xD0000000 has its status at 0xD0000014. In I/O space they are one apart, which gives
      // 0x3FD for 0x3F8.
      EXPECT_EQ(A.Address, A.Write ? Base : Base + 0x14);
    }
  } else {
    EXPECT_TRUE(Board().Cpu.Mmio.empty());
    ASSERT_EQ(Board().Cpu.Ports.size(), 4u);
    for (const vp::PortAccess &A : Board().Cpu.Ports) {
      EXPECT_EQ(A.Width, 1);
      EXPECT_EQ(A.Port, A.Write ? Base : Base + 5);
    }
  }
}

TEST_P(SerialPortTest, ExpandsEveryLineFeed) {
  Write("a\nb\r\n");
  // A carriage return is put before a line feed even if the text already has one, so "\r\n"
  // becomes "\r\r\n".
  EXPECT_EQ(Uart->Capture.Text(), "a\r\nb\r\r\n");
}

TEST_P(SerialPortTest, GivesUpEachByteAfter2000StatusReads) {
  // Ready at the 2000th read is the last moment that still counts; 2001 below is one read too late
  // and the byte is dropped.
  Uart->Schedule.ReadyAtRead = 2000;
  Uart->Schedule.RestartAfterWrite = true;
  Write("x");
  EXPECT_EQ(Uart->Capture.Text(), "x");
  EXPECT_EQ(Uart->Capture.StatusReads, 2000u);

  Uart->Schedule.ReadyAtRead = 2001;
  Uart->RestartSchedule();
  Uart->Capture = {};
  Write("y");
  EXPECT_EQ(Uart->Capture.Text(), "");
  EXPECT_EQ(Uart->Capture.StatusReads, 2000u);

  // With 0 the model never reports ready. A byte that timed out does not end the text, so two
  // bytes cost 2 * 2000 reads.
  Uart->Schedule.ReadyAtRead = 0;
  Uart->Capture = {};
  Write("yz");
  EXPECT_EQ(Uart->Capture.Text(), "");
  EXPECT_EQ(Uart->Capture.StatusReads, 4000u);  // each byte tried afresh

  Uart->Schedule.ReadyAtRead = 0;
  Uart->Capture = {};
  bool Written = true;
  RunToCompletion([&] { Written = SerialPortWriteByteAt(GetParam().Base, 'q'); });
  EXPECT_FALSE(Written);
  EXPECT_EQ(Uart->Capture.StatusReads, 2000u);
  EXPECT_EQ(Uart->Capture.TransmitterWrites, 0u);
}

// 0xFFF0 and 0x10000 stand on either side of the end of the 16-bit port space, where the driver
// has to switch from port to memory accesses.
INSTANTIATE_TEST_SUITE_P(Bases, SerialPortTest,
                         ::testing::Values(SerialBase{"Io3F8", 0x3F8, false}, SerialBase{"Io2F8", 0x2F8, false},
                                           SerialBase{"IoTop", 0xFFF0, false}, SerialBase{"Mmio10000", 0x10000, true},
                                           SerialBase{"MmioD0000000", 0xD0000000, true}),
                         [](const ::testing::TestParamInfo<SerialBase> &Info) { return std::string(Info.param.Name); });

// These calls name no base; the text arrives because the model sits at 0x3F8, the base built into
// the driver.
TEST_F(DebugOutputTest, SerialChannelUsesTheBuiltBase) {
  vp::Uart16550 Uart(0x3F8);
  vp::Board().Attach(Uart);
  BOOLEAN Written = FALSE;
  RunToCompletion([&] {
    SerialPortPrint("a\n", 2);
    Written = SerialPortWriteByte('!');
  });
  EXPECT_TRUE(Written);
  EXPECT_EQ(Uart.Capture.Text(), "a\r\n!");
}

// ---- legacy COM1 ---------------------------------------------------------------------------

// The port log of COM1 as groups: "w" for a status read, the number of bytes written after it.
std::vector<std::string> Com1Pattern() {
  std::vector<std::string> Out;
  for (const vp::PortAccess &A : vp::Board().Cpu.Ports) {
    if (!A.Write && A.Port == 0x3FD) {
      Out.push_back("w");
    } else if (A.Write && A.Port == 0x3F8) {
      // A write directly after a status read, or at the very start, opens a new group at "0". This
      // also keeps std::stoi away from "w", which it would reject with an exception. Later writes
      // just raise the count, so two bursts without a wait between them would show as one larger
      // number.
      if (Out.empty() || Out.back() == "w") Out.push_back("0");
      Out.back() = std::to_string(std::stoi(Out.back()) + 1);
    }
  }
  return Out;
}

TEST_F(DebugOutputTest, Com1SendsBurstsOf16WithOneWaitEach) {
  vp::Uart16550 Uart(0x3F8);
  // Bit 5 alone never lets a burst go; bit 6 shows at the second read after each burst.
  Uart.Schedule = {.ReadyAtRead = 2, .RestartAfterWrite = true, .ReadyStatus = 0x40, .BusyStatus = 0x20};
  vp::Board().Attach(Uart);
  std::string Text(40, 'x');
  for (size_t i = 0; i < Text.size(); i++) Text[i] = char('A' + i % 26);
  UINTN Sent = 0;
  RunToCompletion([&] { Sent = LegacyUartWrite(reinterpret_cast<const UINT8 *>(Text.data()), Text.size()); });
  EXPECT_EQ(Sent, 40u);
  EXPECT_EQ(Uart.Capture.Text(), Text);
  // 40 bytes split into 16 + 16 + 8. Two status reads come before each burst, since the model is
  // ready at the second, and none comes between the bytes of a burst.
  EXPECT_EQ(Com1Pattern(), (std::vector<std::string>{"w", "w", "16", "w", "w", "16", "w", "w", "8"}));
  for (const vp::PortAccess &A : Board().Cpu.Ports) EXPECT_EQ(A.Width, 1);
}

TEST_F(DebugOutputTest, Com1GivesUpAfter65535Reads) {
  vp::Uart16550 Uart(0x3F8);
  Uart.Schedule = {.ReadyAtRead = 65536, .RestartAfterWrite = true};
  vp::Board().Attach(Uart);
  // Starts at 1 so that a returned 0 can be told from a variable that was never assigned.
  UINTN Sent = 1;
  RunToCompletion([&] { Sent = LegacyUartWrite(reinterpret_cast<const UINT8 *>("abc"), 3); });
  EXPECT_EQ(Sent, 0u);
  EXPECT_EQ(Uart.Capture.StatusReads, 65535u);
  EXPECT_TRUE(Uart.Capture.Transmitted.empty());

  // The 65,535th read is still in time; a later burst that never gets ready ends the text,
  // and what was sent stays sent.
  Board().Cpu.Ports.clear();
  Uart.Capture = {};
  // Without a restart the status stays ready once reached, so the first 16 bytes wait for 65,535
  // reads and the remaining 4 go out without another long wait.
  Uart.Schedule = {.ReadyAtRead = 65535, .RestartAfterWrite = false};
  std::string Text(20, 'y');
  RunToCompletion([&] { Sent = LegacyUartWrite(reinterpret_cast<const UINT8 *>(Text.data()), Text.size()); });
  EXPECT_EQ(Sent, 20u);
  EXPECT_EQ(Uart.Capture.Transmitted.size(), 20u);

  // Ready for the first burst only: once 16 bytes are out the status stays busy.
  Board().Cpu.Ports.clear();
  Uart.Capture = {};
  Uart.Schedule = {.ReadyAtRead = 1};
  // Serves as a hook that runs during the accesses and not as a stop condition: it returns false
  // throughout and makes the UART busy once the sixteenth byte is out.
  Board().Cpu.StopWhen = [&] {
    if (Uart.Capture.TransmitterWrites == 16) Uart.Schedule.ReadyAtRead = 0;
    return false;
  };
  RunToCompletion([&] { Sent = LegacyUartWrite(reinterpret_cast<const UINT8 *>(Text.data()), Text.size()); });
  // The result is 0 although 16 bytes went out, so a caller cannot learn from it how much of the
  // text was sent.
  EXPECT_EQ(Sent, 0u);
  EXPECT_EQ(Uart.Capture.Transmitted.size(), 16u);
  // One read for the first burst, then the full limit for the second.
  EXPECT_EQ(Uart.Capture.StatusReads, 1u + 65535u);
}

TEST_F(DebugOutputTest, Com1ZeroLengthWaitsForTheDrain) {
  vp::Uart16550 Uart(0x3F8);
  // Bit 6 alone is not enough: the drain waits for bits 5 and 6 together.
  Uart.Schedule = {.ReadyAtRead = 0, .BusyStatus = 0x40};
  vp::Board().Attach(Uart);
  UINTN Sent = 1;
  RunToCompletion([&] { Sent = LegacyUartWrite(reinterpret_cast<const UINT8 *>(""), 0); });
  EXPECT_EQ(Sent, 0u);
  // The drain has the same limit as a burst. A timed-out drain and a completed one both return 0,
  // so with length 0 the result does not tell them apart.
  EXPECT_EQ(Uart.Capture.StatusReads, 65535u);

  Uart.Capture = {};
  Uart.Schedule = {.ReadyAtRead = 3, .RestartAfterWrite = true, .ReadyStatus = 0x60, .BusyStatus = 0x40};
  vp::Board().Attach(Uart);
  RunToCompletion([&] { Sent = LegacyUartWrite(reinterpret_cast<const UINT8 *>(""), 0); });
  EXPECT_EQ(Sent, 0u);
  EXPECT_EQ(Uart.Capture.StatusReads, 3u);
  EXPECT_EQ(Uart.Capture.TransmitterWrites, 0u);
}

// A null text returns before the first status read, whatever the length. A length of 0 with a
// valid pointer differs: it waits for the drain.
TEST_F(DebugOutputTest, Com1NullTextTouchesNothing) {
  UINTN Sent = 1;
  RunToCompletion([&] {
    Sent = LegacyUartWrite(nullptr, 5);
    LegacyUartPrint(nullptr, 0);
  });
  EXPECT_EQ(Sent, 0u);
  EXPECT_TRUE(Board().Cpu.Ports.empty());
}

}  // namespace
