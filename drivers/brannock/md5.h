// MD5 (RFC 1321), the only hash CHAP uses here. Our own code: the driver
// carries no crypto library.
#pragma once

#include "uefi/types.h"

inline constexpr UINTN MD5_DIGEST_SIZE = 16;
inline constexpr UINTN MD5_BLOCK_SIZE = 64;

struct MD5_CONTEXT {
  // EFI_SUCCESS while data may be added; EFI_ALREADY_STARTED once the padding
  // is in.
  EFI_STATUS Status;
  UINT64 Length;  // bytes absorbed so far
  UINT32 State[4];
  UINT8 Buffer[MD5_BLOCK_SIZE];
  UINTN Count;  // bytes held in Buffer
};

// Zeroes the context and loads the initial state.
EFI_STATUS Md5ContextInit(MD5_CONTEXT *Context);

// Absorbs Length bytes. A context that is already padded keeps its status
// (EFI_ALREADY_STARTED) and absorbs nothing.
EFI_STATUS Md5ContextUpdate(MD5_CONTEXT *Context, const VOID *Data, UINTN Length);

// Pads (once), writes the 16-byte digest and zeroes the whole context, so no
// trace of the hashed secret stays in it.
EFI_STATUS Md5ContextFinal(MD5_CONTEXT *Context, UINT8 *Digest);
