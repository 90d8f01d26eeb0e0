// Events, event groups, timers on the virtual clock and task priority levels. A signalled
// EVT_NOTIFY_SIGNAL event queues its notify function at the event's level; queued notifies above
// the current level run at once, highest level first and in signal order within a level, each at
// its own level; the rest run when RestoreTPL drops below their level.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/platform/PlatformImpl.h"
#include "support/uefi/Guids.h"

namespace sim {
namespace {

constexpr uint64_t kTimerTickNs = 10'000'000;  // a periodic timer of period 0 fires every 10 ms
constexpr uint32_t kKnownTypeBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

EFI_TPL EFIAPI SvcRaiseTPL(EFI_TPL NewTpl) {
  auto& p = Live();
  EFI_STATUS s;
  if (p.Gate(Svc::RaiseTPL, true, &s)) return p.tpl;
  return p.RaiseTPL(NewTpl);
}

void EFIAPI SvcRestoreTPL(EFI_TPL OldTpl) {
  auto& p = Live();
  EFI_STATUS s;
  if (p.Gate(Svc::RestoreTPL, true, &s)) return;
  p.RestoreTPL(OldTpl);
}

EFI_STATUS EFIAPI SvcCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void* NotifyContext,
                                 EFI_EVENT* Event) {
  SIM_GATE(CreateEvent, true);
  return Live().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI SvcCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                   const void* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  SIM_GATE(CreateEventEx, true);
  return Live().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI SvcSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  SIM_GATE(SetTimer, true);
  return Live().SetTimer(Event, Type, TriggerTime);
}

EFI_STATUS EFIAPI SvcWaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  SIM_GATE(WaitForEvent, true);
  return Live().WaitForEvent(NumberOfEvents, Event, Index);
}

EFI_STATUS EFIAPI SvcSignalEvent(EFI_EVENT Event) {
  SIM_GATE(SignalEvent, true);
  return Live().SignalEvent(Event);
}

EFI_STATUS EFIAPI SvcCloseEvent(EFI_EVENT Event) {
  SIM_GATE(CloseEvent, true);
  return Live().CloseEvent(Event);
}

// A driver polling for a key (CheckEvent on ConIn's WaitForKey) when no scripted key is left and
// no virtual time passes between the polls can never see one: after ten thousand such polls in a
// row that is a hang, as an endless WaitForEvent is.
EFI_STATUS EFIAPI SvcCheckEvent(EFI_EVENT Event) {
  SIM_GATE(CheckEvent, true);
  auto& p = Live();
  const EFI_STATUS status = p.CheckEvent(Event);
  if (Event == nullptr || Event != p.conIn.protocol.WaitForKey || status != EFI_NOT_READY || !p.keys.empty() ||
      p.clock.Nanoseconds() != p.keyPollTime) {
    p.keyPollTime = p.clock.Nanoseconds();
    p.keyPolls = 0;
    return status;
  }
  if (++p.keyPolls == 10'000) {
    p.keyPolls = 0;
    p.Hang("CheckEvent: a key is polled for that no scripted input will bring");
  }
  return status;
}

}  // namespace

void InstallEventServices(EFI_BOOT_SERVICES& bs) {
  bs.RaiseTPL = SvcRaiseTPL;
  bs.RestoreTPL = SvcRestoreTPL;
  bs.CreateEvent = SvcCreateEvent;
  bs.CreateEventEx = SvcCreateEventEx;
  bs.SetTimer = SvcSetTimer;
  bs.WaitForEvent = SvcWaitForEvent;
  bs.SignalEvent = SvcSignalEvent;
  bs.CloseEvent = SvcCloseEvent;
  bs.CheckEvent = SvcCheckEvent;
}

EventRec* Platform::Impl::FindEvent(EFI_EVENT e) {
  auto it = eventIndex.find(e);
  if (it == eventIndex.end() || it->second->closed) return nullptr;
  return it->second;
}

// Looks an event up for a service; records the mistake when it is unknown or closed.
static EventRec* EventFor(Platform::Impl& p, EFI_EVENT e, const char* service) {
  if (e == nullptr) return nullptr;
  auto it = p.eventIndex.find(e);
  if (it == p.eventIndex.end()) {
    p.Mistake(std::string(service) + " of an unknown event");
    return nullptr;
  }
  if (it->second->closed) {
    p.Mistake(std::string(service) + " of an event already closed");
    return nullptr;
  }
  return it->second;
}

