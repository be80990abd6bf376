// The debug-port channel: support, the debug buffer lookup and filter, direct transfers to the
// agent and collection in the debug buffer.
#include "DebugOutput/DebugPortChannel.h"
#include "DebugOutputFixture.h"
#include "HeapBufferList/HeapBufferList.h"
#include "VirtualPlatform/DebugAgent.h"

namespace {

class DebugPortTest : public DebugOutputTest {
 protected:
  void SetUp() override {
    DebugOutputTest::SetUp();
    Board().Cpu.Dr2 = 0x99CC;  // watched: supported as built
    vp::Board().Attach(Agent);
  }
  // Places the debug buffer and runs the start-up steps that adopt the list holding it.
  DEBUG_PORT_BUFFER_HEADER *PlaceBuffer(const vp::DebugBufferLayout &Layout) {
    // Publishing comes before the start-up, which has to find the list in place. The returned
    // pointer lets a test look at Count and Data after the driver has run.
    auto *Header = reinterpret_cast<DEBUG_PORT_BUFFER_HEADER *>(vp::PublishDebugBuffer(Layout));
    StartHeapBufferList();
    return Header;
  }
  // Text may have at most 63 characters, as Area also takes the NUL; the channel gets the length
  // without it.
  void Print(const char *Text) {
    RunToCompletion([&] {
      // The text lies on the driver's stack, below 4 GiB, as the dispatcher's text area does.
      CHAR8 Area[64];
      std::strcpy(Area, Text);
      DebugPortPrint(Area, std::strlen(Area));
      // Kept as a number for comparison with the transfer, since Area is gone once the routine
      // returns.
      TextAddress = reinterpret_cast<uint64_t>(Area);
    });
  }
  // Value starts as the default, so a test gets that back unless a usable buffer supplies another
  // filter. The channel answers TRUE in both cases.
  UINT64 Filter() {
    UINT64 Value = DebugDefaultFilter;
    BOOLEAN Result = FALSE;
    RunToCompletion([&] { Result = DebugPortGetFilter(&Value); });
    EXPECT_TRUE(Result);
    return Value;
  }
  vp::DebugAgent Agent;
  uint64_t TextAddress = 0;
};

// DebugPortPrint makes its own support check: called directly with DR2 one off, it touches no
// port.
TEST_F(DebugPortTest, SupportFollowsDr2AsBuilt) {
  EXPECT_TRUE(DebugPortIsSupported());
  Board().Cpu.Dr2 = 0x99CD;
  EXPECT_FALSE(DebugPortIsSupported());
  Print("hello");
  EXPECT_TRUE(Agent.Transfers.empty());
  EXPECT_TRUE(Board().Cpu.Ports.empty());
}

// A zero DR3 turns the buffer lookup off even though a buffer has been published, so Count stays 0
// and the text itself is handed over.
TEST_F(DebugPortTest, WithoutDr3TransfersDirectly) {
  vp::DebugBufferLayout Layout;
  DEBUG_PORT_BUFFER_HEADER *Header = PlaceBuffer(Layout);
  Board().Cpu.Dr3 = 0;  // the buffer is not looked for
  Print("hello");
  ASSERT_EQ(Agent.Transfers.size(), 1u);
  const vp::DebugTransfer &T = Agent.Transfers[0];
  EXPECT_EQ(T.Address, TextAddress);
  EXPECT_EQ(T.Length, 5u);
  EXPECT_EQ(T.Bytes, "hello");
  EXPECT_EQ(T.Tag, 0xC0BF99CCu);
  // The low half of this value is the port number 0x99CC, so EDX selects the port through DX and
  // carries the tag in its upper half.
  EXPECT_EQ(Board().Cpu.TransferRegisters.Edx, 0xC0BF99CCu);
  // The port takes 32 bits of the address, which is why the text has to lie below 4 GiB.
  EXPECT_EQ(Board().Cpu.PortWrites(0x99CC), (std::vector<uint32_t>{uint32_t(TextAddress)}));
  EXPECT_EQ(Header->Count, 0u);
  EXPECT_EQ(Filter(), DebugDefaultFilter);
}

// Traced: "xyz" leaves one free place, which 'a' takes. 'b' finds Count at 4, so "xyza" is
// transferred and Count restarts at 0; 'b' and 'c' then bring it to 2. The marker packs the first
// two characters of the text, 'a' (0x61) in the low byte and 'b' (0x62) in the high byte.
TEST_F(DebugPortTest, BufferedWriteTransfersWhenAByteFindsTheBufferFull) {
  vp::DebugBufferLayout Layout;
  Layout.Capacity = 4;
  Layout.Count = 3;
  DEBUG_PORT_BUFFER_HEADER *Header = PlaceBuffer(Layout);
  std::memcpy(Header->Data, "xyz", 3);
  Print("abc");
  EXPECT_EQ(Agent.MarkerWrites, (std::vector<uint16_t>{0x6261}));
  EXPECT_EQ(Writes(0xFFED), (std::vector<std::string>{"2:6261"}));
  ASSERT_EQ(Agent.Transfers.size(), 1u);
  EXPECT_EQ(Agent.Transfers[0].Address, reinterpret_cast<uint64_t>(Header->Data));
  EXPECT_EQ(Agent.Transfers[0].Length, 4u);
  EXPECT_EQ(Agent.Transfers[0].Bytes, "xyza");
  EXPECT_EQ(Header->Count, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(Header->Data), 2), "bc");
  // The marker comes before the transfer.
  EXPECT_EQ(Board().Cpu.Ports.front().Port, 0xFFED);
}

