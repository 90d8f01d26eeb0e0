// The protocol database: handles, interfaces, open records, protocol-notify registrations and
// the locate services. Handles and registrations that go away stay allocated (marked dead) for
// the platform's life, so a stale pointer is recognised instead of aliasing a new one.
#include <cstring>

#include "sim/platform/PlatformImpl.h"
#include "support/uefi/Guids.h"

namespace sim {
namespace {

// The limit counts the terminator too: 63 pairs and a NULL are accepted, while 64 pairs count as
// unterminated because the slot after them is not read.
constexpr int kMaxVariadicPairs = 64;

// Reads (GUID pointer, interface pointer) pairs up to the NULL GUID pointer that ends them.
// Returns false when no NULL came within kMaxVariadicPairs pairs.
bool ReadProtocolPairs(__builtin_ms_va_list& args, std::vector<std::pair<const EFI_GUID*, void*>>* pairs) {
  for (int i = 0; i < kMaxVariadicPairs; ++i) {
    const EFI_GUID* guid = __builtin_va_arg(args, const EFI_GUID*);
    // Tested before the second read because the list ends in a lone NULL with no interface after
    // it. A null interface does not end the list.
    if (guid == nullptr) return true;
    void* iface = __builtin_va_arg(args, void*);
    pairs->emplace_back(guid, iface);
  }
  return false;
}

EFI_STATUS EFIAPI SvcInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                              EFI_INTERFACE_TYPE InterfaceType, void* Interface) {
  SIM_GATE(InstallProtocolInterface, true);
  if (InterfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return Live().InstallProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI SvcReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* OldInterface,
                                                void* NewInterface) {
  SIM_GATE(ReinstallProtocolInterface, true);
  return Live().ReinstallProtocol(Handle, Protocol, OldInterface, NewInterface);
}

EFI_STATUS EFIAPI SvcUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface) {
  SIM_GATE(UninstallProtocolInterface, true);
  return Live().UninstallProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI SvcHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface) {
  SIM_GATE(HandleProtocol, true);
  return Live().HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI SvcRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, void** Registration) {
  SIM_GATE(RegisterProtocolNotify, true);
  return Live().RegisterProtocolNotify(Protocol, Event, Registration);
}

EFI_STATUS EFIAPI SvcLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* SearchKey,
                                  UINTN* BufferSize, EFI_HANDLE* Buffer) {
  SIM_GATE(LocateHandle, true);
  return Live().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}

EFI_STATUS EFIAPI SvcLocateDevicePath(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                      EFI_HANDLE* Device) {
  SIM_GATE(LocateDevicePath, true);
  return Live().LocateDevicePath(Protocol, DevicePath, Device);
}

EFI_STATUS EFIAPI SvcOpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface, EFI_HANDLE Agent,
                                  EFI_HANDLE Controller, UINT32 Attributes) {
  SIM_GATE(OpenProtocol, true);
  return Live().OpenProtocol(Handle, Protocol, Interface, Agent, Controller, Attributes);
}

EFI_STATUS EFIAPI SvcCloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE Agent,
                                   EFI_HANDLE Controller) {
  SIM_GATE(CloseProtocol, true);
  return Live().CloseProtocol(Handle, Protocol, Agent, Controller);
}

EFI_STATUS EFIAPI SvcOpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                             EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount) {
  SIM_GATE(OpenProtocolInformation, true);
  return Live().OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount);
}

EFI_STATUS EFIAPI SvcProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount) {
  SIM_GATE(ProtocolsPerHandle, true);
  return Live().ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount);
}

EFI_STATUS EFIAPI SvcLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* SearchKey,
                                        UINTN* NoHandles, EFI_HANDLE** Buffer) {
  SIM_GATE(LocateHandleBuffer, true);
  return Live().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}

EFI_STATUS EFIAPI SvcLocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface) {
  SIM_GATE(LocateProtocol, true);
  return Live().LocateProtocol(Protocol, Registration, Interface);
}

