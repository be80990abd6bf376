// The image entry: start-up order, the driver entry and the tear-down.
#include "Entry/Entry.h"
#include "Fixture.h"

class StartupTest : public DriverTest {};

TEST_F(StartupTest, EntryStoresServiceTablesAndSucceeds) {
  EFI_STATUS Status = EFI_LOAD_ERROR;
  RunToCompletion([&] { Status = ImageEntry(Board().ImageHandle, Board().SystemTable); });
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(mSystemTable, Board().SystemTable);
  EXPECT_EQ(mBootServices, Board().BootServices);
  EXPECT_EQ(mRuntimeServices, Board().RuntimeServices);
  EXPECT_EQ(mImageHandle, Board().ImageHandle);
}

TEST_F(StartupTest, GlobalsStartFromLoadState) { EXPECT_EQ(mSystemTable, nullptr); }