// A full buffer waits for the next byte before it is sent: 'd' sends "abc", 'g' sends "def", and
// 'g' stays behind. The later "h" fits in the second place, so no third transfer follows.
TEST_F(DebugPortTest, BufferedWriteOfAFullBufferAndOfLongText) {
  vp::DebugBufferLayout Layout;
  Layout.Capacity = 3;
  DEBUG_PORT_BUFFER_HEADER *Header = PlaceBuffer(Layout);
  Print("abcdefg");
  ASSERT_EQ(Agent.Transfers.size(), 2u);
  EXPECT_EQ(Agent.Transfers[0].Bytes, "abc");
  EXPECT_EQ(Agent.Transfers[1].Bytes, "def");
  EXPECT_EQ(Header->Count, 1u);
  EXPECT_EQ(Header->Data[0], 'g');
  Print("h");
  EXPECT_EQ(Agent.MarkerWrites.back(), 0x0068);  // a one-byte text: the second byte counts as zero
  EXPECT_EQ(Header->Count, 2u);
  EXPECT_EQ(Agent.Transfers.size(), 2u);
}

// With Enabled at 0 the text is dropped without a marker and without falling back to a direct
// transfer, yet the buffer's filter still replaces the default.
TEST_F(DebugPortTest, SilentBufferKeepsItsFilter) {
  vp::DebugBufferLayout Layout;
  Layout.Enabled = 0;
  Layout.Filter = 0x1;
  DEBUG_PORT_BUFFER_HEADER *Header = PlaceBuffer(Layout);
  EXPECT_EQ(Filter(), 0x1u);
  Print("quiet");
  EXPECT_TRUE(Agent.Transfers.empty());
  EXPECT_TRUE(Agent.MarkerWrites.empty());
  EXPECT_EQ(Header->Count, 0u);
}

// A Buffered value of 2 does not switch collecting on, so the field is not a simple nonzero flag.
// The filter is taken from the buffer all the same.
TEST_F(DebugPortTest, UnbufferedBufferTransfersDirectlyWithItsFilter) {
  vp::DebugBufferLayout Layout;
  Layout.Buffered = 2;
  Layout.Filter = 0x8000;
  DEBUG_PORT_BUFFER_HEADER *Header = PlaceBuffer(Layout);
  EXPECT_EQ(Filter(), 0x8000u);
  Print("direct");
  ASSERT_EQ(Agent.Transfers.size(), 1u);
  EXPECT_EQ(Agent.Transfers[0].Bytes, "direct");
  EXPECT_EQ(Agent.Transfers[0].Address, TextAddress);
  EXPECT_TRUE(Agent.MarkerWrites.empty());
  EXPECT_EQ(Header->Count, 0u);
}

