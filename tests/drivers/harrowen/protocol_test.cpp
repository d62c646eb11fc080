// The IPv4 configuration protocol as the IPv4 stack meets it: Start, Stop and GetData in
// each state, the sizes GetData asks for, the stored records it hands out, the DHCP
// exchange and the options it sends, and the link watch.
#include <cstring>

#include "tests/drivers/harrowen/harrowen_fixture.h"

namespace harrowen_test {
namespace {

// Each test begins with the driver loaded, one port and a DHCP service on it, but with nothing
// connected. The tests call Connect themselves, so a record can be stored or the service bound
// before the driver meets the port.
class ProtocolTest : public HarrowenTest {
 protected:
  void SetUp() override {
    ASSERT_STATUS(EFI_SUCCESS, LoadDriver());
    Port = &AddNic();
    Dhcp = &AddDhcp(*Port);
  }

  // Events a test checks itself (no notification).
  EFI_EVENT NewEvent() {
    EFI_EVENT Event = nullptr;
    // An event of type 0 has no notify function, which leaves its signal for CheckEvent to find.
    // It also goes on the list that TearDown closes.
    EXPECT_STATUS(EFI_SUCCESS, Bs()->CreateEvent(0, 0, nullptr, nullptr, &Event));
    Events.push_back(Event);
    return Event;
  }
  // CheckEvent clears the signal it reports, so a second call is true only if the event was
  // signalled again in between. EachStateAnswersStartStopAndGetData relies on this when it looks
  // at Done twice.
  bool Signalled(EFI_EVENT Event) { return Bs()->CheckEvent(Event) == EFI_SUCCESS; }
  void TearDown() override {
    for (EFI_EVENT Event : Events) {
      (void)Bs()->CloseEvent(Event);
    }
    HarrowenTest::TearDown();
  }

  // Message type 1 is DHCPDISCOVER, so the count rises whenever an exchange starts from nothing.
  // Tests compare two counts to tell whether the driver asked the server again.
  size_t Discovers() const {
    size_t Count = 0;
    for (const platform::Dhcp4SentPacket &Sent : Dhcp->Sent()) {
      Count += Sent.MessageType == 1;
    }
    return Count;
  }

  // Both are set in SetUp and belong to the base fixture; they are not deleted here.
  platform::Nic *Port = nullptr;
  platform::Dhcp4Service *Dhcp = nullptr;
  std::vector<EFI_EVENT> Events;
};

// ---------------------------------------------------------------------------
// Start, Stop and GetData by state
// ---------------------------------------------------------------------------

TEST_F(ProtocolTest, NullArgumentsAreRefusedBeforeAnythingHappens) {
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  EFI_IP4_CONFIG_PROTOCOL *Config = Ip4Config(Port->Handle());
  ASSERT_NE(Config, nullptr);
  // Both events are real, so each refusal below can come only from the one argument that is null.
  EFI_EVENT Done = NewEvent(), Reconfig = NewEvent();
  UINTN Size = 0;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Config->Start(nullptr, Done, Reconfig));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Config->Start(Config, nullptr, Reconfig));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Config->Start(Config, Done, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Config->Stop(nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Config->GetData(nullptr, &Size, nullptr));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Config->GetData(Config, nullptr, nullptr));
  // No DHCP child and a Stop that finds nothing started show together that the refused calls left
  // the instance idle.
  EXPECT_TRUE(Dhcp->Children().empty());
  EXPECT_STATUS(EFI_NOT_STARTED, Config->Stop(Config));
}

