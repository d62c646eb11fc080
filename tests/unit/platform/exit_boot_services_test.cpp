// ExitBootServices as firmware runs it: the map key first, the notifications once, what
// they may not call, what a loader may call between a failed call and the next, and what
// is left of boot services afterwards.
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/platform/platform_test.h"

namespace {

constexpr EFI_GUID TEST_VENDOR = {
    0x6B0C1D9E, 0x11A2, 0x4F0B, {0x90, 0x01, 0x3C, 0x7A, 0x55, 0x10, 0x00, 0x01}};

// Listeners are plain lambdas here. Listen keeps the body in Bodies and gives the event its
// address as context, and Notify calls it through that address when the event is signalled. The
// tests then judge a call by its status, by what the bodies recorded and by the faults the
// platform noted.
class ExitBootServicesTest : public PlatformTest {
 protected:
  // An exit-boot-services listener that runs Body when it is told.
  EFI_EVENT Listen(std::function<void()> Body, UINT32 Type = EVT_NOTIFY_SIGNAL,
                   EFI_TPL Tpl = TPL_CALLBACK) {
    // The body has to be in Bodies before the event is made, because the event's context is the
    // address of the stored element, not of the parameter, which is gone when Listen returns.
    Bodies.push_back(std::move(Body));
    EFI_EVENT Event = nullptr;
    // The old event type goes through CreateEvent and needs no group, while an ordinary signal
    // event joins the exit-boot-services group by GUID, which only CreateEventEx can do.
    EFI_STATUS Status = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES
                            ? Bs->CreateEvent(Type, Tpl, Notify, &Bodies.back(), &Event)
                            : Bs->CreateEventEx(Type, Tpl, Notify, &Bodies.back(),
                                                &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &Event);
    EXPECT_STATUS(EFI_SUCCESS, Status);
    return Event;
  }
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) {
    (*static_cast<std::function<void()> *>(Context))();
  }
  // The key is read before the call begins, so a listener that allocates or frees during the call
  // leaves it out of date and the call fails.
  EFI_STATUS ExitWithCurrentKey() {
    return Bs->ExitBootServices(Fw.FirmwareImage(), Fw.Memory().MapKey());
  }
  // Each fault ends with a newline, so an exact comparison proves both the wording and that there
  // was no other fault, and an empty string means none at all.
  std::string FaultText() const {
    std::string Text;
    for (const std::string &Fault : Fw.Faults()) {
      Text += Fault + "\n";
    }
    return Text;
  }

  // A deque, since push_back leaves references to its elements valid; a vector could move them
  // when it grows, and the events made earlier would hold dangling contexts.
  std::deque<std::function<void()>> Bodies;
};

TEST_F(ExitBootServicesTest, AStaleKeyIsRefusedBeforeAnyListenerHearsOfIt) {
  std::vector<std::string> Heard;
  Listen([&] { Heard.push_back("group"); });
  // Registered second but at TPL_NOTIFY, above the first one's TPL_CALLBACK, so it must be heard
  // first: the order expected below comes from the priority level, not from the order of creation.
  Listen([&] { Heard.push_back("type"); }, EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY);
  EXPECT_STATUS(EFI_INVALID_PARAMETER,
                Bs->ExitBootServices(Fw.FirmwareImage(), Fw.Memory().MapKey() + 1));
  EXPECT_TRUE(Heard.empty());
  EXPECT_FALSE(Fw.BootServicesExited());

  EXPECT_STATUS(EFI_SUCCESS, ExitWithCurrentKey());
  EXPECT_EQ(Heard, (std::vector<std::string>{"type", "group"}));
  EXPECT_TRUE(Fw.BootServicesExited());
  void *Buffer = nullptr;
  EXPECT_STATUS(EFI_UNSUPPORTED, Bs->AllocatePool(EfiBootServicesData, 8, &Buffer));
  EXPECT_EQ(FaultText(), "AllocatePool called after ExitBootServices\n");
  Fw.ClearFaults();
}

