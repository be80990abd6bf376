// A HOB whose length is not a multiple of 8 leaves the HOBs after it unaligned: the heap buffer
// list still reads them (the sanitizer build turns a misaligned structure read into a failure).
#include "Entry/Entry.h"
#include "Fixture.h"
#include "HeapBufferList/HeapBufferList.h"
#include "VirtualPlatform/HeapBufferHobs.h"

TEST_F(DriverTest, HeapBufferAfterAnOddLengthHobIsMovedAllTheSame) {
  const uint8_t Payload[5] = {1, 2, 3, 4, 5};
  Board().Hobs.Handoff().Raw(0x0003, 13, Payload, sizeof Payload);
  vp::HeapBuffer Buffer;
  Buffer.Handle = 0x77;
  Buffer.Data = {0xA1, 0xA2, 0xA3};
  vp::AddHeapBufferHob(Board().Hobs, Buffer);
  Board().Hobs.End();
  Board().Hobs.Install();
  RunToCompletion([&] {
    mSystemTable = Board().SystemTable;
    mBootServices = Board().BootServices;
    InitHeapBufferList();
  });
  LIST_ENTRY *Head = mHeapBufferListHead;
  ASSERT_NE(Head->ForwardLink, Head);
  auto *Node = reinterpret_cast<HEAP_BUFFER_NODE *>(Head->ForwardLink);
  EXPECT_EQ(Node->Header.Handle, 0x77u);
  EXPECT_EQ(Node->Header.Size, 3u);
  EXPECT_EQ(Node->Data[2], 0xA3);
  EXPECT_EQ(Head->ForwardLink->ForwardLink, Head);
}
