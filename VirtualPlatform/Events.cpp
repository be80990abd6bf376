// Events and task priority: the event services, notifications queued and run in priority
// order above the current task priority, event groups.
#include "Services.h"

namespace vp {
namespace services {
namespace {

// Does the work of both create services; Name selects the log entry and the fault rules. A null
// Group makes an event without a group and leaves the group out of the logged arguments.
EFI_STATUS CreateEventCommon(Service Name, UINT32 Type, EFI_TPL NotifyTpl, const void *Notify, const void *Context,
                             const EFI_GUID *Group, EFI_EVENT *Event) {
  Platform &P = Board();
  std::vector<uint64_t> Args{Type, NotifyTpl, U(Notify), U(Context)};
  if (Group) Args.push_back(GuidArg(Group));
  Args.push_back(U(Event));
  EFI_GUID GroupGuid{};
  if (Group && !P.LoadGuest(Group, GroupGuid)) return P.Log(Name, Args, EFI_INVALID_PARAMETER);
  const FaultRule *F = P.TakeFault(Name, Type, NotifyTpl, Group ? &GroupGuid : nullptr);
  if (F && !F->Perform) return P.Log(Name, Args, F->Status);
  if (Event == nullptr || !P.CheckGuest(Event, sizeof(EFI_EVENT))) return P.Log(Name, Args, EFI_INVALID_PARAMETER);
  // An event with a notify type needs a function and a level above TPL_APPLICATION (4) up to
  // TPL_HIGH_LEVEL (31). At 4 it could never run, as dispatch needs a level above the current one.
  // Other types skip this check.
  if ((Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0 &&
      (Notify == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL))
    return P.Log(Name, Args, EFI_INVALID_PARAMETER);
  // Held by pointer, so that records keep their address when a callback creates more events and
  // the vector grows.
  auto Record = std::make_unique<EventRecord>();
  // The block's address is the event's identity, which FindEvent compares.
  Record->Handle = P.ArenaAllocate(16);
  Record->Type = Type;
  Record->NotifyTpl = NotifyTpl;
  Record->Notify = Notify;
  Record->Context = Context;
  if (Group) Record->Group = GroupGuid;
  P.StoreGuest(Event, Record->Handle);
  Args.push_back(U(Record->Handle));
  P.Events.push_back(std::move(Record));
  return P.Log(Name, Args, F ? F->Status : EFI_SUCCESS);
}

}  // namespace

EFI_STATUS EFIAPI SvcCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                 EFI_EVENT *Event) {
  return CreateEventCommon(Service::CreateEvent, Type, NotifyTpl, reinterpret_cast<const void *>(NotifyFunction),
                           NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI SvcCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                   const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  return CreateEventCommon(Service::CreateEventEx, Type, NotifyTpl, reinterpret_cast<const void *>(NotifyFunction),
                           NotifyContext, EventGroup, Event);
}

void QueueSignal(Platform &P, EventRecord &Event) {
  if ((Event.Type & EVT_NOTIFY_SIGNAL) != 0) Event.Pending = true;
}

// Logs before dispatching, so that the signal precedes whatever its callbacks log.
EFI_STATUS EFIAPI SvcSignalEvent(EFI_EVENT Event) {
  Platform &P = Board();
  const FaultRule *F = P.TakeFault(Service::SignalEvent, U(Event));
  if (F && !F->Perform) return P.Log(Service::SignalEvent, {U(Event)}, F->Status);
  EventRecord *Record = P.FindEvent(Event);
  if (Record == nullptr || Record->Closed) return P.Log(Service::SignalEvent, {U(Event)}, EFI_INVALID_PARAMETER);
  EFI_STATUS Status = F ? F->Status : EFI_SUCCESS;
  P.Log(Service::SignalEvent, {U(Event)}, Status);
  if (Record->Group) {
    // Signalling one member signals every open event of the group, itself included. All are queued
    // before any runs, so that priority and not creation order decides.
    for (EventRecord *Member : P.OpenEvents())
      if (Member->Group && GuidEquals(*Member->Group, *Record->Group)) QueueSignal(*Member);
  } else {
    QueueSignal(*Record);
  }
  P.DispatchPending();
  return Status;
}

EFI_STATUS EFIAPI SvcCloseEvent(EFI_EVENT Event) {
  Platform &P = Board();
  const FaultRule *F = P.TakeFault(Service::CloseEvent, U(Event));
  if (F && !F->Perform) return P.Log(Service::CloseEvent, {U(Event)}, F->Status);
  EventRecord *Record = P.FindEvent(Event);
  if (Record == nullptr || Record->Closed) return P.Log(Service::CloseEvent, {U(Event)}, EFI_INVALID_PARAMETER);
  // The record stays in the list, so that a later use of the handle is recognised and refused.
  // Clearing Pending cancels a notification still waiting.
  Record->Closed = true;
  Record->Pending = false;
  // Without this, later installs would go on looking up a closed event.
  std::erase_if(P.Registrations, [&](const Registration &R) { return R.Event == Event; });
  return P.Log(Service::CloseEvent, {U(Event)}, F ? F->Status : EFI_SUCCESS);
}

// Pending is a flag and not a count: two signals before a dispatch give one notification. Events
// without EVT_NOTIFY_SIGNAL are left alone.
void QueueSignal(EventRecord &Event) {
  if ((Event.Type & EVT_NOTIFY_SIGNAL) != 0) Event.Pending = true;
}

}  // namespace services

using services::QueueSignal;

// Runs the callback at the event's own level, so that a dispatch inside it starts only higher
// events. Pending is cleared before the call; cleared afterwards, it would lose a signal the
// callback sends to its own event.
void Platform::NotifyEvent(EventRecord &Event) {
  EFI_TPL Saved = CurrentTpl;
  CurrentTpl = Event.NotifyTpl;
  Event.Pending = false;
  Event.Notifications++;
  CallGuest(Event.Notify, {U(Event.Handle), U(Event.Context)});
  CurrentTpl = Saved;
}

// Searches afresh after each callback, since that may create, signal or close events. With
// CurrentTpl 4 and events pending at 8 and 16, the one at 16 runs first; at CurrentTpl 8 the one
// at 8 waits. Equal levels run in list order.
void Platform::DispatchPending() {
  for (;;) {
    EventRecord *Next = nullptr;
    for (auto &E : Events)
      if (E->Pending && !E->Closed && E->NotifyTpl > CurrentTpl && (!Next || E->NotifyTpl > Next->NotifyTpl))
        Next = E.get();
    if (!Next) return;
    NotifyEvent(*Next);
  }
}

// Signals a group from the platform's side, with no fault rule and no log entry of its own.
void Platform::SignalEventGroup(const EFI_GUID &Group) {
  for (EventRecord *E : OpenEvents())
    if (E->Group && GuidEquals(*E->Group, Group)) QueueSignal(*E);
  DispatchPending();
}

// Finds closed events too, so callers must check Closed.
EventRecord *Platform::FindEvent(EFI_EVENT Handle) {
  for (auto &E : Events)
    if (E->Handle == Handle) return E.get();
  return nullptr;
}

std::vector<EventRecord *> Platform::OpenEvents() {
  std::vector<EventRecord *> Open;
  for (auto &E : Events)
    if (!E->Closed) Open.push_back(E.get());
  return Open;
}

}  // namespace vp
