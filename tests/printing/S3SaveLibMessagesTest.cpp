// The S3 save-table library's messages in the build that prints: each path's texts, exactly and
// in order, as they reach the UART at 0x3F8.
#include <cstring>

#include "S3SaveLibFixture.h"

namespace {

// In this build both the serial channel and COM1 send each message to the UART at 0x3F8, the
// first with its line feeds expanded. With carriage returns dropped every message stands twice.
std::string UartText() {
  // Rebuilt from the processor's port log, of which only single-byte writes to the UART's data
  // port count. Dropping '\r' makes the copies from the two channels equal.
  std::string Text;
  for (const vp::PortAccess &A : vp::Board().Cpu.Ports)
    if (A.Write && A.Port == 0x3F8 && A.Width == 1 && A.Value != '\r') Text.push_back(static_cast<char>(A.Value));
  return Text;
}

// Each message is doubled in place, because both channels take one message before the next is
// printed: "a\n" and "b\n" give "a\na\nb\nb\n", not "a\nb\na\nb\n".
std::string Twice(const std::vector<std::string> &Messages) {
  std::string Text;
  for (const std::string &M : Messages) Text += M + M;
  return Text;
}

const char kAllocation[] = "QelS3LibPrivateData allocation\n";
const char kCallBack[] = "QelS3SaveCloseTableCallBack\n";

// One path through the library. Arrange and Break may be empty, and whether Break is set also
// decides how far the test runs.
struct MessageCase {
  const char *Name;
  std::function<void()> Arrange;       // before the constructor
  std::function<void(Ready &)> Break;  // before ready-to-boot; empty: no ready-to-boot
  std::vector<std::string> Messages;
};
// GoogleTest finds this overload by the argument's type and shows the case's name in its output;
// without it the parameter would be printed as raw bytes.
void PrintTo(const MessageCase &C, std::ostream *Out) { *Out << C.Name; }

class S3SaveLibMessagesTest : public S3SaveLibTest, public ::testing::WithParamInterface<MessageCase> {};

// With Break set, the case prepares a table that can be closed, spoils it and signals
// ready-to-boot; otherwise only the constructor runs. The comparison is of the whole text, so an
// extra message fails as well as a missing one.
TEST_P(S3SaveLibMessagesTest, PrintsExactly) {
  const MessageCase &C = GetParam();
  if (C.Arrange) C.Arrange();
  if (C.Break) {
    Ready R = PrepareClose();
    C.Break(R);
    SignalReadyToBoot();
  } else {
    Construct();
  }
  EXPECT_EQ(UartText(), Twice(C.Messages));
}

// For the case that needs ready-to-boot with nothing spoilt: a null Break would end that test
// after the constructor.
void Nothing(Ready &) {}

// The two CreateEventEx cases differ in the status alone: an error brings the failure message,
// while a warning, which is not an error code, leaves just the allocation message.
INSTANTIATE_TEST_SUITE_P(
    Cases, S3SaveLibMessagesTest,
    ::testing::Values(
        MessageCase{"Adopted", [] { vp::InstallForeignS3PrivateData(); }, nullptr, {}},
        MessageCase{"Created", nullptr, nullptr, {kAllocation}},
        MessageCase{"NoPool",
                    [] {
                      vp::FaultRule F = Fault(vp::Service::AllocatePool, EFI_OUT_OF_RESOURCES);
                      // Limits the fault to allocations of this pool type, the first argument of
                      // AllocatePool, so that allocations of other types still succeed.
                      F.Arg0 = EfiRuntimeServicesData;
                      vp::Board().AddFault(F);
                    },
                    nullptr,
                    {kAllocation, "QelS3LibPrivateData allocate fail\n"}},
        MessageCase{"LockEventNotCreated",
                    [] { vp::Board().AddFault(Fault(vp::Service::CreateEvent, EFI_OUT_OF_RESOURCES)); },
                    nullptr,
                    {kAllocation, "QelS3SaveLib create BootScriptLock Event fail\n"}},
        MessageCase{"CloseEventError",
                    [] { vp::Board().AddFault(Fault(vp::Service::CreateEventEx, EFI_OUT_OF_RESOURCES)); },
                    nullptr,
                    {kAllocation, "QelS3SaveLib create CloseTable Event fail\n"}},
        MessageCase{"CloseEventWarning",
                    [] { vp::Board().AddFault(Fault(vp::Service::CreateEventEx, EFI_WARN_STALE_DATA, true)); },
                    nullptr,
                    {kAllocation}},
        MessageCase{"GoodTable", nullptr, Nothing, {kAllocation, kCallBack}},
        MessageCase{"NoTable",
                    nullptr,
                    [](Ready &R) { vp::AttachS3SaveTable(R.Block, nullptr); },
                    {kAllocation, kCallBack, "mQelS3LibPrivateData is NULL\n"}},
        MessageCase{"WrongSignature",
                    nullptr,
                    [](Ready &R) { std::memset(R.Table, 0, 4); },
                    {kAllocation, kCallBack, "QelS3Lib table Signature check fail\n"}},
        MessageCase{"WrongBoundaryMarker",
                    nullptr,
                    [](Ready &R) { std::memset(static_cast<uint8_t *>(R.Table) + 0x40, 0, 4); },
                    {kAllocation, kCallBack, "QelS3Lib table boundary check fail\n"}},
        MessageCase{"Token716Zero", nullptr, [](Ready &) { vp::SetS3CommBufferPcd(0); }, {kAllocation, kCallBack}},
        MessageCase{"NoSmmCommunication",
                    nullptr,
                    [](Ready &) { vp::Board().UninstallProtocol(gEfiSmmCommunicationProtocolGuid); },
                    {kAllocation, kCallBack, "QelS3SaveLib locate SmmCommunicationProtocol fail \n"}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(S3SaveLibTest, DestructorFailuresPrintNothing) {
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  Board().AddFault(Fault(vp::Service::CloseEvent, EFI_INVALID_PARAMETER));
  // The fault must not run out after one use: both CloseEvent calls of the destructor have to fail
  // for the two stop codes expected below.
  Board().Faults.back().Times = -1;
  Destruct();
  // The second code shows that the destructor goes on to the other event after the first stop. The
  // failures appear as stop codes alone, so the text still holds just the constructor's message.
  EXPECT_EQ(StopCodes(), (std::vector<uint32_t>{QEL_S3_STOP_CLOSE_LOCK_EVENT, QEL_S3_STOP_CLOSE_CLOSE_EVENT}));
  EXPECT_EQ(UartText(), Twice({kAllocation}));
}

}  // namespace