TEST_F(ExitBootServicesTest, ANotificationThatChangesTheMapFailsTheCallAndRunsOnlyOnce) {
  int Told = 0;
  Listen([&] {
    ++Told;
    void *Buffer = nullptr;
    ASSERT_STATUS(EFI_SUCCESS, Bs->AllocatePool(EfiBootServicesData, 16, &Buffer));
    // Giving the buffer back does not bring the old key back: two changes that cancel out still
    // count as a changed map.
    EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Buffer));
  });
  EXPECT_STATUS(EFI_INVALID_PARAMETER, ExitWithCurrentKey());
  EXPECT_EQ(Told, 1);
  EXPECT_FALSE(Fw.BootServicesExited());
  EXPECT_NE(FaultText().find("AllocatePool called by platform/test in an exit-boot-services "
                             "notification: it changes the memory map"),
            std::string::npos)
      << FaultText();
  EXPECT_NE(FaultText().find("FreePool called by platform/test in an exit-boot-services"),
            std::string::npos)
      << FaultText();
  Fw.ClearFaults();

  // The loader fetches the map again (memory services are still its to use) and calls once
  // more: the listeners are not told twice.
  void *Map = nullptr;
  EXPECT_STATUS(EFI_SUCCESS, Bs->AllocatePool(EfiLoaderData, 64, &Map));
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Map));
  // The two calls above changed the map once more, yet this exit succeeds because no listener runs
  // during it; were the listener told again, its allocation would spoil the key again and Told
  // would reach 2.
  EXPECT_STATUS(EFI_SUCCESS, Fw.ExitBootServices());
  EXPECT_EQ(Told, 1);
  EXPECT_EQ(FaultText(), "");
}

TEST_F(ExitBootServicesTest, ANotificationMayNotUseMemoryProtocolHandlerOrTimerServices) {
  EFI_EVENT Timer = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer));
  int Interface = 0;
  EFI_HANDLE Handle = NewHandle(TEST_PROTOCOL_A, &Interface);
  // One listener is made for each row and only the fault is looked for, so the calls need not
  // succeed: TEST_PROTOCOL_B, for one, was never installed on Handle.
  struct CASE {
    const char *Service;
    std::function<void()> Call;
  } const Cases[] = {
      {"AllocatePages",
       [&] {
         EFI_PHYSICAL_ADDRESS Page = 0;
         if (Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Page) == EFI_SUCCESS) {
           Bs->FreePages(Page, 1);
         }
       }},
      {"LocateProtocol",
       [&] {
         void *Found = nullptr;
         Bs->LocateProtocol(&TEST_PROTOCOL_A, nullptr, &Found);
       }},
      {"OpenProtocol",
       [&] {
         void *Found = nullptr;
         Bs->OpenProtocol(Handle, &TEST_PROTOCOL_A, &Found, Fw.FirmwareImage(), nullptr,
                          EFI_OPEN_PROTOCOL_GET_PROTOCOL);
       }},
      {"UninstallProtocolInterface",
       [&] { Bs->UninstallProtocolInterface(Handle, &TEST_PROTOCOL_B, &Interface); }},
      {"DisconnectController", [&] { Bs->DisconnectController(Handle, nullptr, nullptr); }},
      {"SetTimer", [&] { Bs->SetTimer(Timer, TimerRelative, 10); }},
      {"CloseEvent", [&] { Bs->CloseEvent(Timer); }},
  };
  for (const CASE &Case : Cases) {
    Listen(Case.Call);
  }
  (void)ExitWithCurrentKey();
  // The status of the exit was ignored, as it depends on whether the page calls changed the map.
  // The text is searched rather than compared, since FreePages may add a fault of its own.
  std::string Text = FaultText();
  for (const CASE &Case : Cases) {
    EXPECT_NE(Text.find(std::string(Case.Service) + " called by platform/test in an "
                                                    "exit-boot-services notification"),
              std::string::npos)
        << Case.Service << " in:\n"
        << Text;
  }
  Fw.ClearFaults();
}