// Both walk (GUID pointer, interface pointer) pairs up to a NULL GUID pointer, MS x64 varargs.
EFI_STATUS EFIAPI SvcInstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  SIM_GATE(InstallMultipleProtocolInterfaces, true);
  auto& p = Live();
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<const EFI_GUID*, void*>> pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  // The arguments are copied out once because the pairs are walked several times below: for the
  // device path test, the installs and undoing them.
  const bool terminated = ReadProtocolPairs(args, &pairs);
  __builtin_ms_va_end(args);
  if (!terminated) {
    p.Mistake("InstallMultipleProtocolInterfaces without a terminating NULL");
    return EFI_INVALID_PARAMETER;
  }
  // A device path already on another handle means that device exists already.
  for (const auto& [guid, iface] : pairs) {
    if (!CompareGuid(guid, &EFI_DEVICE_PATH_PROTOCOL_GUID)) continue;
    EFI_DEVICE_PATH_PROTOCOL* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(iface);
    // LocateDevicePath moves the local path pointer past the part it matched. Only a match of the
    // whole path leaves it on the end node; after a match on a parent device it stands at the
    // first unmatched node, and the install goes on.
    EFI_HANDLE found = nullptr;
    if (path != nullptr && EFI_ERROR(p.LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &path, &found)) == false &&
        IsDevicePathEnd(path))
      return EFI_ALREADY_STARTED;
  }
  // A raise must not go below the current level, so a caller above TPL_NOTIFY keeps its own. By
  // the UEFI rules, notify functions at or below this level wait until the level is restored, when
  // the set is complete or undone.
  EFI_TPL old = p.RaiseTPL(TPL_NOTIFY > p.tpl ? TPL_NOTIFY : p.tpl);
  EFI_HANDLE original = *Handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t done = 0;
  for (; done < pairs.size(); ++done) {
    status = p.InstallProtocol(Handle, pairs[done].first, pairs[done].second);
    if (EFI_ERROR(status)) break;
  }
  if (EFI_ERROR(status)) {
    // If the third of four pairs fails, done is 2 and pairs 1 and 0 are removed, in that order.
    // Removing the last protocol of a handle made here also marks it dead. Entries already queued
    // for notify registrations stay, and NextPending drops them later.
    for (size_t i = done; i-- > 0;) p.UninstallProtocol(*Handle, pairs[i].first, pairs[i].second);
    *Handle = original;
  }
  p.RestoreTPL(old);
  return status;
}

EFI_STATUS EFIAPI SvcUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  SIM_GATE(UninstallMultipleProtocolInterfaces, true);
  auto& p = Live();
  std::vector<std::pair<const EFI_GUID*, void*>> pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const bool terminated = ReadProtocolPairs(args, &pairs);
  __builtin_ms_va_end(args);
  if (!terminated) {
    p.Mistake("UninstallMultipleProtocolInterfaces without a terminating NULL");
    return EFI_INVALID_PARAMETER;
  }
  HandleRec* h = p.FindHandle(Handle);
  if (h == nullptr) {
    if (Handle != nullptr) p.Mistake("UninstallMultipleProtocolInterfaces on an unknown handle");
    return EFI_INVALID_PARAMETER;
  }
  // Every pair is checked before anything is removed, so a refused call changes nothing: each
  // GUID once, installed on the handle with that interface, and not held open by a driver.
  for (size_t k = 0; k < pairs.size(); ++k) {
    const auto& [guid, iface] = pairs[k];
    // A repeated GUID would pass the checks below twice, then fail at its second removal because
    // the first had already taken the record away.
    for (size_t j = 0; j < k; ++j)
      if (CompareGuid(pairs[j].first, guid)) return EFI_INVALID_PARAMETER;
    InterfaceRec* i = p.FindInterface(h, *guid);
    if (i == nullptr || i->interface != iface) return EFI_INVALID_PARAMETER;
    for (const auto& o : i->opens)
      if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return EFI_INVALID_PARAMETER;
  }
  // Nothing left that UninstallProtocol could refuse.
  for (const auto& [guid, iface] : pairs) p.UninstallProtocol(Handle, guid, iface);
  return EFI_SUCCESS;
}

}  // namespace

