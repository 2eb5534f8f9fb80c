// A print queue's capabilities as the print system's server reports them (IPP attributes, already
// read off the wire) and the driver profile made of them, so that the driver calls describe the real
// printer. Nothing the server sends is taken as a bound: counts and texts are cut to the profile's
// limits, entries that break the profile's rules are dropped, and what is left always validates.
#pragma once

#include <string>
#include <vector>

#include "platform/Spooler.h"

namespace platform::spooler::detail {

struct IppMedia {
    std::string name;  // a self-describing size name ("iso_a4_210x297mm") or a legacy one ("A4")
    // Hundredths of a millimetre; a width or length of 0 asks for the size the name describes.
    int width = 0;
    int length = 0;
    int left = 0;
    int bottom = 0;
    int right = 0;
    int top = 0;
};

struct IppCapabilities {
    std::vector<IppMedia> media;      // media-col-database, else media-supported with default margins
    std::string defaultMedia;         // media-default
    std::vector<std::string> sources;  // media-source-supported
    std::string defaultSource;
    std::vector<std::string> mediaTypes;  // media-type-supported
    std::vector<Resolution> resolutions;  // printer-resolution-supported (dots per inch)
    Resolution defaultResolution{};
    std::vector<std::string> sides;       // sides-supported
    std::string defaultSides;
    std::vector<std::string> colorModes;  // print-color-mode-supported
    std::string defaultColorMode;
    int maxCopies = 1;                  // the upper bound of copies-supported
    std::vector<int> finishings;        // finishings-supported (IPP enum values)
    std::vector<int> numberUp;          // number-up-supported
    std::vector<std::string> documentFormats;  // document-format-supported
    std::string makeAndModel;             // printer-make-and-model
};

// Bounds on what is taken from a server's answer.
inline constexpr size_t kMaxIppEntries = 256;
inline constexpr size_t kMaxIppText = 255;

// The profile of the queue's driver, named `driverName`. Papers keep the server's order with
// duplicates (the same size borderless) folded into the entry with margins; known sizes get their
// DMPAPER numbers, others numbers from DMPAPER_USER on; a queue that names no media at all (a raw
// queue) offers A4 and Letter. The result passes ValidateProfile.
DriverProfile ProfileFromIpp(const IppCapabilities& caps, const std::u16string& driverName);

// The DMPAPER number of a size name the printing world shares ("iso_a4_210x297mm", "A4",
// "na_letter_8.5x11in"), or 0.
WORD PaperNumberForMedia(const std::string& name);

}  // namespace platform::spooler::detail
