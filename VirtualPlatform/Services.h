// What the platform's service files share: the routines of the tables that the system table
// assembles, the helpers their logs use and the routine for services the driver never calls.
#pragma once
#include <cstdint>

#include "Platform.h"

namespace vp::services {

inline uint64_t GuidArg(const EFI_GUID *G) { return U(G); }

// Fills Count function-pointer slots with routines that answer EFI_UNSUPPORTED.
void FillUnused(void **Slots, size_t Count);

// Boot services (BootServices.cpp) and the event services among them (Events.cpp).
void FillBootServices(EFI_BOOT_SERVICES &Table);
EFI_STATUS EFIAPI SvcCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                 EFI_EVENT *Event);
EFI_STATUS EFIAPI SvcCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                   const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
EFI_STATUS EFIAPI SvcSignalEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI SvcCloseEvent(EFI_EVENT Event);
// Marks a notify-signal event pending; DispatchPending runs it.
void QueueSignal(EventRecord &Event);

// Runtime services (RuntimeServices.cpp).
void FillRuntimeServices(EFI_RUNTIME_SERVICES &Table);

// The PCD protocol (PcdDatabase.cpp).
void FillPcdProtocol(PCD_PROTOCOL &Protocol);

}  // namespace vp::services

// Sets a table's field to a platform routine, reachable from driver code under the routine's
// name, serving the service Id.
#define VP_EXPORT(Field, Routine, Id) \
  Field = reinterpret_cast<decltype(Field)>(Board().Export(reinterpret_cast<void *>(Routine), #Routine, Service::Id))
