// The one copy of a file's content, under every command that copies a
// user's file (a move or quarantine across file systems and its rollback,
// an offload's copies and what its rollback copies back): the data of an
// open regular file is written to another open file, and its holes (found
// with SEEK_DATA/SEEK_HOLE, kit/blake3.h's reader) are left holes, so that
// a copy takes the blocks its source took: a disk image of 64 MiB holding
// 512 KiB of data takes 512 KiB again, not 64 MiB. The copy is given the
// source's length, so a file that ends in a hole keeps its size. Everything
// read may be hashed on the way, a hole as the zeros it reads as, so that
// the digest of a copy is the digest of its source's whole content.
//
// Thread rules: reentrant; the descriptors are the caller's, used by one
// thread at a time.
#pragma once

#include <expected>

#include "kit/blake3.h"

namespace kit {

// Copies what is left to read of `in` (from its offset to its end) to `out`
// from its offset on, the data written and the holes skipped, and leaves
// `out` as long as what was copied. With `hasher`, every byte read is
// hashed, holes as zeros. The error is the errno of the read or the write
// that failed (EAGAIN: a sparse file cut shorter while it was read); what
// was written by then is the caller's to remove.
std::expected<void, int> copy_file_data(int in, int out, Blake3Hasher* hasher = nullptr);

}  // namespace kit