TEST_F(ExitBootServicesTest, BetweenAFailedCallAndTheNextOnlyMemoryServicesMayFollow) {
  Listen([&] {
    void *Buffer = nullptr;
    if (Bs->AllocatePool(EfiBootServicesData, 16, &Buffer) == EFI_SUCCESS) {
      Bs->FreePool(Buffer);
    }
  });
  EXPECT_STATUS(EFI_INVALID_PARAMETER, ExitWithCurrentKey());
  Fw.ClearFaults();
  void *Buffer = nullptr;
  EXPECT_STATUS(EFI_SUCCESS, Bs->AllocatePool(EfiLoaderData, 16, &Buffer));
  EXPECT_STATUS(EFI_SUCCESS, Bs->FreePool(Buffer));
  EXPECT_EQ(FaultText(), "");
  void *Found = nullptr;
  (void)Bs->LocateProtocol(&TEST_PROTOCOL_A, nullptr, &Found);
  UINT8 Byte = 1;
  EXPECT_STATUS(
      EFI_SUCCESS,
      Rt->SetVariable(u"StillThere", &TEST_VENDOR,
                      EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &Byte));
  EXPECT_EQ(FaultText(),
            "LocateProtocol called after a failed ExitBootServices: only memory services and "
            "another ExitBootServices may follow it\n");
  Fw.ClearFaults();
  EXPECT_STATUS(EFI_SUCCESS, Fw.ExitBootServices());
}

TEST_F(ExitBootServicesTest, TheTimersStopBeforeTheListenersRun) {
  EFI_EVENT Timer = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer));
  ASSERT_STATUS(EFI_SUCCESS, Bs->SetTimer(Timer, TimerRelative, 10000));  // 1 ms
  // Starts as EFI_SUCCESS so that a listener that never ran fails the test just as a timer that
  // fired would.
  EFI_STATUS Seen = EFI_SUCCESS;
  Listen([&] {
    // 2000 microseconds, twice the time after which the timer would be due (10000 units of 100
    // ns).
    Bs->Stall(2000);
    Seen = Bs->CheckEvent(Timer);
  });
  EXPECT_STATUS(EFI_SUCCESS, ExitWithCurrentKey());
  EXPECT_STATUS(EFI_NOT_READY, Seen) << "a timer fell due after the interrupt was off";
}

TEST_F(ExitBootServicesTest, TheImagesBootServicesMemoryIsPoisonedOnceTheSystemOwnsIt) {
  UINT8 Mode = 'k';  // the test image keeps a pool buffer and a page
  ASSERT_STATUS(EFI_SUCCESS, Rt->SetVariable(u"TestImageMode", &TEST_VENDOR,
                                             EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Mode));
  EFI_HANDLE Image = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Fw.LoadHostImage(TEST_IMAGE, &Image)) << Fw.LastLoadError();
  ASSERT_STATUS(EFI_SUCCESS, Fw.StartImage(Image));
  void *Platform = nullptr;
  ASSERT_STATUS(EFI_SUCCESS, Fw.Memory().AllocatePool(EfiBootServicesData, 8, &Platform));
  std::memset(Platform, 0x11, 8);
  volatile UINT8 *Pool = nullptr;
  volatile UINT8 *Page = nullptr;
  for (const platform::Allocation &A : Fw.Memory().LiveAllocations(Image)) {
    // Volatile keeps the compiler from dropping the bare read and write that the death checks
    // depend on. A nonzero page count marks a page allocation, anything else is pool.
    auto *Bytes = static_cast<volatile UINT8 *>(const_cast<void *>(A.Address));
    (A.Pages ? Page : Pool) = Bytes;
  }
  ASSERT_NE(Pool, nullptr);
  ASSERT_NE(Page, nullptr);
  ASSERT_STATUS(EFI_SUCCESS, Fw.ExitBootServices());

  // The write happens in a child process, so the crash does not end the test; the empty pattern
  // accepts whatever the child prints.
  EXPECT_DEATH(Page[0] = 1, "") << "the page is still mapped";
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature) && __has_feature(address_sanitizer)
  EXPECT_DEATH((void)Pool[0], "use-after-poison");
#else
  // Without the address sanitizer the pool memory can still be read, so the poison shows only as
  // the fill byte.
  EXPECT_EQ(Pool[0], 0xEB);
#endif
  EXPECT_EQ(static_cast<UINT8 *>(Platform)[0], 0x11)
      << "the platform's own pool is not the images'";
  EXPECT_STATUS(EFI_SUCCESS, Fw.Memory().FreePool(Platform));
}

}  // namespace