// One connection serves all the cases, since each ends with Stop and so hands the next an idle
// instance. The order matters for the stored record too, which is why every pass first removes it.
TEST_F(ProtocolTest, EachStateAnswersStartStopAndGetData) {
  struct CASE {
    const char *Name;
    bool StaticRecord;
    bool ServerAnswers;
    // Time by the fixture's clock, in the unit of kSecond. With 0 the answers are read straight
    // after Start, before any DHCP reply is due; 200 seconds are enough for the exchange to give
    // up on a silent server.
    UINT64 Wait;  // after Start
    // EFI_SUCCESS here means that a configuration is ready. The test asks with a size of 0, so the
    // call itself then answers EFI_BUFFER_TOO_SMALL.
    EFI_STATUS GetData;
    bool DoneSignalled;
  } Cases[] = {
      {"static record, at once", true, true, 0, EFI_SUCCESS, true},
      {"DHCP under way", false, true, 0, EFI_NOT_READY, false},
      {"DHCP bound", false, true, kSecond, EFI_SUCCESS, true},
      {"DHCP without an answer", false, false, 200 * kSecond, EFI_TIMEOUT, true},
  };
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  EFI_IP4_CONFIG_PROTOCOL *Config = Ip4Config(Port->Handle());
  ASSERT_NE(Config, nullptr);
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Without this the static record of the first case would still decide the second, and no DHCP
    // exchange would run.
    Fw.Variables().Remove(RecordName(kFirstMac), NIC_IP4_RECORD_GUID);
    if (Case.StaticRecord) {
      StoreRecordVariable(kFirstMac, StaticRecord(kFirstMac, "10.0.0.5", "255.0.0.0", "10.0.0.1"));
    }
    Dhcp->SetOffers(Case.ServerAnswers ? std::vector{Offer(20)}
                                       : std::vector<platform::Dhcp4ScriptedOffer>{});
    EFI_EVENT Done = NewEvent(), Reconfig = NewEvent();
    UINTN Size = 0;
    EXPECT_STATUS(EFI_NOT_STARTED, Config->GetData(Config, &Size, nullptr));
    ASSERT_STATUS(EFI_SUCCESS, Config->Start(Config, Done, Reconfig));
    Fw.Clock().Advance(Case.Wait);
    // This look uses up the signal. If Done is seen again after Stop, it was signalled anew.
    EXPECT_EQ(Signalled(Done), Case.DoneSignalled);
    Size = 0;
    EFI_STATUS Status = Config->GetData(Config, &Size, nullptr);
    EXPECT_STATUS(Case.GetData == EFI_SUCCESS ? EFI_BUFFER_TOO_SMALL : Case.GetData, Status);
    // An instance that has finished, even by timing out, still counts as started until Stop.
    EXPECT_STATUS(EFI_ALREADY_STARTED, Config->Start(Config, Done, Reconfig));
    ASSERT_STATUS(EFI_SUCCESS, Config->Stop(Config));
    EXPECT_STATUS(EFI_NOT_STARTED, Config->Stop(Config));
    EXPECT_STATUS(EFI_NOT_STARTED, Config->GetData(Config, &Size, nullptr));
    // A stopped exchange never reports, and leaves no DHCP child behind.
    Fw.Clock().Advance(kSecond);
    // In the case stopped under way the server's offer would have completed the exchange within
    // this second, as the bound case shows, so silence here proves that Stop cancelled it.
    EXPECT_FALSE(Signalled(Done));
    EXPECT_FALSE(Signalled(Reconfig));
    EXPECT_TRUE(Dhcp->Children().empty());
  }
}

// ---------------------------------------------------------------------------
// GetData sizes and contents
// ---------------------------------------------------------------------------

