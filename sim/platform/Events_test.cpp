// Events, groups, timers and TPL dispatch, driven through the boot-services table as a driver
// would call them.
#include <gtest/gtest.h>

#include <csetjmp>
#include <functional>
#include <string>
#include <vector>

#include "sim/machine/Machine.h"
#include "sim/platform/Platform.h"
#include "support/uefi/Guids.h"

namespace {

constexpr EFI_GUID kGroup = {0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// What a notify function saw: its name and the TPL it ran at (read back through RaiseTPL).
struct Log {
  EFI_BOOT_SERVICES* bs;
  std::vector<std::string> entries;
};
struct Probe {
  Log* log;
  std::string name;
  EFI_EVENT signalOnRun = nullptr;  // signalled from inside the notify
  EFI_EVENT closeOnRun = nullptr;   // closed from inside the notify
  bool closeSelf = false;
};

void EFIAPI Record(EFI_EVENT event, void* context) {
  auto* p = static_cast<Probe*>(context);
  EFI_TPL now = p->log->bs->RaiseTPL(TPL_HIGH_LEVEL);
  p->log->bs->RestoreTPL(now);
  p->log->entries.push_back(p->name + "@" + std::to_string(now));
  if (p->signalOnRun != nullptr) p->log->bs->SignalEvent(p->signalOnRun);
  if (p->closeOnRun != nullptr) p->log->bs->CloseEvent(p->closeOnRun);
  if (p->closeSelf) p->log->entries.push_back(p->log->bs->CloseEvent(event) == EFI_SUCCESS ? "closed" : "close failed");
}

struct EventsTest : ::testing::Test {
  sim::Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  Log log{bs, {}};

  EFI_EVENT Make(Probe& probe, EFI_TPL tpl, const EFI_GUID* group = nullptr, UINT32 type = EVT_NOTIFY_SIGNAL) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEventEx(type, tpl, Record, &probe, group, &e), EFI_SUCCESS);
    return e;
  }
};

TEST_F(EventsTest, HigherLevelNotifyRunsBeforeSignalReturnsAndEqualLevelsWaitInSignalOrder) {
  Probe notify{&log, "notify"}, a{&log, "a"}, b{&log, "b"};
  EFI_EVENT en = Make(notify, TPL_NOTIFY), ea = Make(a, TPL_CALLBACK), eb = Make(b, TPL_CALLBACK);

  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(old, TPL_APPLICATION);
  bs->SignalEvent(ea);
  bs->SignalEvent(en);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"notify@16"}));  // ran inside SignalEvent
  bs->SignalEvent(eb);
  bs->SignalEvent(ea);  // already pending: not queued twice
  EXPECT_EQ(log.entries.size(), 1u);
  bs->RestoreTPL(old);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"notify@16", "a@8", "b@8"}));
  EXPECT_EQ(platform.CurrentTpl(), TPL_APPLICATION);
  EXPECT_TRUE(platform.Mistakes().empty());
}

TEST_F(EventsTest, RestoreTplDispatchesHighestLevelFirstAndNestedSignalsKeepTheOrder) {
  Probe low{&log, "callback"}, high{&log, "notify"}, chained{&log, "chained"};
  EFI_EVENT eLow = Make(low, TPL_CALLBACK), eHigh = Make(high, TPL_NOTIFY), eChained = Make(chained, TPL_NOTIFY);
  low.signalOnRun = eChained;  // a CALLBACK notify signalling a NOTIFY event: runs at once, nested

  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->SignalEvent(eLow);
  bs->SignalEvent(eHigh);
  EXPECT_TRUE(log.entries.empty());
  bs->RestoreTPL(old);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"notify@16", "callback@8", "chained@16"}));
}

TEST_F(EventsTest, SignallingOneMemberSignalsTheWholeGroupInCreationOrder) {
  Probe m1{&log, "m1"}, m2{&log, "m2"}, m3{&log, "m3"}, other{&log, "other"};
  EFI_EVENT e1 = Make(m1, TPL_CALLBACK, &kGroup);
  Make(m2, TPL_NOTIFY, &kGroup);
  Make(m3, TPL_CALLBACK, &kGroup);
  Make(other, TPL_CALLBACK);

  EXPECT_EQ(bs->SignalEvent(e1), EFI_SUCCESS);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"m2@16", "m1@8", "m3@8"}));
  EXPECT_EQ(platform.trace().Of("event"), (std::vector<std::string>{sim::GuidText(kGroup)}));

  log.entries.clear();
  platform.SignalEventGroup(kGroup);  // what the core does for End of DXE or Ready to Boot
  EXPECT_EQ(log.entries.size(), 3u);
}

