// The UEFI image security databases ("db", "dbx", "dbt"): the vendor GUID of their variables,
// the EFI_SIGNATURE_LIST layout they hold, the signature types, and the Authenticode certificate
// table entry (WIN_CERTIFICATE) of a signed PE/COFF image.
#pragma once

#include "support/uefi/UefiBase.h"

inline constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

inline constexpr EFI_GUID EFI_CERT_SHA1_GUID = {0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}};
inline constexpr EFI_GUID EFI_CERT_SHA256_GUID = {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
inline constexpr EFI_GUID EFI_CERT_SHA384_GUID = {0xFF3E5307, 0x9FD0, 0x48C9, {0x85, 0xF1, 0x8A, 0xD5, 0x6C, 0x70, 0x1E, 0x01}};
inline constexpr EFI_GUID EFI_CERT_SHA512_GUID = {0x093E0FAE, 0xA6C4, 0x4F50, {0x9F, 0x1B, 0xD4, 0x1E, 0x2B, 0x89, 0xC1, 0x9A}};
inline constexpr EFI_GUID EFI_CERT_X509_GUID = {0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
inline constexpr EFI_GUID EFI_CERT_X509_SHA256_GUID = {0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}};
inline constexpr EFI_GUID EFI_CERT_X509_SHA384_GUID = {0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}};
inline constexpr EFI_GUID EFI_CERT_X509_SHA512_GUID = {0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}};
inline constexpr EFI_GUID EFI_CERT_TYPE_PKCS7_GUID = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};

// EFI_SIGNATURE_LIST: the fixed header; SignatureHeaderSize bytes of header and the entries follow.
inline constexpr UINTN SIGNATURE_LIST_HEADER_SIZE = 28;
inline constexpr UINTN SIGNATURE_LIST_LIST_SIZE_OFFSET = 16;
inline constexpr UINTN SIGNATURE_LIST_HEADER_SIZE_OFFSET = 20;
inline constexpr UINTN SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET = 24;
// EFI_SIGNATURE_DATA: SignatureOwner (a GUID), then the data.
inline constexpr UINTN SIGNATURE_DATA_OWNER_SIZE = 16;
// An EFI_CERT_X509_SHA* entry: the to-be-signed hash, then the revocation time (EFI_TIME).
inline constexpr UINTN EFI_TIME_SIZE = 16;

// WIN_CERTIFICATE: dwLength (UINT32), wRevision (UINT16), wCertificateType (UINT16), then data;
// the WIN_CERTIFICATE_UEFI_GUID form has a CertType GUID before its data.
inline constexpr UINTN WIN_CERTIFICATE_HEADER_SIZE = 8;
inline constexpr UINTN WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE = 24;
inline constexpr UINT16 WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
inline constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