void InstallProtocolServices(EFI_BOOT_SERVICES& bs) {
  bs.InstallProtocolInterface = SvcInstallProtocolInterface;
  bs.ReinstallProtocolInterface = SvcReinstallProtocolInterface;
  bs.UninstallProtocolInterface = SvcUninstallProtocolInterface;
  bs.HandleProtocol = SvcHandleProtocol;
  bs.RegisterProtocolNotify = SvcRegisterProtocolNotify;
  bs.LocateHandle = SvcLocateHandle;
  bs.LocateDevicePath = SvcLocateDevicePath;
  bs.OpenProtocol = SvcOpenProtocol;
  bs.CloseProtocol = SvcCloseProtocol;
  bs.OpenProtocolInformation = SvcOpenProtocolInformation;
  bs.ProtocolsPerHandle = SvcProtocolsPerHandle;
  bs.LocateHandleBuffer = SvcLocateHandleBuffer;
  bs.LocateProtocol = SvcLocateProtocol;
  bs.InstallMultipleProtocolInterfaces = SvcInstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = SvcUninstallMultipleProtocolInterfaces;
}

// The caller's pointer is used only as a key and is not read through, so an arbitrary value can be
// looked up. A dead handle and an unknown one both give null.
HandleRec* Platform::Impl::FindHandle(EFI_HANDLE h) {
  auto it = handleIndex.find(h);
  if (it == handleIndex.end() || !it->second->live) return nullptr;
  return it->second;
}

// Looks a handle up for a service; records the mistake when it is not null but unknown or gone.
static HandleRec* HandleFor(Platform::Impl& p, EFI_HANDLE h, const char* service) {
  if (h == nullptr) return nullptr;
  HandleRec* rec = p.FindHandle(h);
  if (rec == nullptr) p.Mistake(std::string(service) + " on an unknown handle");
  return rec;
}

// InstallProtocol refuses a GUID the handle already has, so the first match is the only one. The
// returned pointer dies when that protocol is uninstalled.
InterfaceRec* Platform::Impl::FindInterface(HandleRec* h, const EFI_GUID& guid) {
  for (auto& i : h->protocols)
    if (CompareGuid(&i->guid, &guid)) return i.get();
  return nullptr;
}

// Tells the registrations for `guid` about a new interface and signals their events.
static void NotifyInstall(Platform::Impl& p, HandleRec* h, const EFI_GUID& guid, void* iface) {
  // Going by index and reading size() on each round keeps the loop valid if code run by a signal
  // adds a registration.
  for (size_t i = 0; i < p.registrations.size(); ++i) {
    Registration* r = p.registrations[i].get();
    if (!r->live || !CompareGuid(&r->guid, &guid)) continue;
    // Queued before the signal, so that code run by the event already finds the interface when it
    // asks with its registration key.
    r->pending.emplace_back(h, iface);
    p.SignalEvent(r->event);
  }
}