// Buffers that are not used: the channel transfers directly and keeps the default filter.
TEST_F(DebugPortTest, BuffersThatAreNotUsed) {
  // The sizes are each one byte short. The header needs 0x201 bytes, so 0x200 is too small; with a
  // Capacity of 64 the buffer needs 0x241, and 0x201 + 63 gives 0x240.
  struct {
    const char *Name;
    vp::DebugBufferLayout Layout;
    bool Publish;
  } Cases[] = {
      {"no heap buffer 0xA014", {}, false},
      {"wrong signature", {.Signature = 0xDB1099CD}, true},
      {"smaller than its header", {.Size = 0x200}, true},
      {"smaller than header and Capacity", {.Capacity = 64, .Size = 0x201 + 63}, true},
  };
  for (auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Board().Reset();
    Board().Cpu.Dr2 = 0x99CC;
    // A nonzero DR3 lets the lookup take place, so it is the buffer itself that gets turned down.
    Board().Cpu.Dr3 = 0x1000;
    Agent = vp::DebugAgent();
    vp::Board().Attach(Agent);
    // Differs from the default, so a buffer accepted by mistake would show in the filter as well.
    Case.Layout.Filter = 0x1;
    DEBUG_PORT_BUFFER_HEADER *Header = nullptr;
    if (Case.Publish)
      Header = PlaceBuffer(Case.Layout);
    else
      StartHeapBufferList();
    EXPECT_EQ(Filter(), DebugDefaultFilter);
    Print("text");
    ASSERT_EQ(Agent.Transfers.size(), 1u);
    EXPECT_EQ(Agent.Transfers[0].Bytes, "text");
    EXPECT_EQ(Agent.Transfers[0].Address, TextAddress);
    if (Header) EXPECT_EQ(Header->Count, 0u);
  }
}

// Emptying a buffer of Capacity 0 makes no room, so the bytes are dropped with neither an empty
// nor a direct transfer. The marker is written before this is found out.
TEST_F(DebugPortTest, BufferWithoutRoomCollectsNothing) {
  vp::DebugBufferLayout Layout;
  Layout.Capacity = 0;
  DEBUG_PORT_BUFFER_HEADER *Header = PlaceBuffer(Layout);
  Print("ab");
  EXPECT_EQ(Agent.MarkerWrites, (std::vector<uint16_t>{0x6261}));
  EXPECT_TRUE(Agent.Transfers.empty());
  EXPECT_EQ(Header->Count, 0u);
}

// Both null checks come before the marker, hence no port access at all.
TEST_F(DebugPortTest, BufferedWriteIgnoresNulls) {
  vp::DebugBufferLayout Layout;
  DEBUG_PORT_BUFFER_HEADER *Header = PlaceBuffer(Layout);
  RunToCompletion([&] {
    DebugPortBufferedWrite(nullptr, 3, Header);
    DebugPortBufferedWrite("abc", 3, nullptr);
  });
  EXPECT_TRUE(Board().Cpu.Ports.empty());
  EXPECT_EQ(Header->Count, 0u);
}

// The buffer as the earlier boot phase hands it over: moved into pool at start-up.
TEST_F(DebugPortTest, BufferHandedOverInAHob) {
  vp::DebugBufferLayout Layout;
  Layout.Capacity = 2;
  // A HOB list starts with the handoff entry and closes with the end entry, so the debug buffer
  // goes between them. As the start-up moves the buffer, the test holds no header pointer and
  // judges by what the agent received: 'c' finds "ab" filling both places.
  Board().Hobs.Handoff();
  vp::AddDebugBufferHob(Layout);
  Board().Hobs.End();
  Board().Hobs.Install();
  StartHeapBufferList();
  Print("abc");
  ASSERT_EQ(Agent.Transfers.size(), 1u);
  EXPECT_EQ(Agent.Transfers[0].Bytes, "ab");
  EXPECT_EQ(Agent.Transfers[0].Length, 2u);
  EXPECT_TRUE(Agent.Transfers[0].Readable);
}

}  // namespace
