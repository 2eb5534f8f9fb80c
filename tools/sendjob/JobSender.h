// A print server's end of the print connection, for people: lists a service's printers and sends a
// file to one of them as a print job. Each exchange is one connection, as the service takes one
// command per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Winsock.h"

namespace sendjob {

struct PrinterEntry {
    std::uint16_t id = 0;
    std::string printerClass;
    std::string name;
    std::string driver;
    bool isDefault = false;
};

// What went wrong, in words for the person at the terminal.
struct Failure {
    std::string text;
};

class CJobSender {
public:
    using Report = std::function<void(const std::string&)>;

    CJobSender(std::string host, std::string port, Report report);
    ~CJobSender();
    CJobSender(const CJobSender&) = delete;
    CJobSender& operator=(const CJobSender&) = delete;

    // The printers the service offers (command 14), in the order it sends them.
    std::vector<PrinterEntry> ListPrinters();

    // Finds a printer by its ID in decimal or by its name (letter case ignored, as the service does).
    static std::optional<PrinterEntry> Find(const std::vector<PrinterEntry>& printers, const std::string& which);

    // Sends the bytes as one job (command 13: job header, then zlib packets of packetSize bytes each),
    // reporting each acknowledgement; progress(sent, total) after each packet.
    void SendJob(std::uint16_t printerId, const std::string& user, const std::string& document,
                 const std::string& data, std::size_t packetSize,
                 const std::function<void(std::size_t, std::size_t)>& progress);

private:
    void Connect();
    void Close();
    void SendHeader(std::uint16_t printerId, std::uint32_t command);
    void SendAll(const std::string& bytes);
    std::string ReceiveExactly(std::size_t count, const char* what);
    std::uint8_t ExpectAck(const char* step, bool reportEach = true);

    std::string m_host;
    std::string m_port;
    Report m_report;
    SOCKET m_socket = INVALID_SOCKET;
    bool m_started = false;
};

// The meaning of an acknowledgement byte.
const char* AckMeaning(std::uint8_t ack);

}  // namespace sendjob
