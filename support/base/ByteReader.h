// A bounds-checked reader over outside bytes (tables, images, device paths, AML). Every read
// checks the remaining length first, catches offset wrap-around, and on failure neither moves
// nor writes its output, so a parser can stop at the first bad field with its state intact.
#pragma once

#include "support/uefi/UefiBase.h"

class ByteReader {
 public:
  constexpr ByteReader() = default;
  constexpr ByteReader(const UINT8* data, UINTN size) : data_(data), size_(data ? size : 0) {}

  constexpr UINTN Size() const { return size_; }
  constexpr UINTN Offset() const { return offset_; }
  constexpr UINTN Remaining() const { return size_ - offset_; }
  constexpr const UINT8* Data() const { return data_; }
  constexpr const UINT8* Here() const { return data_ + offset_; }

  // True when [offset, offset + length) lies inside the buffer (no wrap-around).
  constexpr bool Covers(UINTN offset, UINTN length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  [[nodiscard]] constexpr bool Seek(UINTN offset) {
    if (offset > size_) return false;
    offset_ = offset;
    return true;
  }
  [[nodiscard]] constexpr bool Skip(UINTN length) {
    if (length > Remaining()) return false;
    offset_ += length;
    return true;
  }

  // Little-endian unsigned reads.
  [[nodiscard]] bool U8(UINT8* out) { return ReadLe(out, 1); }
  [[nodiscard]] bool U16(UINT16* out) { return ReadLe(out, 2); }
  [[nodiscard]] bool U32(UINT32* out) { return ReadLe(out, 4); }
  [[nodiscard]] bool U64(UINT64* out) { return ReadLe(out, 8); }
  [[nodiscard]] bool Bytes(void* out, UINTN length) {
    if (length > Remaining()) return false;
    auto* d = static_cast<UINT8*>(out);
    for (UINTN i = 0; i < length; ++i) d[i] = data_[offset_ + i];
    offset_ += length;
    return true;
  }

  // Reads at an absolute offset without moving.
  template <typename T>
  [[nodiscard]] bool PeekAt(UINTN offset, T* out) const {
    if (!Covers(offset, sizeof(T))) return false;
    UINT64 v = 0;
    for (UINTN i = 0; i < sizeof(T); ++i) v |= static_cast<UINT64>(data_[offset + i]) << (8 * i);
    *out = static_cast<T>(v);
    return true;
  }

  // A reader over [offset, offset + length) of this one, or an empty reader when out of range.
  [[nodiscard]] ByteReader Sub(UINTN offset, UINTN length) const {
    return Covers(offset, length) ? ByteReader(data_ + offset, length) : ByteReader();
  }

 private:
  template <typename T>
  bool ReadLe(T* out, UINTN width) {
    if (!PeekAt(offset_, out)) return false;
    offset_ += width;
    return true;
  }

  const UINT8* data_ = nullptr;
  UINTN size_ = 0;
  UINTN offset_ = 0;
};
