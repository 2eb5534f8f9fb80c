// Another process changes the machine's printers while this one holds its printer list: the registry
// tool adds and removes printers as an administrator's script would, and the list's next rebuild keeps
// every unchanged printer under its ID. The tool also reads back what the list stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"

using namespace printertest;

namespace {

using Ids = std::map<std::u16string, int>;

// The opening quote stays open here: the callers append the printer's name and the closing quote,
// so that the shell passes the key path as one argument with its backslashes intact. A name must
// therefore hold no single quote.
const std::string kPrinters = "'HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";

// Both maps are whole lists, compared for equality, so a leftover or unexpected printer fails a
// case just as a wrong ID does.
struct ProcessCase {
    const char* what;
    bool cacheIds;
    Ids afterFirstChange;
    Ids afterSecondChange;
    friend void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.what; }
};

class PrintersChangedByAnotherProcess : public PrinterListTest, public ::testing::WithParamInterface<ProcessCase> {
protected:
    // The tool finds this test's registry through ORV_STATE_DIR, which the state directory sets.
    int Regtool(const std::string& arguments, const std::string& output = "/dev/null")
    {
        const std::string command = std::string("'") + ORV_REGTOOL + "' " + arguments + " >'" + output + "' 2>&1";
        return std::system(command.c_str());
    }
    int AddByTool(const std::string& name)
    {
        return Regtool("set " + kPrinters + name + "' 'Printer Driver' REG_SZ 'Example Laser'");
    }
    int RemoveByTool(const std::string& name) { return Regtool("delete " + kPrinters + name + "'"); }
    std::string StoredByTool(const std::string& value)
    {
        // The redirection truncates the file, so each query reads only its own output. A failed
        // query is recorded, but the text is still returned.
        const std::string path = m_state.Path() + "/query.txt";
        EXPECT_EQ(Regtool("query 'HKLM\\SOFTWARE\\Orvalis\\Client' " + value, path), 0);
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_P(PrintersChangedByAnotherProcess, UnchangedPrintersKeepTheirIdsAfterTheRebuild)
{
    const ProcessCase& c = GetParam();
    Config().m_bCachePrinterIDs = c.cacheIds ? 1 : 0;
    Config().m_nDefPrintState = 1;
    AddPrinter(u"Alpha");
    AddPrinter(u"Beta");
    AddPrinter(u"Gamma");
    auto list = StartList();
    // The parentheses keep the commas of the braced map from splitting the macro's arguments.
    ASSERT_EQ(IdsByName(*list), (Ids{{u"Alpha", 1}, {u"Beta", 2}, {u"Gamma", 3}}));
    EXPECT_NE(StoredByTool("PName_3").find("Gamma,1"), std::string::npos);

    // Both changes come before the rebuild, so one rebuild has to place Delta while Beta is
    // already gone.
    ASSERT_EQ(AddByTool("Delta"), 0);
    ASSERT_EQ(RemoveByTool("Beta"), 0);
    ASSERT_TRUE(list->Initialize(nullptr, FALSE));
    EXPECT_EQ(IdsByName(*list), c.afterFirstChange);

    ASSERT_EQ(AddByTool("Beta"), 0);
    ASSERT_EQ(AddByTool("Aardvark"), 0);
    ASSERT_TRUE(list->Initialize(nullptr, FALSE));
    EXPECT_EQ(IdsByName(*list), c.afterSecondChange);
    // Delta's ID depends on the case, so the value name is built from the expected map: PName_2
    // with lowest free IDs, PName_4 with cached ones.
    const std::string delta = StoredByTool("PName_" + std::to_string(c.afterSecondChange.at(u"Delta")));
    EXPECT_NE(delta.find("Delta,1"), std::string::npos) << delta;
}

// Without cached IDs, Delta takes the 2 that Beta left, so Beta returns as a new printer with 5,
// after Aardvark's 4. With cached IDs, 2 stays reserved for Beta: Delta gets 4, Beta comes back as
// 2 and Aardvark gets 5.
INSTANTIATE_TEST_SUITE_P(
    PrinterList, PrintersChangedByAnotherProcess,
    ::testing::Values(
        ProcessCase{"lowest free ids",
                    false,
                    {{u"Alpha", 1}, {u"Delta", 2}, {u"Gamma", 3}},
                    {{u"Aardvark", 4}, {u"Alpha", 1}, {u"Beta", 5}, {u"Delta", 2}, {u"Gamma", 3}}},
        ProcessCase{"cached ids",
                    true,
                    {{u"Alpha", 1}, {u"Delta", 4}, {u"Gamma", 3}},
                    {{u"Aardvark", 5}, {u"Alpha", 1}, {u"Beta", 2}, {u"Delta", 4}, {u"Gamma", 3}}}),
    testsupport::CaseName());

}  // namespace