TEST_F(ProtocolTest, GetDataAsksForTheRecordAndItsRoutes) {
  struct CASE {
    const char *Name;
    std::vector<UINT8> Record;  // empty: DHCP
    bool Router;
    // The fixed part takes 24 bytes and each route 12: two routes need 24 + 2 * 12 = 48, one needs
    // 36 and none 24. A DHCP result has a route to its subnet and, if a router was offered, a
    // default route as well.
    UINTN Needed;
  } Cases[] = {
      {"static, two routes",
       StaticRecord(kFirstMac, "192.168.1.10", "255.255.255.0", "192.168.1.1"), true, 48},
      {"static, no routes",
       RecordBytes(kFirstMac, RECORD_ORIGIN_STATIC, true, "10.1.2.3", "255.0.0.0"), true, 24},
      {"static, sixteen routes",
       RecordBytes(kFirstMac, RECORD_ORIGIN_STATIC, true, "10.1.2.3", "255.0.0.0",
                   std::vector<Route>(16, Route{"10.0.0.0", "255.0.0.0", "10.0.0.1"})),
       true, 24 + 16 * 12},
      {"DHCP with a router", {}, true, 48},
      {"DHCP without a router", {}, false, 36},
  };
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Fw.Variables().Remove(RecordName(kFirstMac), NIC_IP4_RECORD_GUID);
    if (!Case.Record.empty()) {
      StoreRecordVariable(kFirstMac, Case.Record);
    }
    Dhcp->SetOffers({Offer(20, Case.Router)});
    (void)Stack.End();
    ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
    ASSERT_TRUE(Stack.WaitConfigured(2 * kSecond));
    const platform::Ip4Configuration &Got = *Stack.Current();
    EXPECT_EQ(Got.SizeAsked, Case.Needed);
    ASSERT_STATUS(EFI_SUCCESS, Got.Status);
    // Works the size out again from the routes that arrived, so the size asked for and the table
    // handed out must agree.
    EXPECT_EQ(24 + 12 * Got.Routes.size(), Case.Needed);

    // Too small by one byte is still too small, and says so with the size.
    EFI_IP4_CONFIG_PROTOCOL *Config = Ip4Config(Port->Handle());
    // UINT64 elements give the buffer the alignment that the pointer in the structure needs. The
    // extra element covers the remainder: 36 bytes become 36 / 8 + 1 = 5 elements, or 40 bytes.
    std::vector<UINT64> Buffer(Case.Needed / 8 + 1);
    auto *Data = reinterpret_cast<EFI_IP4_IPCONFIG_DATA *>(Buffer.data());
    // For 48 bytes the call is told 47 and must put 48 back into Size. The next call passes that
    // same Size on, so it also shows that the size reported is enough.
    UINTN Size = Case.Needed - 1;
    EXPECT_STATUS(EFI_BUFFER_TOO_SMALL, Config->GetData(Config, &Size, Data));
    EXPECT_EQ(Size, Case.Needed);
    ASSERT_STATUS(EFI_SUCCESS, Config->GetData(Config, &Size, Data));
    // The route table lies in the caller's own buffer, directly behind the 24 bytes of the fixed
    // part, and the pointer is null when there are no routes.
    if (Data->RouteTableSize == 0) {
      EXPECT_EQ(Data->RouteTable, nullptr);
    } else {
      EXPECT_EQ(reinterpret_cast<UINT8 *>(Data->RouteTable), reinterpret_cast<UINT8 *>(Data) + 24);
    }
  }
}

