// Inflating one print-data packet: a whole zlib stream whose inflated size the packet header gives,
// so it is done in one call into a buffer of that size, without the streaming state of zlib's
// inflate. Answers in zlib's codes, as uncompress does, so callers tell the failures apart alike.
#pragma once

#include <zlib.h>

// Inflates `inSize` bytes at `in` into `out`, which has room for *size bytes; *size becomes the number
// of bytes made. Z_OK; Z_BUF_ERROR when the stream inflates to more than the room; Z_DATA_ERROR for a
// damaged, cut or dictionary stream; Z_MEM_ERROR when no decompressor could be had. Bytes after the
// stream's end are ignored, as uncompress ignores them.
int InflatePacket(Bytef* out, uLongf* size, const Bytef* in, uLong inSize);
