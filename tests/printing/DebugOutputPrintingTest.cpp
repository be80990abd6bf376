// The debug output of the printing build (DebugPrintEnabled = 1, the other values as built):
// the print path through all four channels, the 511-character cut, the level filters, and
// the constructor, which now arms the debug port without looking at DR2.
#include <algorithm>

#include "DebugOutput/DebugPortChannel.h"
#include "DebugOutput/FormatText.h"
#include "DebugOutputFixture.h"
#include "VirtualPlatform/DebugAgent.h"
#include "VirtualPlatform/Uart16550.h"

namespace {

// The expected texts and ports below hold for these build values only, so another configuration
// stops at compile time instead of failing test by test.
static_assert(DebugPrintEnabled == 1 && DebugPortChannelEnabled == 1 && DebugSerialBaseAddress == 0x3F8);

class PrintingTest : public DebugOutputTest {
 protected:
  void SetUp() override {
    DebugOutputTest::SetUp();
    vp::Board().Attach(Uart);
    vp::Board().Attach(Agent);
  }
  // The bytes the post-code channel framed, per message.
  std::vector<std::string> PostCodeMessages() const {
    // A 32-bit write of the marker to port 0x80 starts a new message and each byte written there
    // extends it. Bytes before the first marker and other 32-bit values are passed over.
    std::vector<std::string> Out;
    for (const vp::PortAccess &A : vp::Board().Cpu.Ports) {
      if (!A.Write || A.Port != 0x80) continue;
      if (A.Width == 4 && A.Value == 0x5F535452)
        Out.emplace_back();
      else if (A.Width == 1 && !Out.empty())
        Out.back() += char(A.Value);
    }
    return Out;
  }
  // The index in the port log of the first read or write of Port, or the log's length if there is
  // none. An absent port therefore compares as later than any that was used.
  size_t FirstAccess(uint16_t Port) const {
    const auto &Ports = vp::Board().Cpu.Ports;
    auto It = std::find_if(Ports.begin(), Ports.end(), [&](const vp::PortAccess &A) { return A.Port == Port; });
    return size_t(It - Ports.begin());
  }
  vp::Uart16550 Uart{0x3F8};
  vp::DebugAgent Agent;
};

// The two line endings differ by channel: the formatted text already ends in \r\n, and the serial
// channel puts another \r before the line feed.
TEST_F(PrintingTest, MessageReachesTheFourChannelsInOrder) {
  RunToCompletion([] { DebugOutputPrint(DEBUG_LEVEL_DRIVER, "QelS3 %a %r\n", "close", EFI_NOT_FOUND); });
  const std::string Text = "QelS3 close Not Found\r\n";
  EXPECT_EQ(PostCodeMessages(), (std::vector<std::string>{Text}));
  ASSERT_EQ(Agent.Transfers.size(), 1u);
  EXPECT_EQ(Agent.Transfers[0].Bytes, Text);
  EXPECT_EQ(Agent.Transfers[0].Length, Text.size());
  // The serial channel at 0x3F8 and COM1 are the same UART here: the first expands the line
  // feed once more.
  EXPECT_EQ(Uart.Capture.Text(), "QelS3 close Not Found\r\r\n" + Text);
  EXPECT_LT(FirstAccess(0x80), FirstAccess(0x99CC));
  EXPECT_LT(FirstAccess(0x99CC), FirstAccess(0x3FD));
}

// The letters repeat every 26 characters, so a dropped or shifted character shows in the
// comparison, which a run of one letter would hide. With no line feed in the text, both copies on
// the UART are equal.
TEST_F(PrintingTest, LongMessageIsCutAfter511Characters) {
  std::string Long(600, 'x');
  for (size_t i = 0; i < Long.size(); i++) Long[i] = char('a' + i % 26);
  RunToCompletion([&] { DebugOutputPrint(DEBUG_LEVEL_DRIVER, Long.c_str()); });
  const std::string Cut = Long.substr(0, 511);
  EXPECT_EQ(PostCodeMessages(), (std::vector<std::string>{Cut}));
  ASSERT_EQ(Agent.Transfers.size(), 1u);
  EXPECT_EQ(Agent.Transfers[0].Length, 511u);
  EXPECT_EQ(Agent.Transfers[0].Bytes, Cut);
  EXPECT_EQ(Uart.Capture.Text(), Cut + Cut);
}

// No level set at all, and the lowest and highest bits: none may cause even a status read, so the
// whole port log must stay empty.
TEST_F(PrintingTest, LevelOutsideEveryFilterReachesNoChannel) {
  RunToCompletion([] {
    DebugOutputPrint(0, "zero");
    DebugOutputPrint(1ull << 0, "bit 0");
    DebugOutputPrint(1ull << 63, "bit 63");
  });
  EXPECT_TRUE(Board().Cpu.Ports.empty());
  EXPECT_TRUE(Agent.Transfers.empty());
}

// The published buffer carries a filter of bit 0, which takes the place of the default for the
// debug port alone. Each message therefore reaches either the agent or the other channels, never
// both.
TEST_F(PrintingTest, DebugPortChannelUsesTheBuffersFilter) {
  vp::DebugBufferLayout Layout;
  Layout.Buffered = 0;
  Layout.Filter = 1ull << 0;
  vp::PublishDebugBuffer(Layout);
  StartHeapBufferList();
  RunToCompletion([] {
    DebugOutputPrint(1ull << 0, "only the agent\n");
    DebugOutputPrint(DEBUG_LEVEL_DRIVER, "all but the agent\n");
  });
  ASSERT_EQ(Agent.Transfers.size(), 1u);
  EXPECT_EQ(Agent.Transfers[0].Bytes, "only the agent\r\n");
  EXPECT_EQ(PostCodeMessages(), (std::vector<std::string>{"all but the agent\r\n"}));
  EXPECT_EQ(Uart.Capture.Text(), "all but the agent\r\r\nall but the agent\r\n");
}

// With line feeds expanded the messages are 5 and 7 bytes. The first leaves room for 3 in a buffer
// of 8, so "def" fills it and the 8 bytes go to the agent in one transfer; the remaining 4,
// "gh\r\n", wait in the buffer. The markers are the first two characters of each message, low byte
// first: 0x6261 is "ab".
TEST_F(PrintingTest, BufferedMessagesCollectInTheDebugBuffer) {
  vp::DebugBufferLayout Layout;
  Layout.Capacity = 8;
  auto *Header = reinterpret_cast<DEBUG_PORT_BUFFER_HEADER *>(vp::PublishDebugBuffer(Layout));
  StartHeapBufferList();
  RunToCompletion([] {
    DebugOutputPrint(DEBUG_LEVEL_DRIVER, "abc\n");
    DebugOutputPrint(DEBUG_LEVEL_DRIVER, "defgh\n");
  });
  ASSERT_EQ(Agent.Transfers.size(), 1u);
  EXPECT_EQ(Agent.Transfers[0].Bytes, "abc\r\ndef");
  EXPECT_EQ(Header->Count, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(Header->Data), 4), "gh\r\n");
  EXPECT_EQ(Agent.MarkerWrites, (std::vector<uint16_t>{0x6261, 0x6564}));
}