EFI_STATUS Platform::Impl::InstallProtocol(EFI_HANDLE* handle, const EFI_GUID* guid, void* iface) {
  if (handle == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec* h = nullptr;
  if (*handle != nullptr) {
    h = HandleFor(*this, *handle, "InstallProtocolInterface");
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    if (FindInterface(h, *guid) != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    auto rec = std::make_unique<HandleRec>();
    rec->order = ++handleOrder;
    h = rec.get();
    handles.push_back(std::move(rec));
    handleIndex[h] = h;
    *handle = h;
  }
  auto i = std::make_unique<InterfaceRec>();
  i->guid = *guid;
  i->interface = iface;
  h->protocols.push_back(std::move(i));
  if (trace.Recording()) trace.Add("install", GuidText(*guid));
  NotifyInstall(*this, h, *guid, iface);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void* iface) {
  HandleRec* h = HandleFor(*this, handle, "UninstallProtocolInterface");
  if (h == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The caller's GUID may be the record's own (as ProtocolsPerHandle hands out), freed below.
  const EFI_GUID protocol = *guid;
  InterfaceRec* i = FindInterface(h, protocol);
  if (i == nullptr || i->interface != iface) return EFI_NOT_FOUND;
  for (const auto& o : i->opens)
    if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return EFI_ACCESS_DENIED;
  for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it) {
    if (it->get() == i) {
      h->protocols.erase(it);
      break;
    }
  }
  if (trace.Recording()) trace.Add("uninstall", GuidText(protocol));
  if (h->protocols.empty()) h->live = false;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::ReinstallProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void* oldIface, void* newIface) {
  HandleRec* h = HandleFor(*this, handle, "ReinstallProtocolInterface");
  if (h == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRec* i = FindInterface(h, *guid);
  if (i == nullptr || i->interface != oldIface) return EFI_NOT_FOUND;
  for (const auto& o : i->opens)
    if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return EFI_ACCESS_DENIED;
  i->interface = newIface;
  if (trace.Recording()) trace.Add("reinstall", GuidText(*guid));
  NotifyInstall(*this, h, *guid, newIface);
  return EFI_SUCCESS;
}

// The output is cleared before the handle and GUID are checked, so a failed lookup leaves null and
// not an old value. No open record is made, so CloseProtocol finds nothing to remove for this
// call.
EFI_STATUS Platform::Impl::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** iface) {
  if (iface == nullptr) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  HandleRec* h = HandleFor(*this, handle, "HandleProtocol");
  if (h == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRec* i = FindInterface(h, *guid);
  if (i == nullptr) return EFI_UNSUPPORTED;
  *iface = i->interface;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::OpenProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** iface, EFI_HANDLE agent,
                                        EFI_HANDLE controller, uint32_t attributes) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  // TEST_PROTOCOL only asks whether the protocol is there, so the output may be null and is left
  // untouched even on success.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (iface == nullptr) return EFI_INVALID_PARAMETER;
    *iface = nullptr;
  }
  HandleRec* h = HandleFor(*this, handle, "OpenProtocol");
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // The whole attribute value is compared, not single bits, so a mix such as GET_PROTOCOL with
  // EXCLUSIVE ends in the default case. The cases differ in which handles must be live besides the
  // target: none for the first three, agent and controller for child and driver opens, the agent
  // alone for EXCLUSIVE.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (HandleFor(*this, agent, "OpenProtocol") == nullptr || HandleFor(*this, controller, "OpenProtocol") == nullptr ||
          controller == handle)
        return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (HandleFor(*this, agent, "OpenProtocol") == nullptr || HandleFor(*this, controller, "OpenProtocol") == nullptr)
        return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (HandleFor(*this, agent, "OpenProtocol") == nullptr) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  InterfaceRec* i = FindInterface(h, *guid);
  if (i == nullptr) return EFI_UNSUPPORTED;
  if (attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
    // Without a driver model nothing can be disconnected to make way, so any holder wins.
    for (const auto& o : i->opens) {
      // This method adds at most one such record to an interface, since a second is turned away
      // here. The first one found therefore settles the result.
      bool held = o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
      if (!held) continue;
      // The same driver opening it again the same way (BY_DRIVER, or BY_DRIVER|EXCLUSIVE) is told
      // it already has it.
      if (o.agent == agent && o.attributes == attributes && (attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        if (iface != nullptr) *iface = i->interface;
        return EFI_ALREADY_STARTED;
      }
      return EFI_ACCESS_DENIED;
    }
  }
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    *iface = i->interface;
    bool merged = false;
    // The same agent, controller and attributes twice give one record with a count of 2, while a
    // different attribute value gives a second record.
    for (auto& o : i->opens) {
      if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
        ++o.count;
        merged = true;
      }
    }
    if (!merged) i->opens.push_back({agent, controller, attributes, 1});
  }
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::CloseProtocol(EFI_HANDLE handle, const EFI_GUID* guid, EFI_HANDLE agent,
                                         EFI_HANDLE controller) {
  HandleRec* h = HandleFor(*this, handle, "CloseProtocol");
  if (h == nullptr || guid == nullptr || HandleFor(*this, agent, "CloseProtocol") == nullptr) return EFI_INVALID_PARAMETER;
  if (controller != nullptr && HandleFor(*this, controller, "CloseProtocol") == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRec* i = FindInterface(h, *guid);
  if (i == nullptr) return EFI_NOT_FOUND;
  size_t before = i->opens.size();
  // One close removes the records of this agent and controller whatever their attributes and
  // count: a GET_PROTOCOL record with a count of 2 and a BY_DRIVER record both go. A null
  // controller matches only opens made with a null controller.
  std::erase_if(i->opens, [&](const OpenRecord& o) { return o.agent == agent && o.controller == controller; });
  return i->opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Returns a copy of the open records in pool memory, which the caller frees under the UEFI rules.
// The outputs are written only after the allocation worked, so a failure leaves them as they were.
EFI_STATUS Platform::Impl::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* guid,
                                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries, UINTN* count) {
  HandleRec* h = HandleFor(*this, handle, "OpenProtocolInformation");
  if (h == nullptr || guid == nullptr || entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRec* i = FindInterface(h, *guid);
  if (i == nullptr) return EFI_NOT_FOUND;
  void* buffer = nullptr;
  size_t n = i->opens.size();
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, n * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &buffer)))
    return EFI_OUT_OF_RESOURCES;
  auto* out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(buffer);
  for (size_t k = 0; k < n; ++k)
    out[k] = {i->opens[k].agent, i->opens[k].controller, i->opens[k].attributes, i->opens[k].count};
  *entries = out;
  *count = n;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count) {
  HandleRec* h = HandleFor(*this, handle, "ProtocolsPerHandle");
  if (h == nullptr || buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  void* out = nullptr;
  size_t n = h->protocols.size();
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, n * sizeof(EFI_GUID*), &out))) return EFI_OUT_OF_RESOURCES;
  auto** list = static_cast<EFI_GUID**>(out);
  // The array is the caller's to free, but its entries point into the interface records, so each
  // is valid only until that protocol is uninstalled.
  for (size_t k = 0; k < n; ++k) list[k] = &h->protocols[k]->guid;
  *buffer = list;
  *count = n;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::RegisterProtocolNotify(const EFI_GUID* guid, EFI_EVENT event, void** registration) {
  if (guid == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  EventRec* e = FindEvent(event);
  if (e == nullptr) {
    if (event != nullptr) Mistake("RegisterProtocolNotify with an unknown or closed event");
    return EFI_INVALID_PARAMETER;
  }
  auto r = std::make_unique<Registration>();
  r->guid = *guid;
  r->event = e;
  // The record's address is the key given to the caller, and registrationIndex lets later calls
  // check a key without reading through it. Nothing is queued here, so interfaces installed before
  // this call are not reported.
  Registration* raw = r.get();
  registrations.push_back(std::move(r));
  registrationIndex[raw] = raw;
  *registration = raw;
  return EFI_SUCCESS;
}

// The registration's next interface still installed, dropping ones removed since.
static bool NextPending(Registration* r, bool take, HandleRec** handle, void** iface) {
  // With take false the found entry stays in front for a later call; with take true it is
  // consumed. Stale entries are dropped either way: if A is gone from a queue of A, B, a peek
  // drops A and returns B, and the next take returns B again and empties the queue.
  while (!r->pending.empty()) {
    auto [h, i] = r->pending.front();
    bool present = false;
    // A dead handle can still be read because its record is kept. GUID and interface must both
    // match, so an entry whose pointer ReinstallProtocol has since replaced counts as gone.
    if (h->live) {
      for (const auto& p : h->protocols)
        if (CompareGuid(&p->guid, &r->guid) && p->interface == i) present = true;
    }
    if (!present) {
      r->pending.pop_front();
      continue;
    }
    *handle = h;
    *iface = i;
    if (take) r->pending.pop_front();
    return true;
  }
  return false;
}

EFI_STATUS Platform::Impl::Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key,
                                  std::vector<HandleRec*>* out) {
  out->clear();
  switch (type) {
    case AllHandles:
      for (auto& h : handles)
        if (h->live) out->push_back(h.get());
      break;
    case ByProtocol:
      if (guid == nullptr) return EFI_INVALID_PARAMETER;
      for (auto& h : handles)
        if (h->live && FindInterface(h.get(), *guid) != nullptr) out->push_back(h.get());
      break;
    case ByRegisterNotify: {
      auto it = registrationIndex.find(key);
      if (key == nullptr || it == registrationIndex.end() || !it->second->live) return EFI_INVALID_PARAMETER;
      HandleRec* h;
      void* iface;
      // This is a peek and gives at most one handle. The caller takes the entry only once the
      // handle can be delivered, so a too small buffer or a failed allocation does not lose it.
      if (NextPending(it->second, false, &h, &iface)) out->push_back(h);
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return out->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key, UINTN* size,
                                        EFI_HANDLE* buffer) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<HandleRec*> found;
  EFI_STATUS s = Search(type, guid, key, &found);
  if (EFI_ERROR(s)) return s;
  UINTN need = found.size() * sizeof(EFI_HANDLE);
  // Three 8-byte handles need 24 bytes. The size is compared before the buffer is checked, so the
  // usual first call with size 0 and a null buffer learns the needed size instead of getting a
  // parameter error.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < found.size(); ++i) buffer[i] = found[i];
  *size = need;
  // The handle is now in the caller's buffer, so the entry is consumed. Search has already found
  // this key, so the index lookup cannot insert an empty one.
  if (type == ByRegisterNotify) {
    HandleRec* h;
    void* iface;
    NextPending(registrationIndex[key], true, &h, &iface);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key,
                                              UINTN* count, EFI_HANDLE** buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  std::vector<HandleRec*> found;
  EFI_STATUS s = Search(type, guid, key, &found);
  if (EFI_ERROR(s)) return s;
  void* out = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &out)))
    return EFI_OUT_OF_RESOURCES;
  auto* list = static_cast<EFI_HANDLE*>(out);
  for (size_t i = 0; i < found.size(); ++i) list[i] = found[i];
  // Done after the allocation, so a call that ran out of memory can be repeated and get the same
  // handle.
  if (type == ByRegisterNotify) {
    HandleRec* h;
    void* iface;
    NextPending(registrationIndex[key], true, &h, &iface);
  }
  *count = found.size();
  *buffer = list;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::LocateProtocol(const EFI_GUID* guid, void* registration, void** iface) {
  if (iface == nullptr) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  // With a registration the GUID must still be given but takes no part in the choice. A successful
  // call consumes one pending interface, so repeated calls step through the new ones until
  // EFI_NOT_FOUND.
  if (registration != nullptr) {
    auto it = registrationIndex.find(registration);
    if (it == registrationIndex.end() || !it->second->live) {
      Mistake("LocateProtocol with an unknown or closed registration key");
      return EFI_INVALID_PARAMETER;
    }
    HandleRec* h;
    void* i;
    if (!NextPending(it->second, true, &h, &i)) return EFI_NOT_FOUND;
    *iface = i;
    return EFI_SUCCESS;
  }
  // Without a registration the oldest live handle that has the protocol supplies the interface,
  // and nothing is consumed.
  for (auto& h : handles) {
    if (!h->live) continue;
    if (InterfaceRec* i = FindInterface(h.get(), *guid)) {
      *iface = i->interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The first instance of `path` (up to its first end node), its size without that end node, or
// npos when the path is malformed.
static size_t FirstInstanceSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
  constexpr size_t kMax = 65536;
  size_t off = 0;
  while (off + 4 <= kMax) {
    // A node starts with a type byte, a subtype byte and a 16-bit little-endian length that
    // includes this 4-byte header, so length bytes 0C 00 mean 12. Joining them by hand needs no
    // alignment.
    size_t len = p[off + 2] | (p[off + 3] << 8);
    // A length of zero would keep the walk on the same node forever, and one below 4 cannot even
    // cover the header. The cap bounds the walk when no end node comes.
    if (len < 4 || off + len > kMax) return SIZE_MAX;
    // The subtype is not looked at, so the end of an instance stops the walk as well as the end of
    // the path. Nodes of 12 and 6 bytes before it give 18; a lone end node gives 0.
    if (p[off] == END_DEVICE_PATH_TYPE) return off;
    off += len;
  }
  return SIZE_MAX;
}

// Finds the handle whose device path is the longest prefix of the source. For source nodes of 12,
// 6 and 10 bytes and handles with paths of 12 and 18, the second wins and *path moves on 18 bytes,
// to the 10-byte node. A handle matching all 28 would leave *path on the end node.
EFI_STATUS Platform::Impl::LocateDevicePath(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                            EFI_HANDLE* device) {
  if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
  size_t sourceSize = FirstInstanceSize(*path);
  if (sourceSize == SIZE_MAX) return EFI_INVALID_PARAMETER;
  HandleRec* best = nullptr;
  size_t bestSize = 0;
  for (auto& h : handles) {
    if (!h->live || FindInterface(h.get(), *guid) == nullptr) continue;
    InterfaceRec* dp = FindInterface(h.get(), EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (dp == nullptr || dp->interface == nullptr) continue;
    size_t size = FirstInstanceSize(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(dp->interface));
    // A longer path cannot be a prefix, and skipping it keeps memcmp inside the source. Node
    // lengths are among the compared bytes, so a match also ends at a node boundary of the source.
    if (size == SIZE_MAX || size > sourceSize) continue;
    if (std::memcmp(dp->interface, *path, size) != 0) continue;
    // Only a strictly longer match replaces the best, so of equal paths the oldest handle wins.
    if (best == nullptr || size > bestSize) {
      best = h.get();
      bestSize = size;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*path) + bestSize);
  return EFI_SUCCESS;
}

// ---- Platform inspection of the database.

std::vector<ProtocolRecord> Platform::Protocols() const {
  // The result is a snapshot with one entry per installed protocol, and later installs or removals
  // do not change it.
  std::vector<ProtocolRecord> out;
  for (const auto& h : impl_->handles) {
    if (!h->live) continue;
    for (const auto& i : h->protocols) out.push_back({h.get(), i->guid, i->interface});
  }
  return out;
}

// Null can mean that no live handle has the protocol or that it was installed with a null
// interface; Protocols() tells the two apart.
void* Platform::FindProtocol(const EFI_GUID& guid) const {
  for (const auto& h : impl_->handles) {
    if (!h->live) continue;
    for (const auto& i : h->protocols)
      if (CompareGuid(&i->guid, &guid)) return i->interface;
  }
  return nullptr;
}

// A handle has a GUID at most once, so it is not listed twice. No match gives an empty list, not
// an error.
std::vector<EFI_HANDLE> Platform::HandlesWith(const EFI_GUID& guid) const {
  std::vector<EFI_HANDLE> out;
  for (const auto& h : impl_->handles) {
    if (!h->live) continue;
    for (const auto& i : h->protocols)
      if (CompareGuid(&i->guid, &guid)) out.push_back(h.get());
  }
  return out;
}

}  // namespace sim