TEST_F(ProtocolTest, ADhcpResultIsStoredWithItsRoutesAndKeepsAnEarlierKeep) {
  struct CASE {
    const char *Name;
    std::vector<UINT8> Before;  // empty: none
    bool Router;
    // The flag expected in the record after the exchange. A new record gets it clear; one that had
    // it set before keeps it, though the addresses and routes are written anew.
    bool Keep;
    std::vector<std::string> Routes;  // subnet/mask/gateway
  } Cases[] = {
      {"no record, router",
       {},
       true,
       false,
       {"192.168.1.0/255.255.255.0/0.0.0.0", "0.0.0.0/0.0.0.0/192.168.1.1"}},
      {"no record, no router", {}, false, false, {"192.168.1.0/255.255.255.0/0.0.0.0"}},
      {"form chose DHCP",
       RecordBytes(kFirstMac, RECORD_ORIGIN_DHCP, true),
       true,
       true,
       {"192.168.1.0/255.255.255.0/0.0.0.0", "0.0.0.0/0.0.0.0/192.168.1.1"}},
  };
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Fw.Variables().Remove(RecordName(kFirstMac), NIC_IP4_RECORD_GUID);
    if (!Case.Before.empty()) {
      StoreRecordVariable(kFirstMac, Case.Before);
    }
    // Host 33 differs from the 20 that AddDhcp offers, so an address left from the default offer
    // would not pass.
    Dhcp->SetOffers({Offer(33, Case.Router)});
    (void)Stack.End();
    ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
    ASSERT_TRUE(Stack.WaitConfigured(2 * kSecond));
    EXPECT_EQ(Stack.Current()->Describe(), Case.Router
                                               ? "192.168.1.33/255.255.255.0 via 192.168.1.1"
                                               : "192.168.1.33/255.255.255.0");
    auto Stored = RecordVariable(kFirstMac);
    ASSERT_TRUE(Stored);
    // Must hold before the loop below, which reads the routes straight out of the stored bytes and
    // would run past the end of a shorter record.
    ASSERT_EQ(Stored->size(), RecordSizeFor(Case.Routes.size()));
    const auto *Record = reinterpret_cast<const NIC_IP4_RECORD *>(Stored->data());
    EXPECT_EQ(Record->Origin, RECORD_ORIGIN_DHCP);
    EXPECT_EQ(Record->Keep != 0, Case.Keep);
    EXPECT_EQ(std::memcmp(Record->Identity.Address, kFirstMac.data(), 6), 0);
    EXPECT_EQ(Ipv4Text(Record->IpConfig.StationAddress), "192.168.1.33");
    for (size_t Index = 0; Index < Case.Routes.size(); Index++) {
      const EFI_IP4_ROUTE_TABLE &R = RecordRoutes(Record)[Index];
      EXPECT_EQ(Ipv4Text(R.SubnetAddress) + "/" + Ipv4Text(R.SubnetMask) + "/" +
                    Ipv4Text(R.GatewayAddress),
                Case.Routes[Index]);
    }
  }
}

// ---------------------------------------------------------------------------
// The DHCP exchange
// ---------------------------------------------------------------------------

TEST_F(ProtocolTest, TheExchangeAsksForMaskAndRouterAndSendsAHostNameThatFits) {
  struct CASE {
    const char *Name;
    // An absent value leaves the variable out altogether, while 0 stores a name of no bytes.
    // Neither may produce an option.
    std::optional<size_t> HostName;  // bytes of the variable, absent: none
    // The length of a DHCP option is a single byte, so 255 bytes is the longest name that fits. A
    // name of 256 bytes is left out whole, not cut down to 255.
    bool Sent;
  } Cases[] = {
      {"no variable", std::nullopt, false},
      {"empty", 0, false},
      {"10 bytes", 10, true},
      {"255 bytes", 255, true},
      {"256 bytes", 256, false},
      {"300 bytes", 300, false},
  };
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Fw.Variables().Remove(u"Hostname", HOST_NAME_VENDOR_GUID);
    Fw.Variables().Remove(RecordName(kFirstMac), NIC_IP4_RECORD_GUID);
    std::vector<UINT8> Name;
    if (Case.HostName) {
      for (size_t Index = 0; Index < *Case.HostName; Index++) {
        Name.push_back('a' + Index % 26);
      }
      StoreHostName(Name);
    }
    // The checks below go over every packet in the log, and those of the case before carry a
    // different host name.
    Dhcp->ClearLogs();
    (void)Stack.End();
    ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
    ASSERT_TRUE(Stack.WaitConfigured(2 * kSecond));
    ASSERT_STATUS(EFI_SUCCESS, Stack.Current()->Status);
    // With an empty log the loop would check nothing and still pass.
    ASSERT_FALSE(Dhcp->Sent().empty());
    for (const platform::Dhcp4SentPacket &Sent : Dhcp->Sent()) {
      // Option 55 is the parameter request list, where 1 asks for the subnet mask and 3 for the
      // router; option 12 is the host name. Each packet sent must carry the same choice, not just
      // the first.
      const platform::Dhcp4Option *Request = Sent.Find(55);
      ASSERT_NE(Request, nullptr);
      EXPECT_EQ(Request->Data, (std::vector<UINT8>{1, 3}));
      const platform::Dhcp4Option *Host = Sent.Find(12);
      EXPECT_EQ(Host != nullptr, Case.Sent);
      if (Host != nullptr) {
        EXPECT_EQ(Host->Data, Name);
      }
    }
  }
}

