// Streams of bytes in the COM shape (IStream) and the memory stream of CreateStreamOnHGlobal, the
// form in which the print ticket API takes and gives its XML documents.
#pragma once

#include <cstdint>

#include "platform/Ole.h"
#include "platform/WinTypes.h"

struct LARGE_INTEGER {
    LONGLONG QuadPart;
};
struct ULARGE_INTEGER {
    ULONGLONG QuadPart;
};
using HGLOBAL = void*;

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHresult(0x80030001);
constexpr HRESULT STG_E_MEDIUMFULL = MakeHresult(0x80030070);

// ISequentialStream (Read, Write) is in platform/Ole.h.
struct IStream : ISequentialStream {
    // A position before the start is STG_E_INVALIDFUNCTION; one past the end is allowed (a write there
    // fills the gap with zeros).
    virtual HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER libNewSize) = 0;

protected:
    ~IStream() = default;
};

// A new, empty memory stream with one reference. Only a null memory block is supported (the stream
// keeps its own bytes); `deleteOnRelease` is then of no account. E_INVALIDARG otherwise.
HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm);