TEST_F(EventsTest, CloseEventInsideItsOwnNotifyAndClosingAPendingEventCancelsIt) {
  Probe self{&log, "self"}, victim{&log, "victim"}, closer{&log, "closer"};
  self.closeSelf = true;
  EFI_EVENT eSelf = Make(self, TPL_CALLBACK);
  EFI_EVENT eVictim = Make(victim, TPL_CALLBACK);
  EFI_EVENT eCloser = Make(closer, TPL_NOTIFY);
  closer.closeOnRun = eVictim;

  EXPECT_EQ(bs->SignalEvent(eSelf), EFI_SUCCESS);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"self@8", "closed"}));

  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->SignalEvent(eVictim);
  bs->SignalEvent(eCloser);
  bs->RestoreTPL(old);
  EXPECT_EQ(log.entries.back(), "closer@16");  // the victim's pending notify never ran
  EXPECT_TRUE(platform.Mistakes().empty());

  // Using a closed event is a mistake the environment reports.
  EXPECT_EQ(bs->SignalEvent(eSelf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(eVictim), EFI_INVALID_PARAMETER);
  ASSERT_EQ(platform.Mistakes().size(), 2u);
  EXPECT_NE(platform.Mistakes()[1].find("already closed"), std::string::npos);
  int stackObject = 0;
  EXPECT_EQ(bs->CheckEvent(&stackObject), EFI_INVALID_PARAMETER);
  EXPECT_NE(platform.Mistakes()[2].find("unknown event"), std::string::npos);
}

TEST_F(EventsTest, CreateEventRejectsInvalidCombinations) {
  Probe p{&log, "p"};
  struct Case {
    const char* what;
    UINT32 type;
    EFI_TPL tpl;
    bool withNotify;
    const EFI_GUID* group;
  };
  const Case cases[] = {
      {"wait and signal", EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, nullptr},
      {"signal without a function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, nullptr},
      {"notify at application level", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, nullptr},
      {"notify above high level", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, true, nullptr},
      {"unknown type bit", EVT_NOTIFY_SIGNAL | 0x4, TPL_CALLBACK, true, nullptr},
      {"exit-boot-services type with a group", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, &kGroup},
  };
  for (const auto& c : cases) {
    EFI_EVENT e = reinterpret_cast<EFI_EVENT>(0x1234);
    EXPECT_EQ(bs->CreateEventEx(c.type, c.tpl, c.withNotify ? Record : nullptr, &p, c.group, &e),
              EFI_INVALID_PARAMETER)
        << c.what;
    EXPECT_EQ(e, reinterpret_cast<EFI_EVENT>(0x1234)) << c.what;
  }
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &p, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.OpenEvents(), 0u);
  // A plain event needs neither a function nor a level.
  EFI_EVENT plain;
  EXPECT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
}