TEST_F(ProtocolTest, AServiceBoundAlreadyGivesItsLeaseAtOnce) {
  Dhcp->SetOffers({Offer(44)});
  ASSERT_STATUS(EFI_SUCCESS, Dhcp->BindOwnClient());
  // Taken after the other client has its lease, so its own discover is already counted and any
  // rise comes from the driver.
  size_t Before = Discovers();
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
  ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
  // The clock has not moved since Begin, so the lease can only have been read from the bound
  // service during Start.
  EXPECT_EQ(Stack.DoneCount(), 1u) << "done within Start";
  ASSERT_TRUE(Stack.Current());
  EXPECT_EQ(Stack.Current()->Describe(), "192.168.1.44/255.255.255.0 via 192.168.1.1");
  EXPECT_EQ(Discovers(), Before);
  EXPECT_EQ(Dhcp->Children().size(), 1u) << "the driver's child is gone again";
  EXPECT_EQ(Dhcp->Dhcp4State(), Dhcp4Bound) << "the other client keeps its lease";
}

TEST_F(ProtocolTest, FailuresToBeginTheExchangeResetTheInstance) {
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  EFI_IP4_CONFIG_PROTOCOL *Config = Ip4Config(Port->Handle());
  // Counted after Connect, so what the instance holds while idle is included and each failed Start
  // must return exactly what it took.
  size_t Live = Fw.Memory().LiveAllocations(Image).size();
  // The later the failing call, the more there is to undo: when the DHCP Start fails, a child has
  // already been created and configured.
  for (const char *Member : {"CreateChild", "GetModeData", "Configure", "Start"}) {
    SCOPED_TRACE(Member);
    Dhcp->FailCall(Member, EFI_DEVICE_ERROR);
    EFI_EVENT Done = NewEvent(), Reconfig = NewEvent();
    EXPECT_STATUS(EFI_DEVICE_ERROR, Config->Start(Config, Done, Reconfig));
    // An instance left half started would accept this Stop, and would answer the next pass with
    // EFI_ALREADY_STARTED.
    EXPECT_STATUS(EFI_NOT_STARTED, Config->Stop(Config));
    EXPECT_TRUE(Dhcp->Children().empty());
    EXPECT_FALSE(Signalled(Done));
    EXPECT_EQ(Fw.Memory().LiveAllocations(Image).size(), Live);
  }
}

// ---------------------------------------------------------------------------
// The link watch
// ---------------------------------------------------------------------------

TEST_F(ProtocolTest, ALinkThatComesBackRestartsTheConsumerOnceAndDhcpRunsAgain) {
  StoreRecordVariable(kFirstMac, RecordBytes(kFirstMac, RECORD_ORIGIN_DHCP, true));
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
  ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
  ASSERT_TRUE(Stack.WaitConfigured(2 * kSecond));
  // The first exchange is complete by now, so only a further one can raise the count.
  size_t DiscoversBefore = Discovers();
  Fw.Clock().Advance(3 * kSecond);
  EXPECT_EQ(Stack.ReconfigCount(), 0u) << "a steady link says nothing";

  Port->SetMediaPresent(false);
  Fw.Clock().Advance(5 * kSecond);
  EXPECT_EQ(Stack.ReconfigCount(), 0u) << "losing the link says nothing";
  Port->SetMediaPresent(true);
  UINT64 Back = Fw.Clock().Now();
  // Small steps of 10 ms let the moment of the signal be measured; the 3 second limit ends the
  // loop if it never comes.
  while (Stack.ReconfigCount() == 0 && Fw.Clock().Now() - Back < 3 * kSecond) {
    Fw.Clock().Advance(kSecond / 100);
  }
  ASSERT_EQ(Stack.ReconfigCount(), 1u);
  // The link must be noticed within one second. The added 10 ms is the step in which the loop may
  // see the signal late.
  EXPECT_LE(Fw.Clock().Now() - Back, kSecond + kSecond / 100);
  // The test does not call Begin again: the consumer restarts by itself when its reconfigure event
  // is signalled.
  ASSERT_TRUE(Stack.WaitConfigured(2 * kSecond));
  EXPECT_EQ(Stack.Current()->Describe(), "192.168.1.20/255.255.255.0 via 192.168.1.1");
  EXPECT_GT(Discovers(), DiscoversBefore) << "the restart asked DHCP again";
  Fw.Clock().Advance(5 * kSecond);
  EXPECT_EQ(Stack.ReconfigCount(), 1u) << "told once";
  // One for the first configuration and one for the restart.
  EXPECT_EQ(Stack.DoneCount(), 2u);
}

