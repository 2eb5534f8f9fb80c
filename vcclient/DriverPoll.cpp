// The driver's poll: what the client streams have ready goes to the server, and the job statistics.
#include "platform/Error.h"
#include "vcclient/ClientStreamVd.h"
#include "vcclient/Logger.h"
#include "vcclient/OrvClntVD.h"

namespace Orvalis::VirtualChannel {

namespace {

constexpr const char16_t* kFile = u"OrvClntVD";

using Logging::kLogError;
using Logging::kLogInformation;
using Logging::kLogStatistics;

bool IsQuietReadResult(DWORD code)
{
    return code == ERROR_NO_DATA || code == ERROR_OPERATION_ABORTED || code == ERROR_IO_INCOMPLETE;
}

// Sends the index's first `count` outbound bytes and folds the send into the poll's result: data
// sent or held back for want of room, the poll goes on; any other failure of the host ends it.
bool Deliver(int index, DWORD count, int& result)
{
    CJobStatistics& s = Driver().statistics;
    if (s.on) s.channel.Restart();
    const int sent = SendToServer(index, count);
    if (s.on) s.channelTime += s.channel.Elapsed();
    if (sent == CLIENT_STATUS_SUCCESS || sent == CLIENT_STATUS_NO_DATA) {
        if (result == CLIENT_STATUS_NO_DATA) result = CLIENT_STATUS_SUCCESS;
        return true;
    }
    result = sent;
    return sent == CLIENT_ERROR_NO_OUTBUF;
}

}  // namespace

int DriverPoll(PVD vd, void* poll, PUSHORT)
{
    CDriverState& d = Driver();
    if (!d.firstPollDone) {
        ORV_VCLOG(kLogInformation, kFile, "DriverPoll() called first time");
        d.firstPollDone = true;
    }
    if (vd == nullptr || poll == nullptr) return -1;
    CJobStatistics& s = d.statistics;
    int result = CLIENT_STATUS_NO_DATA;
    for (int i = 0; i < kChannelCount; ++i) {
        if (d.streams[i].IsEmpty()) continue;
        CClientStream& stream = *d.streams[i];
        if (d.pending[i] != 0) {
            // What the host had no room for goes out first; the stream is read again at the next poll.
            if (!Deliver(i, d.pending[i], result)) return result;
            continue;
        }
        if (d.handles[i] == 0) {
            // The print connection opens only on its command byte; the request channel on demand.
            if (i == 0) continue;
            if (const DWORD rc = stream.Open(&d.handles[i]); rc != 0) {
                d.handles[i] = 0;
                ORV_VCLOG(kLogError, kFile, "CClientStream::Open failed with", rc);
                continue;
            }
        }
        if (i == 0 && s.on) s.client.Restart();
        DWORD count = 0;
        const DWORD room = d.outbound[i].GetData() != nullptr ? d.outbound[i].GetSize() : 0;
        if (room == 0) continue;
        const DWORD code = stream.Read(d.handles[i], d.outbound[i].GetData(), room, &count, kPollReadTimeout);
        if (IsQuietReadResult(code)) continue;
        if (i == 1 && code == kConnectionEnded) {
            // The request connection refused what the server sent; a fresh one takes the next arrival.
            ORV_VCLOG(kLogInformation, kFile, "Request connection ended");
            stream.Close(d.handles[1]);
            d.handles[1] = 0;
            continue;
        }
        if (code != 0) {
            ORV_VCLOG(kLogError, kFile, "CClientStream::Read failed with", code);
            continue;
        }
        // A stream never hands over more than the room it was given.
        if (count == 0 || count > room) continue;
        if (i == 0 && s.on) s.clientTime += s.client.Elapsed();
        if (!Deliver(i, count, result)) return result;
    }
    return result;
}

int SendToServer(int index, DWORD count)
{
    CDriverState& d = Driver();
    if (index < 0 || index >= kChannelCount || count > d.outbound[index].GetSize()) return -1;
    const CHostOutput& out = d.output[index];
    if (out.reserve == nullptr || out.header == nullptr || out.append == nullptr || out.write == nullptr) return -1;
    const auto n = static_cast<USHORT>(count);
    // Until the host has taken them, the bytes stay queued for this channel.
    d.pending[index] = count;
    if (out.reserve(out.wd, static_cast<USHORT>(n + 4)) != 0) {
        ORV_VCLOG(kLogError, kFile, "OutBufReserve for ", count, " bytes failed");
        return CLIENT_ERROR_NO_OUTBUF;
    }
    if (const int rc = out.header(out.wd, d.channels[index], n); rc != 0) {
        ORV_VCLOG(kLogError, kFile, "AppendVdHeader failed with error ", rc);
        return rc;
    }
    if (const int rc = out.append(out.wd, d.outbound[index].GetData(), n); rc != 0) {
        ORV_VCLOG(kLogError, kFile, "OutBufAppend failed with error ", rc);
        return rc;
    }
    // Appended, the bytes are the host's: a failing write is not a reason to send them twice.
    d.pending[index] = 0;
    if (const int rc = out.write(out.wd); rc != 0) {
        ORV_VCLOG(kLogError, kFile, "OutBufWrite failed with error ", rc);
        return rc;
    }
    ORV_VCLOG(kLogInformation, kFile, "Sent ", count, " bytes to server");
    return 0;
}

void ReportJobStatistics(double jobDuration, double clientTime, double channelTime)
{
    const double wait = jobDuration - channelTime - clientTime;
    // A job of no measurable duration has no share of waiting, rather than a division by zero.
    const double percentage = jobDuration != 0 ? wait / jobDuration * 100 : 0.0;
    ORV_VCLOG(kLogStatistics, kFile, " ");
    ORV_VCLOG(kLogStatistics, kFile, "#######  Statistic ########");
    ORV_VCLOG(kLogStatistics, kFile, "Duration of job: ", jobDuration, " milliseconds");
    ORV_VCLOG(kLogStatistics, kFile, "Client time:     ", clientTime, " milliseconds");
    ORV_VCLOG(kLogStatistics, kFile, "VC time:         ", channelTime, " milliseconds");
    ORV_VCLOG(kLogStatistics, kFile, "Wait time:       ", wait, " milliseconds");
    ORV_VCLOG(kLogStatistics, kFile, "Percentage Wait: ", percentage, " %");
    ORV_VCLOG(kLogStatistics, kFile, " ");
}

}  // namespace Orvalis::VirtualChannel