TEST_F(EventsTest, TimersFireOnVirtualTimeAndWaitForEventAdvancesTheClock) {
  EFI_EVENT timer;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 100'000), EFI_SUCCESS);  // 10 ms in 100 ns units
  bs->Stall(5'000);
  EXPECT_EQ(bs->CheckEvent(timer), EFI_NOT_READY);
  bs->Stall(5'000);
  EXPECT_EQ(bs->CheckEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(timer), EFI_NOT_READY);  // CheckEvent cleared it

  ASSERT_EQ(bs->SetTimer(timer, TimerPeriodic, 10'000'000), EFI_SUCCESS);  // 1 s
  uint64_t before = platform.clock().Nanoseconds();
  UINTN index = 99;
  EXPECT_EQ(bs->WaitForEvent(1, &timer, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(platform.clock().Nanoseconds() - before, 1'000'000'000u);
  EXPECT_EQ(bs->WaitForEvent(1, &timer, &index), EFI_SUCCESS);  // periodic: fires again
  EXPECT_EQ(platform.clock().Nanoseconds() - before, 2'000'000'000u);

  EXPECT_EQ(bs->SetTimer(timer, TimerCancel, 0), EFI_SUCCESS);
  int hangs = 0;
  platform.SetHangHandler([&](const std::string&) { ++hangs; });
  EXPECT_EQ(bs->WaitForEvent(1, &timer, &index), EFI_UNSUPPORTED);  // nothing can ever signal it
  EXPECT_EQ(platform.trace().Of("hang").size(), 1u);
  EXPECT_EQ(hangs, 1);

  Probe p{&log, "p"};
  EFI_EVENT notTimer = Make(p, TPL_CALLBACK);
  EXPECT_EQ(bs->SetTimer(notTimer, TimerRelative, 1), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, WaitForEventArgumentRules) {
  Probe p{&log, "p"};
  EFI_EVENT signal = Make(p, TPL_CALLBACK);
  EFI_EVENT wait = platform.SystemTable()->ConIn->WaitForKey;
  UINTN index = 7;
  EXPECT_EQ(bs->WaitForEvent(0, &wait, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->WaitForEvent(1, &wait, nullptr), EFI_INVALID_PARAMETER);
  EFI_EVENT both[] = {wait, signal};
  platform.ScriptKeys(u"y");
  EXPECT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);  // the key is there
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(bs->CheckEvent(signal), EFI_INVALID_PARAMETER);
  EFI_EVENT signalFirst[] = {signal, wait};
  EXPECT_EQ(bs->WaitForEvent(2, signalFirst, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 0u);
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(bs->WaitForEvent(1, &wait, &index), EFI_UNSUPPORTED);
  bs->RestoreTPL(old);
}

TEST_F(EventsTest, MemoryAndProtocolServicesAboveTplNotifyAreReported) {
  void* buffer = nullptr;
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_SUCCESS);
  EXPECT_TRUE(platform.Mistakes().empty());
  bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);  // still done, but reported
  void* iface;
  bs->LocateProtocol(&kGroup, nullptr, &iface);
  bs->Stall(1);  // allowed at any level
  bs->RestoreTPL(old);
  ASSERT_EQ(platform.Mistakes().size(), 2u);
  EXPECT_EQ(platform.Mistakes()[0], "FreePool called at TPL 31");
  EXPECT_EQ(platform.Mistakes()[1], "LocateProtocol called at TPL 31");
}

TEST_F(EventsTest, TplMisuseIsReportedAndChangesNothing) {
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(bs->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);  // lowering through RaiseTPL
  EXPECT_EQ(platform.CurrentTpl(), TPL_NOTIFY);
  bs->RestoreTPL(TPL_HIGH_LEVEL);  // "restoring" upwards
  EXPECT_EQ(platform.CurrentTpl(), TPL_NOTIFY);
  bs->RestoreTPL(old);
  EXPECT_EQ(platform.CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(platform.Mistakes().size(), 2u);
}

// ExitBootServices: the map key is checked first, then the group is signalled, then boot
// services are refused and the console and boot-services pointers leave the system table.
struct ExitLog {
  EFI_BOOT_SERVICES* bs;
  std::vector<std::string> seen;
};
void EFIAPI OnExit(EFI_EVENT, void* context) {
  auto* l = static_cast<ExitLog*>(context);
  l->seen.push_back("exit");
  void* buffer = nullptr;  // allocating here is forbidden
  l->bs->AllocatePool(EfiBootServicesData, 8, &buffer);
}

TEST_F(EventsTest, ExitBootServicesChecksTheKeySignalsTheGroupThenRefusesBootServices) {
  ExitLog exitLog{bs, {}};
  EFI_EVENT byType, byGroup;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExit, &exitLog, &byType), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExit, &exitLog, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES,
                              &byGroup),
            EFI_SUCCESS);

  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> map(size + 4 * descriptorSize);
  size = map.size();
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize,
                             &version),
            EFI_SUCCESS);
  EXPECT_EQ(bs->ExitBootServices(platform.CoreImageHandle(), key + 1), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(exitLog.seen.empty());
  EXPECT_FALSE(platform.BootServicesExited());

  EXPECT_EQ(bs->ExitBootServices(platform.CoreImageHandle(), key), EFI_SUCCESS);
  EXPECT_EQ(exitLog.seen, (std::vector<std::string>{"exit", "exit"}));
  ASSERT_EQ(platform.Mistakes().size(), 2u);  // the two allocations inside the notifications
  EXPECT_NE(platform.Mistakes()[0].find("exit-boot-services"), std::string::npos);

  EFI_SYSTEM_TABLE* st = platform.SystemTable();
  EXPECT_EQ(st->BootServices, nullptr);
  EXPECT_EQ(st->ConOut, nullptr);
  EXPECT_EQ(st->ConIn, nullptr);
  UINT32 crc = st->Hdr.CRC32;
  EXPECT_NE(crc, 0u);

  void* buffer = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(platform.Mistakes().size(), 3u);
  EXPECT_NE(platform.Mistakes()[2].find("AllocatePool called after ExitBootServices"), std::string::npos);
  EXPECT_EQ(platform.ExitBootServices(), EFI_UNSUPPORTED);
}

void EFIAPI CountFired(EFI_EVENT, void* context) { ++*static_cast<int*>(context); }

TEST_F(EventsTest, TimersStopAtExitBootServices) {
  int periodicFired = 0, oneShotFired = 0;
  EFI_EVENT periodic, oneShot;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountFired, &periodicFired, &periodic),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountFired, &oneShotFired, &oneShot),
            EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(periodic, TimerPeriodic, 10'000), EFI_SUCCESS);  // 1 ms
  ASSERT_EQ(bs->SetTimer(oneShot, TimerRelative, 50'000), EFI_SUCCESS);   // 5 ms
  platform.AdvanceTime(1'000'000);
  platform.AdvanceTime(1'000'000);
  ASSERT_EQ(periodicFired, 2);
  ASSERT_EQ(oneShotFired, 0);
  ASSERT_EQ(platform.ExitBootServices(), EFI_SUCCESS);
  platform.AdvanceTime(1'000'000'000);
  EXPECT_EQ(periodicFired, 2);
  EXPECT_EQ(oneShotFired, 0);
  EXPECT_TRUE(platform.Mistakes().empty());
}

// A periodic timer is signalled once per period however the time passes: one long Stall, the
// core advancing the clock, or a driver reading the PM timer or the TSC; its notification runs
// at once while the TPL is below the timer's, and waits (once) for RestoreTPL otherwise.
TEST_F(EventsTest, PeriodicTimersFireOncePerPeriodWheneverTimePasses) {
  sim::Machine machine{platform.clock(), platform.trace()};
  const HW_ACCESS_TABLE* hw = machine.Table();
  constexpr uint64_t kPeriodNs = 1'000'000, kSpanNs = 10 * kPeriodNs;
  struct Case {
    const char* what;
    EFI_TPL tpl;
    std::function<void()> pass;  // lets kSpanNs of virtual time go by
  };
  auto until = [&](uint64_t end, const std::function<void()>& step) {
    while (platform.clock().Nanoseconds() < end) step();
  };
  const Case cases[] = {
      {"one long Stall", TPL_APPLICATION, [&] { bs->Stall(kSpanNs / 1000); }},
      {"the core advancing the clock", TPL_APPLICATION, [&] { platform.AdvanceTime(kSpanNs); }},
      {"PM-timer reads", TPL_APPLICATION,
       [&] { until(platform.clock().Nanoseconds() + kSpanNs, [&] { hw->IoRead32(0x1808); }); }},
      {"TSC reads", TPL_APPLICATION, [&] { until(platform.clock().Nanoseconds() + kSpanNs, [&] { hw->ReadTsc(); }); }},
      {"a Stall at TPL_NOTIFY", TPL_NOTIFY, [&] { bs->Stall(kSpanNs / 1000); }},
  };
  for (const auto& c : cases) {
    int fired = 0;
    EFI_EVENT timer;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountFired, &fired, &timer), EFI_SUCCESS);
    ASSERT_EQ(bs->SetTimer(timer, TimerPeriodic, kPeriodNs / 100), EFI_SUCCESS);
    const EFI_TPL old = bs->RaiseTPL(c.tpl);
    c.pass();
    EXPECT_EQ(fired, c.tpl < TPL_CALLBACK ? 10 : 0) << c.what;
    bs->RestoreTPL(old);
    EXPECT_EQ(fired, c.tpl < TPL_CALLBACK ? 10 : 1) << c.what;
    ASSERT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
  }
  EXPECT_TRUE(platform.Mistakes().empty());
}

struct ExitTimers {
  EFI_BOOT_SERVICES* bs;
  int fired = 0;
  std::vector<int> seen;  // fired counts at the end of each handler
};
void EFIAPI StallInHandler(EFI_EVENT, void* context) {
  auto* t = static_cast<ExitTimers*>(context);
  t->bs->Stall(3000);
  t->seen.push_back(t->fired);
}
void EFIAPI CountTimer(EFI_EVENT, void* context) { ++static_cast<ExitTimers*>(context)->fired; }

// ExitBootServices shuts the timer down once the before-exit-boot-services handlers have run,
// also when the map key turns out wrong: no timer notification runs after that.
TEST_F(EventsTest, NoTimerFiresOnceTheBeforeExitHandlersHaveRun) {
  ExitTimers t{bs};
  EFI_EVENT timer, before, exit;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountTimer, &t, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(timer, TimerPeriodic, 10'000), EFI_SUCCESS);  // 1 ms
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StallInHandler, &t,
                              &EFI_EVENT_BEFORE_EXIT_BOOT_SERVICES_GUID, &before),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, StallInHandler, &t, &exit), EFI_SUCCESS);
  UINTN size = 0, key, descriptorSize;
  UINT32 version;
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> map(size + 4 * descriptorSize);
  size = map.size();
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize, &version),
            EFI_SUCCESS);
  EXPECT_EQ(bs->ExitBootServices(platform.CoreImageHandle(), key + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(t.seen, (std::vector<int>{3}));  // the before-exit handler still saw the timer
  bs->Stall(5000);
  EXPECT_EQ(t.fired, 3);
  ASSERT_EQ(bs->ExitBootServices(platform.CoreImageHandle(), key), EFI_SUCCESS);
  EXPECT_EQ(t.seen, (std::vector<int>{3, 3, 3}));  // before-exit again, then exit: nothing more
  platform.AdvanceTime(1'000'000'000);
  EXPECT_EQ(t.fired, 3);
}

struct ExitCalls {
  EFI_BOOT_SERVICES* bs;
  EFI_RUNTIME_SERVICES* rt;
};
void EFIAPI CallEverything(EFI_EVENT, void* context) {
  auto* c = static_cast<ExitCalls*>(context);
  EFI_EVENT e;
  c->bs->CreateEvent(0, 0, nullptr, nullptr, &e);
  EFI_HANDLE h = nullptr;
  static int iface;
  c->bs->InstallProtocolInterface(&h, &kGroup, EFI_NATIVE_INTERFACE, &iface);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  c->bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
  if (handles) c->bs->FreePool(handles);  // freeing changes the map as much as allocating
  c->bs->InstallConfigurationTable(&kGroup, &iface);
  void* found;
  c->bs->LocateProtocol(&kGroup, nullptr, &found);  // looks, allocates nothing
  UINTN dataSize = 0;
  c->rt->GetVariable(u"MotherBoardHealth", &kGroup, nullptr, &dataSize, nullptr);  // a runtime service
}

// What the platform reports about calls at the wrong moment or level: services that allocate or
// free memory inside an exit-boot-services notification, and ExitBootServices above
// TPL_APPLICATION, are mistakes; variable and time services above TPL_CALLBACK are warnings only.
TEST_F(EventsTest, CallsAtTheWrongMomentOrLevelAreReported) {
  EFI_RUNTIME_SERVICES* rt = platform.RuntimeServices();
  struct Level {
    EFI_TPL tpl;
    bool warned;
  } levels[] = {{TPL_APPLICATION, false}, {TPL_CALLBACK, false}, {TPL_NOTIFY, true}, {TPL_HIGH_LEVEL, true}};
  for (const auto& l : levels) {
    const size_t before = platform.Warnings().size();
    const EFI_TPL old = bs->RaiseTPL(l.tpl);
    EFI_TIME time;
    rt->GetTime(&time, nullptr);
    UINT64 a, b, c;
    rt->QueryVariableInfo(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, &a, &b, &c);
    bs->RestoreTPL(old);
    EXPECT_EQ(platform.Warnings().size(), before + (l.warned ? 2 : 0)) << l.tpl;
  }
  EXPECT_EQ(platform.Warnings().back(), "QueryVariableInfo called at TPL 31");
  EXPECT_TRUE(platform.Mistakes().empty());

  ExitCalls calls{bs, rt};
  EFI_EVENT exit;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, CallEverything, &calls, &exit), EFI_SUCCESS);
  bs->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(platform.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(platform.Mistakes(), (std::vector<std::string>{
                                     "ExitBootServices called at TPL 8",
                                     "CreateEvent inside an exit-boot-services notification",
                                     "InstallProtocolInterface inside an exit-boot-services notification",
                                     "LocateHandleBuffer inside an exit-boot-services notification",
                                     "FreePool inside an exit-boot-services notification",
                                     "InstallConfigurationTable inside an exit-boot-services notification",
                                 }));
  EXPECT_EQ(platform.Warnings().back(), "GetVariable called at TPL 16");
}

struct Poll {
  EFI_BOOT_SERVICES* bs;
  int calls = 0;
  int signalOn = 0;  // the call that signals the event; 0 never
};
void EFIAPI PollDevice(EFI_EVENT event, void* context) {
  auto* p = static_cast<Poll*>(context);
  if (++p->calls == p->signalOn) p->bs->SignalEvent(event);
}

jmp_buf gHangJump;
void HangByJump(void* context, const char* reason) {
  *static_cast<std::string*>(context) = reason;
  longjmp(gHangJump, 1);
}

// WaitForEvent checks a wait-notify event round after round, time passing between rounds, until
// its notify function signals it; only a wait nothing can end is a hang, which ends the boot
// through the hang handler.
TEST_F(EventsTest, WaitForEventPollsUntilSignalledAndOnlyAnEndlessWaitHangs) {
  Poll poll{bs, 0, 5};
  EFI_EVENT device;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, PollDevice, &poll, &device), EFI_SUCCESS);
  const uint64_t start = platform.clock().Nanoseconds();
  UINTN index = 9;
  ASSERT_EQ(bs->WaitForEvent(1, &device, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(poll.calls, 5);
  EXPECT_EQ(platform.clock().Nanoseconds() - start, 4 * 10'000'000u);  // four idle ticks between the checks

  EFI_EVENT key = platform.SystemTable()->ConIn->WaitForKey;
  platform.ScriptKeys(u"n");
  EFI_EVENT both[] = {device, key};
  poll.signalOn = 0;
  ASSERT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EFI_INPUT_KEY k;
  ASSERT_EQ(platform.SystemTable()->ConIn->ReadKeyStroke(platform.SystemTable()->ConIn, &k), EFI_SUCCESS);

  std::string reason;
  platform.SetHangHandler(HangByJump, &reason);
  if (setjmp(gHangJump) == 0) {
    bs->WaitForEvent(1, &key, &index);  // no key left, no timer: can never end
    ADD_FAILURE() << "an endless wait returned";
  }
  EXPECT_EQ(reason, "WaitForEvent: no event can become signalled");
  EXPECT_EQ(platform.trace().Of("hang").size(), 1u);

  // A busy poll for a key: endless once no key is left, unless time passes between the polls
  // (a loop that gives up after a while).
  for (int i = 0; i < 50'000; ++i) {
    ASSERT_EQ(bs->CheckEvent(key), EFI_NOT_READY);
    if (i % 1000 == 0) bs->Stall(1);
  }
  EXPECT_EQ(platform.trace().Of("hang").size(), 1u);
  reason.clear();
  if (setjmp(gHangJump) == 0) {
    for (;;) bs->CheckEvent(key);
  }
  EXPECT_EQ(reason, "CheckEvent: a key is polled for that no scripted input will bring");
  EXPECT_TRUE(platform.Mistakes().empty());
}

}  // namespace
