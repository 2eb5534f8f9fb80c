/*
 * Inflates a whole zlib stream in one libdeflate call, on a decompressor that each thread keeps
 * for itself, and turns the result into zlib's codes.
 */
#include "printjobs/protocol/PacketInflate.h"

#include <libdeflate.h>

#include <memory>

namespace {

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One per thread, made on the first packet and freed when the thread ends.
libdeflate_decompressor* ThreadDecompressor()
{
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor;
    if (!decompressor) decompressor.reset(libdeflate_alloc_decompressor());
    return decompressor.get();
}

}  // namespace

int InflatePacket(Bytef* out, uLongf* size, const Bytef* in, uLong inSize)
{
    libdeflate_decompressor* decompressor = ThreadDecompressor();
    if (decompressor == nullptr) return Z_MEM_ERROR;
    std::size_t made = 0;
    // Asking for the size made lets a stream come out short: 60 bytes into a room of 100 succeed
    // and *size becomes 60. With a null pointer here libdeflate would insist on exactly 100.
    const libdeflate_result rc = libdeflate_zlib_decompress(decompressor, in, inSize, out, *size, &made);
    switch (rc) {
    case LIBDEFLATE_SUCCESS: *size = static_cast<uLongf>(made); return Z_OK;
    case LIBDEFLATE_INSUFFICIENT_SPACE: return Z_BUF_ERROR;
    default: return Z_DATA_ERROR;
    }
}
