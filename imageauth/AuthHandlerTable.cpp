// The handler table every check runs through, and the device-path policy handler.
#include "imageauth/ImageAuth.h"
#include "support/base/BaseLib.h"
#include "support/frame/Frame.h"

namespace {

// Keeps one ordered handler list in gImageAuth and runs its eligible handlers until one returns an
// error. Registration places measuring handlers behind the others, so an error from a
// non-measuring handler ends the dispatch before they run. The device-path handler fits the same
// signature and turns a policy's answer into a status.
constexpr UINT32 AUTH_IMAGE_OPERATIONS = AUTH_OP_VERIFY | AUTH_OP_DEFER | AUTH_OP_MEASURE;
constexpr UINT32 AUTH_NON_IMAGE_OPERATIONS = AUTH_OP_CONNECT | AUTH_OP_AUTH_STATE;

// The old array is freed only after its entries are copied, so a failed allocation leaves the
// table as it was.
bool GrowHandlerTable(AuthHandlerTable* table) {
  const UINT32 capacity = table->Capacity + AUTH_HANDLER_TABLE_GROWTH;
  auto* entries = static_cast<AuthHandlerEntry*>(PoolAllocateZeroed(capacity * sizeof(AuthHandlerEntry)));
  if (entries == nullptr) return false;
  if (table->Entries != nullptr) {
    CopyMem(entries, table->Entries, table->Count * sizeof(AuthHandlerEntry));
    PoolFree(table->Entries);
  }
  table->Entries = entries;
  table->Capacity = capacity;
  return true;
}

}  // namespace

EFI_STATUS RegisterAuthHandler(AUTH_HANDLER handler, UINT32 mask) {
  AuthHandlerTable* table = &gImageAuth.Handlers;
  // Both bits are needed: a mask with AUTH_OP_VERIFY alone leaves VerifierLost unchanged.
  const bool verifier = (mask & (AUTH_OP_VERIFY | AUTH_OP_NEEDS_IMAGE)) == (AUTH_OP_VERIFY | AUTH_OP_NEEDS_IMAGE);
  if (table->Count == table->Capacity && !GrowHandlerTable(table)) {
    if (verifier) table->VerifierLost = TRUE;
    return EFI_OUT_OF_RESOURCES;
  }
  if (verifier) table->VerifierLost = FALSE;
  if ((mask & AUTH_OP_MEASURE) != 0) {
    table->Entries[table->Count] = {mask, handler};
    ++table->MeasuringCount;
  } else {
    // The measuring handlers stay last: each moves one place towards the end, last first.
    for (UINT32 i = table->Count; i > table->Count - table->MeasuringCount; --i) table->Entries[i] = table->Entries[i - 1];
    // With three entries, one of them measuring, entry 2 has moved to 3 and the new handler takes
    // index 2.
    table->Entries[table->Count - table->MeasuringCount] = {mask, handler};
  }
  ++table->Count;
  return EFI_SUCCESS;
}

EFI_STATUS DispatchAuthHandlers(UINT32 operation, UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file,
                                void* fileBuffer, UINTN fileSize, BOOLEAN bootPolicy) {
  if (file == nullptr && fileBuffer == nullptr) return EFI_INVALID_PARAMETER;
  // Count and entries are read afresh on every pass: a handler may register another.
  for (UINT32 i = 0; i < gImageAuth.Handlers.Count; ++i) {
    // Copied by value, since a handler that registers another can make the table grow and free
    // this array.
    const AuthHandlerEntry entry = gImageAuth.Handlers.Entries[i];
    const UINT32 kinds = fileBuffer != nullptr ? AUTH_IMAGE_OPERATIONS : AUTH_NON_IMAGE_OPERATIONS;
    // The two tests may match on different bits: with image bytes, mask 0x09 passes the first by
    // its verify bit, and operation 0x08 then matches its connect bit.
    if ((entry.Mask & kinds) == 0 || (operation & entry.Mask) == 0) continue;
    const EFI_STATUS status = entry.Handler(authenticationStatus, file, fileBuffer, fileSize, bootPolicy);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DevicePathPolicyHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL* file, void*, UINTN, BOOLEAN) {
  if (file == nullptr) return EFI_SUCCESS;
  if (gImageAuth.DevicePathPolicy == nullptr) {
    void* policy = nullptr;
    // Without the protocol the path passes, and the next call looks again.
    if (EFI_ERROR(gFrame.BootServices->LocateProtocol(&DEVICE_PATH_POLICY_PROTOCOL_GUID, nullptr, &policy)) ||
        policy == nullptr)
      return EFI_SUCCESS;
    gImageAuth.DevicePathPolicy = static_cast<DEVICE_PATH_POLICY_PROTOCOL*>(policy);
  }
  UINT32 result = 0;
  const EFI_STATUS status = gImageAuth.DevicePathPolicy->CheckDevicePath(gImageAuth.DevicePathPolicy, file, &result);
  // A warning or error from the policy passes the path, even with a blocked result.
  return status == EFI_SUCCESS && result == DEVICE_PATH_POLICY_BLOCKED ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}