// The UART's status never reports ready, so both channels that use it poll to their limits, 2000
// and 65535 reads, and send nothing. The post code and the agent still get the message.
TEST_F(PrintingTest, AUartThatNeverGetsReadyDoesNotStopTheOthers) {
  Uart.Schedule.ReadyAtRead = 0;
  RunToCompletion([] { DebugOutputPrint(DEBUG_LEVEL_DRIVER, "x"); });
  EXPECT_EQ(PostCodeMessages(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(Agent.Transfers.size(), 1u);
  EXPECT_TRUE(Uart.Capture.Transmitted.empty());
  EXPECT_EQ(Uart.Capture.StatusReads, 2000u + 65535u);
}

// ---- the print path on stand-in channels -------------------------------------------------

TEST_F(PrintingTest, EveryChannelIsAskedTwicePerMessage) {
  // Channel 1 is unsupported and channel 2 has a filter that does not match, so of the three only
  // channel 0 prints. A first round asks all three for support, and the second asks again before
  // it reads a filter or prints.
  fake::Log().Supported[1] = false;
  fake::Log().OwnFilter[2] = 1;  // replaces the default filter, which would admit bit 50
  RunToCompletion([] { fake::PrintTo(DEBUG_LEVEL_DRIVER, "m%d", 1); });
  EXPECT_EQ(fake::Log().Calls,
            (std::vector<std::string>{"0:IsSupported", "1:IsSupported", "2:IsSupported", "0:IsSupported", "0:GetFilter",
                                      "0:Print:m1", "1:IsSupported", "2:IsSupported", "2:GetFilter"}));
  fake::Log().Calls.clear();
  RunToCompletion([] { fake::PrintTo(DEBUG_LEVEL_DRIVER, "m%d", 2); });
  EXPECT_EQ(std::count(fake::Log().Calls.begin(), fake::Log().Calls.end(), "1:IsSupported"), 2);
}

// The first round finds no channel, so the second never starts: each channel is asked once, and
// neither GetFilter nor Print is called.
TEST_F(PrintingTest, NoSupportedChannelMeansNoFilterAndNoPrint) {
  fake::Log().Supported[0] = fake::Log().Supported[1] = fake::Log().Supported[2] = false;
  RunToCompletion([] { fake::PrintTo(DEBUG_LEVEL_DRIVER, "m"); });
  EXPECT_EQ(fake::Log().Calls, (std::vector<std::string>{"0:IsSupported", "1:IsSupported", "2:IsSupported"}));
}

// A null format yields an empty text, not a skipped message: Print is still called, which the log
// shows as an entry with nothing after the colon.
TEST_F(PrintingTest, RefusedFormatStillReachesTheChannelsWithLengthZero) {
  RunToCompletion([] { fake::PrintTo(DEBUG_LEVEL_DRIVER, nullptr); });
  for (int i = 0; i < 3; i++) EXPECT_EQ(fake::Log().PrintedLength[i], 0u);
  EXPECT_EQ(std::count(fake::Log().Calls.begin(), fake::Log().Calls.end(), "0:Print:"), 1);
}

// DR2 gets the agent's port, and DR7 enables breakpoint 2 (bit 5) as an I/O breakpoint (bits 24
// and 25 hold binary 10). The processor honours that type only while bit 3 of CR4 is set. Arming
// itself touches no port.
TEST_F(PrintingTest, ConstructorArmsTheDebugPortWithoutDr2) {
  Board().Cpu.Dr2 = 0;
  RunToCompletion([] { DebugOutputConstructor(); });
  EXPECT_EQ(Board().Cpu.Dr2, 0x99CCu);
  EXPECT_EQ(Board().Cpu.Dr7, 0x02000420u);
  EXPECT_EQ(Board().Cpu.Cr4 & 8, 8u);
  EXPECT_EQ(Board().Cpu.Msrs[0xC001100A] & 1, 1u);
  EXPECT_TRUE(Board().Cpu.Ports.empty());
  EXPECT_TRUE(mPostCodePortChannel.IsSupported());
  EXPECT_TRUE(mSerialPortChannel.IsSupported());
}

}  // namespace