EFI_STATUS Platform::Impl::CreateEvent(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY fn, const void* ctx,
                                       const EFI_GUID* group, EFI_EVENT* out, bool isInternal) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_GUID* effective = group;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (group != nullptr) return EFI_INVALID_PARAMETER;
    effective = type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES
                                                       : &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
  } else if ((type & ~kKnownTypeBits) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((type & EVT_NOTIFY_WAIT) && (type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (fn == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  auto e = std::make_unique<EventRec>();
  e->type = type;
  e->tpl = notifyTpl;
  e->notify = fn;
  e->context = const_cast<void*>(ctx);
  e->internal = isInternal;
  if (effective != nullptr) {
    e->hasGroup = true;
    e->group = *effective;
  }
  EventRec* raw = e.get();
  events.push_back(std::move(e));
  eventIndex[raw] = raw;
  *out = raw;
  return EFI_SUCCESS;
}

void Platform::Impl::Queue(EventRec* e) {
  if (e->signaled) return;
  e->signaled = true;
  if ((e->type & EVT_NOTIFY_SIGNAL) && !e->queued) {
    e->queued = true;
    queues[e->tpl].push_back(e);
    queuedLevels |= 1u << e->tpl;
  }
}

void Platform::Impl::RunNotify(EventRec* e, EFI_TPL at) {
  EFI_TPL previous = tpl;
  tpl = at;
  e->notify(e, e->context);
  if (tpl != at) Mistake("a notify function left the TPL at " + std::to_string(tpl) + ", not " + std::to_string(at));
  tpl = previous;
}

void Platform::Impl::DispatchAbove(EFI_TPL level) {
  for (;;) {
    if (level >= TPL_HIGH_LEVEL) return;
    const uint32_t above = queuedLevels & ~((2u << level) - 1);
    if (above == 0) return;
    const EFI_TPL t = 31 - __builtin_clz(above);
    EventRec* e = queues[t].front();
    queues[t].erase(queues[t].begin());
    if (queues[t].empty()) queuedLevels &= ~(1u << t);
    e->queued = false;
    if (e->closed) continue;
    if (e->type & EVT_NOTIFY_SIGNAL) e->signaled = false;
    RunNotify(e, t);
  }
}

EFI_STATUS Platform::Impl::SignalEvent(EFI_EVENT handle) {
  EventRec* e = EventFor(*this, handle, "SignalEvent");
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  if (e->hasGroup) {
    SignalGroup(e->group);
    return EFI_SUCCESS;
  }
  Queue(e);
  DispatchAbove(tpl);
  return EFI_SUCCESS;
}

void Platform::Impl::SignalGroup(const EFI_GUID& group, bool traced) {
  if (traced && trace.Recording()) trace.Add("event", GuidText(group));
  // Index loop: a notify may create events while the group is being signalled.
  for (size_t i = 0; i < events.size(); ++i) {
    EventRec* e = events[i].get();
    if (!e->closed && e->hasGroup && CompareGuid(&e->group, &group)) Queue(e);
  }
  DispatchAbove(tpl);
}

void Platform::Impl::DropRegistrationsOf(EventRec* e) {
  for (auto& r : registrations)
    if (r->live && r->event == e) r->live = false;
}

EFI_STATUS Platform::Impl::CloseEvent(EFI_EVENT handle) {
  EventRec* e = EventFor(*this, handle, "CloseEvent");
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  if (e->queued) {
    auto& q = queues[e->tpl];
    q.erase(std::remove(q.begin(), q.end(), e), q.end());
    if (q.empty()) queuedLevels &= ~(1u << e->tpl);
    e->queued = false;
  }
  const bool wasArmed = e->timerArmed;
  e->timerArmed = false;
  e->signaled = false;
  e->closed = true;
  DropRegistrationsOf(e);
  if (wasArmed) UpdateTimerDeadline();
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::CheckEvent(EFI_EVENT handle) {
  EventRec* e = EventFor(*this, handle, "CheckEvent");
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  if (e->type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  FireTimers();
  if (!e->signaled && (e->type & EVT_NOTIFY_WAIT) && !e->queued) {
    e->queued = true;
    queues[e->tpl].push_back(e);
    queuedLevels |= 1u << e->tpl;
    DispatchAbove(tpl);
  }
  if (!e->signaled) return EFI_NOT_READY;
  e->signaled = false;
  return EFI_SUCCESS;
}

bool Platform::Impl::NextTimer(uint64_t* due) const {
  if (timersStopped) return false;
  bool any = false;
  for (const auto& e : events) {
    if (e->closed || !e->timerArmed) continue;
    if (!any || e->due < *due) *due = e->due;
    any = true;
  }
  return any;
}

void Platform::Impl::UpdateTimerDeadline() {
  uint64_t due;
  clock.SetDeadline(NextTimer(&due) ? due : Clock::NEVER);
}

// The processor idles between checks as it would until the next timer interrupt: time passes by
// a tick, or up to the next timer when that is sooner. A wait-notify event is checked (its
// notify function called) every round. Only a wait that can never end is a hang: no event of
// the list can be signalled by a notify function of its own (the console's key event only while
// scripted keys are left, and then it is signalled at once) and no timer is armed.
EFI_STATUS Platform::Impl::WaitForEvent(UINTN n, EFI_EVENT* list, UINTN* index) {
  if (n == 0 || list == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  if (tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  constexpr uint64_t kMaxRounds = 1'000'000;
  const char* reason = "WaitForEvent: no event can become signalled";
  for (uint64_t round = 0;; ++round) {
    bool polled = false;
    for (UINTN i = 0; i < n; ++i) {
      EventRec* e = EventFor(*this, list[i], "WaitForEvent");
      if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) {
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      if (CheckEvent(e) == EFI_SUCCESS) {
        *index = i;
        return EFI_SUCCESS;
      }
      polled |= (e->type & EVT_NOTIFY_WAIT) && !e->internal;
    }
    uint64_t due;
    const bool timer = NextTimer(&due);
    if (!polled && !timer) break;
    if (round == kMaxRounds) {
      reason = "WaitForEvent: nothing signalled the events in a million rounds";
      break;
    }
    const uint64_t now = clock.Nanoseconds();
    uint64_t step = timer ? (due > now ? due - now : 0) : kTimerTickNs;
    if (polled && step > kTimerTickNs) step = kTimerTickNs;
    clock.Advance(step);
    FireTimers();
  }
  Hang(reason);
  return EFI_UNSUPPORTED;
}

// A real machine would wait here forever. The handler ends the boot (it does not return); the
// reason lives in a fixed buffer, as nothing in the caller's frames may own memory then.
void Platform::Impl::Hang(const char* reason) {
  std::snprintf(hangReason, sizeof hangReason, "%s", reason);
  trace.Add("hang", hangReason);
  if (hangStop != nullptr) hangStop(hangContext, hangReason);
  if (hangHandler) return hangHandler(hangReason);
  std::fprintf(stderr, "sim::Platform: %s; no hang handler to end the boot\n", hangReason);
  std::abort();
}

EFI_STATUS Platform::Impl::SetTimer(EFI_EVENT handle, EFI_TIMER_DELAY type, uint64_t trigger) {
  EventRec* e = EventFor(*this, handle, "SetTimer");
  if (e == nullptr || !(e->type & EVT_TIMER) || type > TimerRelative) return EFI_INVALID_PARAMETER;
  if (type == TimerCancel) {
    e->timerArmed = false;
    UpdateTimerDeadline();
    return EFI_SUCCESS;
  }
  uint64_t ns = trigger > UINT64_MAX / 100 ? UINT64_MAX / 2 : trigger * 100;
  e->timerArmed = true;
  e->period = type == TimerPeriodic ? (ns == 0 ? kTimerTickNs : ns) : 0;
  e->due = clock.Nanoseconds() + ns;
  UpdateTimerDeadline();
  return EFI_SUCCESS;
}

// Runs whenever the clock reaches the next timer's due time, and from the services that look at
// timers. Notifications run at once when their level is above the current one, as from a timer
// interrupt; the rest wait for RestoreTPL.
void Platform::Impl::FireTimers() {
  // Timer events belong to the boot services: once ExitBootServices has run the
  // before-exit-boot-services handlers, the timer is off.
  if (timersStopped) {
    clock.SetDeadline(Clock::NEVER);
    return;
  }
  uint64_t now = clock.Nanoseconds();
  bool fired = false;
  for (size_t i = 0; i < events.size(); ++i) {
    EventRec* e = events[i].get();
    if (e->closed || !e->timerArmed || e->due > now) continue;
    if (e->period != 0) {
      e->due += e->period;
      if (e->due <= now) e->due = now + e->period;
    } else {
      e->timerArmed = false;
    }
    if (e->hasGroup) {
      for (auto& g : events)
        if (!g->closed && g->hasGroup && CompareGuid(&g->group, &e->group)) Queue(g.get());
    } else {
      Queue(e);
    }
    fired = true;
  }
  UpdateTimerDeadline();
  if (fired) DispatchAbove(tpl);
}

EFI_TPL Platform::Impl::RaiseTPL(EFI_TPL newTpl) {
  EFI_TPL old = tpl;
  if (newTpl < tpl || newTpl > TPL_HIGH_LEVEL) {
    Mistake("RaiseTPL to " + std::to_string(newTpl) + " from " + std::to_string(tpl));
    return old;
  }
  tpl = newTpl;
  return old;
}

void Platform::Impl::RestoreTPL(EFI_TPL oldTpl) {
  if (oldTpl > tpl || oldTpl < TPL_APPLICATION) {
    Mistake("RestoreTPL to " + std::to_string(oldTpl) + " from " + std::to_string(tpl));
    return;
  }
  FireTimers();
  DispatchAbove(oldTpl);
  tpl = oldTpl;
}

}  // namespace sim