// The IPv4 stack stops the configuration before its events go: the interface is
// left idle for the next stack, holding nothing of the one that went.
TEST_F(ProtocolTest, AConsumerThatGoesAwayLeavesTheInterfaceIdle) {
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
  ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
  ASSERT_TRUE(Stack.WaitConfigured(2 * kSecond));
  // Destroys the consumer, so Stack must not be used from here on. Consumer then makes a new one
  // for the same controller.
  Consumers.clear();
  platform::Ip4ConfigConsumer &Next = Consumer(Port->Handle());
  // Would fail with EFI_ALREADY_STARTED if the instance had been left running for the consumer
  // that went.
  ASSERT_STATUS(EFI_SUCCESS, Next.Begin());
  ASSERT_TRUE(Next.WaitConfigured(2 * kSecond));
  EXPECT_EQ(Next.Current()->Describe(), "192.168.1.20/255.255.255.0 via 192.168.1.1");
}

TEST_F(ProtocolTest, AStaticRecordIsNotWatched) {
  StoreRecordVariable(kFirstMac, StaticRecord(kFirstMac, "10.0.0.5", "255.0.0.0", "10.0.0.1"));
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  platform::Ip4ConfigConsumer &Stack = Consumer(Port->Handle());
  ASSERT_STATUS(EFI_SUCCESS, Stack.Begin());
  // Read without waiting, since a static record is complete before Start returns.
  EXPECT_EQ(Stack.Current()->Describe(), "10.0.0.5/255.0.0.0 via 10.0.0.1");
  // The same loss and return of the link that restarts a DHCP configuration within about a second,
  // with two seconds allowed here.
  Port->SetMediaPresent(false);
  Fw.Clock().Advance(2 * kSecond);
  Port->SetMediaPresent(true);
  Fw.Clock().Advance(2 * kSecond);
  EXPECT_EQ(Stack.ReconfigCount(), 0u);
  EXPECT_TRUE(Dhcp->Sent().empty());
}

// ---------------------------------------------------------------------------
// The deferred-call service
// ---------------------------------------------------------------------------

TEST_F(ProtocolTest, StartRunsWhatTheNetworkStackDeferred) {
  // A static record lets Start finish without DHCP, so the clock need not move and the queued call
  // can run only within Begin.
  StoreRecordVariable(kFirstMac, StaticRecord(kFirstMac, "10.0.0.5", "255.0.0.0", "10.0.0.1"));
  ASSERT_STATUS(EFI_SUCCESS, Connect(*Port));
  bool Ran = false;
  Deferred.Queue(TPL_CALLBACK, [&] {
    Ran = true;
    EXPECT_EQ(Fw.CurrentTpl(), TPL_CALLBACK);
  });
  // Compared after Begin to show that Start itself dispatched the queue, and did not just find it
  // empty.
  size_t Dispatches = Deferred.Dispatches();
  ASSERT_STATUS(EFI_SUCCESS, Consumer(Port->Handle()).Begin());
  EXPECT_TRUE(Ran);
  EXPECT_GT(Deferred.Dispatches(), Dispatches);
  EXPECT_EQ(Deferred.Pending(), 0u);
}

}  // namespace
}  // namespace harrowen_test
