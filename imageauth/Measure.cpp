// The measurement hand-off: every non-firmware image that passed verification goes to the board's
// image measurement service, after the disk it was read from. The driver itself hashes nothing
// for measurement.
#include "imageauth/DevicePathCopy.h"
#include "imageauth/VerifyState.h"
#include "support/frame/Frame.h"
#include "support/uefi/BlockIo.h"
#include "support/uefi/Tcg.h"  // EFI_TCG_PROTOCOL (TPM 1.2): only its presence is looked at

namespace {

constexpr UINT8 END_NODE_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL);

bool DiskMeasurementWanted() {
  void* tcg = nullptr;
  if (!EFI_ERROR(gFrame.BootServices->LocateProtocol(&EFI_TCG_PROTOCOL_GUID, nullptr, &tcg))) return true;
  if (gVerify.Pcd == nullptr) {
    void* pcd = nullptr;
    if (EFI_ERROR(gFrame.BootServices->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, &pcd))) return false;
    gVerify.Pcd = static_cast<PCD_PROTOCOL*>(pcd);
  }
  return gVerify.Pcd->GetBool(PCD_TOKEN_MEASURE_DISK) != 0;
}

// Tries each hard-drive node of the image's path as the end of the disk's path: the first prefix
// that a block I/O handle owns and the service measures ends the search. The copy is made into a
// well-formed path ending there (an end node of length 4) for the call, then restored.
void MeasureDiskOf(const EFI_DEVICE_PATH_PROTOCOL* file) {
  const UINTN size = DevicePathValidSize(file);
  EFI_DEVICE_PATH_PROTOCOL* copy = DuplicateDevicePath(file);
  if (copy == nullptr) return;
  auto* bytes = reinterpret_cast<UINT8*>(copy);
  for (UINTN at = 0; at + END_NODE_LENGTH <= size;) {
    auto* node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes + at);
    if (IsDevicePathEnd(node)) break;
    UINT16 length = DevicePathNodeLength(node);
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP) {
      node->Type = END_DEVICE_PATH_TYPE;
      node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
      node->Length[0] = END_NODE_LENGTH;
      node->Length[1] = 0;
      EFI_DEVICE_PATH_PROTOCOL* remaining = copy;
      EFI_HANDLE device = nullptr;
      bool measured = !EFI_ERROR(gFrame.BootServices->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &device)) &&
                      !EFI_ERROR(gVerify.Measurement->MeasureDisk(copy));
      node->Type = MEDIA_DEVICE_PATH;
      node->SubType = MEDIA_HARDDRIVE_DP;
      node->Length[0] = static_cast<UINT8>(length);
      node->Length[1] = static_cast<UINT8>(length >> 8);
      if (measured) break;
    }
    at += length;
  }
  PoolFree(copy);
}

}  // namespace

EFI_STATUS MeasureImageHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL* File, void* FileBuffer, UINTN FileSize,
                               BOOLEAN) {
  if (gVerify.Measurement == nullptr) {
    void* service = nullptr;
    if (EFI_ERROR(gFrame.BootServices->LocateProtocol(&IMAGE_MEASUREMENT_PROTOCOL_GUID, nullptr, &service)) ||
        service == nullptr)
      return EFI_SUCCESS;
    gVerify.Measurement = static_cast<IMAGE_MEASUREMENT_PROTOCOL*>(service);
  }
  ImageInfo info;
  EFI_STATUS status = ValidateImage(FileBuffer, FileSize, &info);
  if (EFI_ERROR(status)) return status;
  if (File != nullptr && ClassifyImageOrigin(File) == ORIGIN_FIRMWARE) return EFI_SUCCESS;

  EFI_DEVICE_PATH_PROTOCOL* copy = DuplicateDevicePath(File);
  if (File != nullptr && DiskMeasurementWanted()) MeasureDiskOf(File);
  gVerify.Measurement->MeasurePeImage(nullptr, FileBuffer, FileSize, info.ImageAddress, info.ImageType, 0, copy);
  if (copy != nullptr) PoolFree(copy);
  return EFI_SUCCESS;
}
